// The updater: how this shell was packaged, the update check against the signed manifest, and
// the download of a package with its minisign verification.
//
// Threads: every function may be called from any thread. check() and download_and_verify() block
// the calling thread for the network exchange (call them from a task of the async runtime, never
// from the UI thread); they share no state, so several may run at once. Nothing here writes to
// disk, logs, or keeps anything between calls. Errors are values: each failure kind is an enum
// value with a detail text for people (never shown to the page).
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "shell/shell.h"
#include "url/url.h"

namespace tavren::facilities::updater {

// ---- Package kind -------------------------------------------------------------------------------

enum class PackageKind { AppImage, Deb, Rpm, Unknown };

// The kind written into this executable by packaging/set-package-kind (read from memory).
PackageKind package_kind();
// The kind a marker text stands for: the fixed prefix followed by DEB, RPM or APP, exactly 27
// bytes; anything else is Unknown.
PackageKind package_kind_from_marker(std::string_view marker);
// "appimage", "deb", "rpm", "unknown".
std::string_view package_kind_name(PackageKind kind);

// ---- Versions -----------------------------------------------------------------------------------

// Total order used to decide whether a release is newer: major, minor, patch; pre-release by
// semantic-versioning precedence; then build metadata (none lowest; identifiers compared one by
// one, numeric below alphanumeric, numbers by value then by fewer leading zeros, others by bytes).
std::strong_ordering compare_versions(const config::SemVer& a, const config::SemVer& b);
// Equal in major, minor, patch, pre-release and build metadata.
bool same_version(const config::SemVer& a, const config::SemVer& b);
// Reads a version after dropping any number of leading "v".
std::optional<config::SemVer> parse_release_version(std::string_view text);
// Whether a release is offered to a shell running `current`.
bool is_offered(const config::SemVer& current, const config::SemVer& release,
                bool allow_downgrades);

// ---- Manifest -----------------------------------------------------------------------------------

struct PlatformEntry {
  url::Url url;
  std::string signature;
};

struct Manifest {
  config::SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // as written; valid RFC 3339
  // With `platforms` in the manifest: its entries. Without: none, and `top_level` holds the
  // top-level `url`/`signature` pair.
  bool has_platforms = false;
  std::vector<std::pair<std::string, PlatformEntry>> platforms;
  std::optional<PlatformEntry> top_level;
  nlohmann::json raw;
};

// Reads a manifest; the error names what is wrong ("missing field `version`", ...).
std::expected<Manifest, std::string> read_manifest(const nlohmann::json& value);
// Strict RFC 3339 date-time (date, "T", time of day with seconds, optional fraction, offset).
bool is_rfc3339(std::string_view text);

// The target keys tried in order: linux-x86_64-<kind> (known kinds only), then linux-x86_64.
std::vector<std::string> target_keys(PackageKind kind);
// The entry for the first matching key, with that key; nullopt when none matches.
std::optional<std::pair<std::string, PlatformEntry>> choose_target(
    const Manifest& manifest, const std::vector<std::string>& keys);

// The request address text for an endpoint: placeholders ("{{current_version}}", "{{target}}",
// "{{arch}}", "{{bundle_type}}", also in their %7B%7B...%7D%7D form) replaced.
std::string request_address(const url::Url& endpoint, const config::SemVer& current,
                            PackageKind kind);
// The running version as sent in an address: canonical form with controls, "+" and non-ASCII
// bytes percent-encoded.
std::string encode_version(const config::SemVer& version);

// ---- The check ----------------------------------------------------------------------------------

// Settings every request of one offer carries.
struct RequestSettings {
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers; none in this shell
  std::optional<std::string> proxy;  // always none: requests never use a proxy
  // Read from the configuration and carried; never honoured (TLS is always verified).
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
  bool require_signed_version = false;
  std::string pubkey;  // base64 of the minisign public-key file
};

struct UpdateOffer {
  std::string version;          // canonical, no leading "v": what the page sees and sends back
  config::SemVer release;       // the same, parsed
  std::string current_version;  // the running shell's version
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  url::Url download_url;
  std::string signature;  // base64 of the minisign signature file
  std::string target;     // the target key that matched
  nlohmann::json raw_manifest;
  std::optional<std::chrono::milliseconds> timeout;  // none from the check
  std::filesystem::path install_path;
  PackageKind package_kind = PackageKind::Unknown;
  RequestSettings request;
};

// What the running shell tells the updater; read once at start-up.
struct Context {
  config::UpdaterSettings settings;
  config::SemVer current_version;
  PackageKind package_kind = PackageKind::Unknown;
  // $APPIMAGE when set at start-up, else the running executable; nullopt when neither is known.
  std::optional<std::filesystem::path> install_path;
};

// The context of this process: the configuration's updater section and version, the package-kind
// marker, APPIMAGE and /proc/self/exe.
Context running_context(const config::ShellConfig& config);

enum class CheckErrorKind {
  NoEndpoints,        // creating the updater: the endpoint list is empty
  ExecutableUnknown,  // creating the updater: no install path
  BadAddress,         // an endpoint address does not parse after the replacements
  Transfer,           // client, connection, TLS, time limit or body failure
  BadJson,            // a 2xx answer (not 204) that is not JSON
  InvalidManifest,    // the last manifest read was invalid
  NoValidManifest,    // no endpoint answered 2xx and no transfer failure was remembered
  NoPlatformEntry,    // none of the target keys is in `platforms`
};

struct CheckError {
  CheckErrorKind kind;
  std::string detail;
};

// Creates the updater for `context` with a whole-exchange time limit (none: unlimited) and runs
// one check: no update (nullopt), an offer, or the failure. Blocks for the network exchange.
std::expected<std::optional<UpdateOffer>, CheckError> check(
    const Context& context, std::optional<std::chrono::milliseconds> timeout);

// ---- Download and verification ------------------------------------------------------------------

// The package bytes: one buffer that grows in place (pages are remapped, never copied) and is
// sized up front from Content-Length when the server sends one. Move-only.
class PackageBytes {
 public:
  PackageBytes() = default;
  ~PackageBytes();
  PackageBytes(PackageBytes&& other) noexcept;
  PackageBytes& operator=(PackageBytes&& other) noexcept;
  PackageBytes(const PackageBytes&) = delete;
  PackageBytes& operator=(const PackageBytes&) = delete;

  // Makes room for `total` bytes in all; false when that much address space is not available.
  bool reserve(std::size_t total);
  bool append(const void* data, std::size_t size);

  const uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

enum class DownloadErrorKind {
  Transfer,               // client, connection, TLS, time limit or body failure
  DownloadStatus,         // the answer's status is outside 200 to 299
  BadBase64OrText,        // public key or signature is not base64 of UTF-8 text
  BadSignature,           // malformed minisign file, other key, unknown algorithm, no match
  SignedVersionMismatch,  // the trusted comment's version differs from the announced one
  UnsignedVersion,        // requireSignedVersion and the trusted comment names no version
};

struct DownloadError {
  DownloadErrorKind kind;
  std::string detail;
};

// Checks `bytes` against the minisign signature (base64 text) and public key (base64 text), and
// the signed version against `announced_version`.
std::expected<void, DownloadError> verify(std::span<const uint8_t> bytes, std::string_view pubkey,
                                          std::string_view signature,
                                          std::string_view announced_version,
                                          bool require_signed_version);

// Fetches the offer's package (GET, Accept "application/octet-stream", the offer's time limit
// over the whole exchange) and verifies it. Blocks for the network exchange.
std::expected<PackageBytes, DownloadError> download_and_verify(const UpdateOffer& offer);

// ---- Installation -------------------------------------------------------------------------------

enum class InstallErrorKind;

struct InstallError {
  InstallErrorKind kind;
  std::string detail;
};

// Installs verified package bytes over the offer's install path. Blocks while it works.
std::expected<void, InstallError> install(const UpdateOffer& offer, std::span<const uint8_t> bytes);

// ---- The facility -------------------------------------------------------------------------------

// Registered with the shell; reads the updater section, the package kind and the install path
// once at start-up and answers checks from them.
class Updater : public shell::Facility {
 public:
  Updater() = default;
  explicit Updater(Context context) : context_(std::move(context)) {}

  shell::Result<void> initialize(shell::Application& app) override;

  const Context& context() const { return context_; }
  std::expected<std::optional<UpdateOffer>, CheckError> check(
      std::optional<std::chrono::milliseconds> timeout) const {
    return updater::check(context_, timeout);
  }

 private:
  Context context_;
};

}  // namespace tavren::facilities::updater
