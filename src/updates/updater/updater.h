// The updater: how this shell was packaged, the update check against the signed manifest, the
// download of a package with its minisign verification, and its installation.
//
// Threads: every function may be called from any thread. check(), download_and_verify() and
// install() block the calling thread (for the network, the files, the package tool and the
// user's answer to a password dialog): call them from a task of the async runtime, never from the
// UI thread. Check and download share no state, so several may run at once; the caller admits one
// installation at a time. The download writes the package straight into the file it is installed
// from (StagedPackage) and install() puts that in place; nothing here logs, and nothing is kept
// between calls: a staged package that is not installed is removed. Errors are values: each
// failure kind is an enum value with a detail text for people (never shown to the page).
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

namespace tavren::updates {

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

// The largest manifest answer read. A real manifest (a version, a date, release notes and a few
// platform entries of a URL and a signature of about 400 bytes) is a few KiB; release notes of a
// long changelog stay well under 100 KiB.
inline constexpr uint64_t kMaxManifestBytes = uint64_t(1) << 20;

// Creates the updater for `context` with a whole-exchange time limit (none: unlimited) and runs
// one check: no update (nullopt), an offer, or the failure. Blocks for the network exchange. An
// answer whose body, declared or received, is larger than kMaxManifestBytes fails as Transfer.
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
  Staging,                // the package could not be written where its way installs it from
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
// The same for the first `size` bytes of the open file `fd`, read in pieces for a prehashed
// signature (constant memory) and mapped for a legacy one, which signs the whole file at once.
std::expected<void, DownloadError> verify_file(int fd, uint64_t size, std::string_view pubkey,
                                               std::string_view signature,
                                               std::string_view announced_version,
                                               bool require_signed_version);

// A package on disk, in the owner-only file its way installs from: beside the install path
// (".<name>.update-XXXXXX", renamed over it in the end) for an AppImage, "package.<kind>" in a
// fresh work directory of a temporary location for a system package. Move-only; whatever is
// left of it (the file, its work directory) is removed when it ends, so nothing stays behind a
// package that is not installed.
class StagedPackage {
 public:
  StagedPackage() = default;
  // Takes the open file `fd` at `file`, inside `work_dir` when there is one, and `lock`, the
  // descriptor of an InstallSystem::hold on the file or its work directory (-1: none).
  StagedPackage(int fd, std::filesystem::path file,
                std::optional<std::filesystem::path> work_dir = std::nullopt, int lock = -1);
  ~StagedPackage();
  StagedPackage(StagedPackage&& other) noexcept;
  StagedPackage& operator=(StagedPackage&& other) noexcept;
  StagedPackage(const StagedPackage&) = delete;
  StagedPackage& operator=(const StagedPackage&) = delete;

  int fd() const { return fd_; }  // -1 once closed
  const std::filesystem::path& file() const { return file_; }
  const std::optional<std::filesystem::path>& work_dir() const { return work_dir_; }
  uint64_t size() const { return size_; }
  void set_size(uint64_t size) { size_ = size; }
  // The first bytes (at most `count`), read again from the file; fewer when it is shorter.
  std::vector<uint8_t> head(std::size_t count) const;
  // Installation took the file over, having closed it: nothing is removed or closed any more, and
  // the lock is let go.
  void release();
  // The lock's descriptor, for installation to keep and close itself; -1 when there is none.
  int take_lock();
  // Closes the file (once); the file itself stays until the package ends.
  void close();

 private:
  void drop();
  void unlock();
  int fd_ = -1;
  std::filesystem::path file_;
  std::optional<std::filesystem::path> work_dir_;
  uint64_t size_ = 0;
  int lock_ = -1;
};

class InstallSystem;

// Fetches the offer's package (GET, Accept "application/octet-stream", the offer's time limit
// over the whole exchange), writing it as it arrives into the file the offer's way installs from,
// then verifies it from that file. Blocks for the network exchange. Fails as Transfer when the
// body, declared or received, is larger than 512 MiB, and when less than 1 KiB a second arrives
// over a whole minute; as Staging when the file cannot be made or written. On every failure the
// staged file (and its work directory) is removed. Memory stays bounded whatever the package's
// size.
std::expected<StagedPackage, DownloadError> download_and_verify(const UpdateOffer& offer);
std::expected<StagedPackage, DownloadError> download_and_verify(const UpdateOffer& offer,
                                                                InstallSystem& system);

// ---- Installation -------------------------------------------------------------------------------

enum class InstallErrorKind {
  InvalidPackageFormat,  // the bytes fail the format test of the way; nothing changed
  NoWorkDirectory,       // no temporary location took the package work directory and the package
  InstallerFailed,       // plain sudo ran the package tool and it failed
  FileError,             // a file operation or process failed; the previous AppImage is in place
  RestoreFailed,         // the previous AppImage could not be put back; detail names where it is
  NoAppImageInArchive,   // the compressed AppImage holds no regular, non-empty "*.AppImage" file
  NoLocationOnDevice,    // no temporary location lies on the install path's device
};

struct InstallError {
  InstallErrorKind kind;
  std::string detail;  // for people only
};

enum class PackageFormat { AppImage, CompressedAppImage, Deb, Rpm, Unknown };

// The format the first bytes announce (ELF of at least 53 bytes, gzip with deflate, an ar archive
// starting with debian-binary of more than 20 bytes, an RPM lead of at least 97 bytes).
PackageFormat package_format(std::span<const uint8_t> bytes);

// Where working directories are made, in the order tried: $TMPDIR (else /tmp), the user's cache
// directory ($XDG_CACHE_HOME when absolute, else $HOME/.cache), the install path's directory.
std::vector<std::filesystem::path> temporary_locations(const std::filesystem::path& install_path);

// Points in an AppImage installation at which InstallSystem::reached() is told.
enum class InstallStep {
  BackupKept,   // the previous AppImage is in the backup directory (linked, or moved)
  PartWritten,  // the new file beside the install path holds part of the bytes
  Staged,       // the new file is whole, on disk, with its permission bits
  Replaced,     // the new file is at the install path; the backup is not yet deleted
};

// Everything installation does to files and processes, so tests can make any step fail or stop
// there. Failures are errno values. The production system does exactly what each name says.
class InstallSystem {
 public:
  struct FileInfo {
    uint64_t device = 0;
    uint32_t mode = 0;  // permission bits (07777)
  };
  struct TempFile {
    int fd = -1;
    std::filesystem::path path;
  };
  // How a process's standard streams are connected.
  enum class Stdio {
    Inherit,        // the shell's own streams
    CaptureOutput,  // standard output read into `output`; standard error inherited
    Input,          // `input` written to standard input, then closed; output discarded
  };
  struct Command {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH
    Stdio stdio = Stdio::Inherit;
    std::span<const char> input;
    std::vector<char>* output = nullptr;  // filled up to its capacity, the rest discarded
  };

  virtual ~InstallSystem() = default;
  virtual std::expected<FileInfo, int> stat(const std::filesystem::path& path);
  // Owner-only and new. A `pattern` ending in XXXXXX gets six random characters there (mkdtemp,
  // mkstemp); a file pattern without them is the exact name, which must not exist yet.
  virtual std::expected<std::filesystem::path, int> make_directory(std::string pattern);
  virtual std::expected<TempFile, int> make_file(std::string pattern);
  virtual std::expected<void, int> write(int fd, std::span<const uint8_t> bytes);
  virtual std::expected<void, int> flush(int fd);
  virtual void close(int fd);
  virtual std::expected<void, int> chmod(const std::filesystem::path& path, uint32_t mode);
  virtual std::expected<void, int> link(const std::filesystem::path& from,
                                        const std::filesystem::path& to);
  virtual std::expected<void, int> rename(const std::filesystem::path& from,
                                          const std::filesystem::path& to);
  virtual void remove(const std::filesystem::path& path);      // a file
  virtual void remove_all(const std::filesystem::path& path);  // a directory and its contents
  virtual void flush_directory(const std::filesystem::path& path);
  // Runs the command to its end: its exit status (-1 when killed by a signal), or why it could
  // not be started, fed or waited for.
  virtual std::expected<int, std::string> run(const Command& command);
  // Told at each InstallStep; does nothing in the product.
  virtual void reached(InstallStep) {}

  // What the clean-up of leftovers reads of a path, without following a symbolic link.
  struct Entry {
    enum class Type { File, Directory, Other };
    Type type = Type::Other;
    uint32_t owner = 0;  // user id
    uint64_t links = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    std::chrono::system_clock::time_point changed;  // last change of its contents or status
  };
  // The names in a directory, "." and ".." left out.
  virtual std::expected<std::vector<std::string>, int> list(const std::filesystem::path& dir);
  virtual std::expected<Entry, int> inspect(const std::filesystem::path& path);
  // Opens `path` (never through a symbolic link) and locks it against every other open file
  // without waiting: the descriptor that holds the lock until close(), or EWOULDBLOCK when another
  // open file holds one. Installation holds what it leaves on disk while it runs; a kill lets go.
  virtual std::expected<int, int> hold(const std::filesystem::path& path);
};

// Installs a verified package the way offer.package_kind says (AppImage way for AppImage and
// Unknown), at offer.install_path. Blocks; call from a worker thread. The staged package is used
// up on every path: put in place, or removed.
//
// AppImage way: the new file is written and flushed beside the install path and renamed over it in
// one step, so the install path always holds a whole AppImage, old or new; the previous one is
// kept in a backup directory until then. System-package way: the package is handed to dpkg -i or
// rpm -U through pkexec, or sudo with a password asked by zenity or kdialog, or plain sudo; its
// work directory is always removed, and the password is wiped from memory after use.
std::expected<void, InstallError> install(const UpdateOffer& offer, StagedPackage& package);
std::expected<void, InstallError> install(const UpdateOffer& offer, StagedPackage& package,
                                          InstallSystem& system);
// The same from bytes in memory, written out as the installation goes (tools and tests).
std::expected<void, InstallError> install(const UpdateOffer& offer, std::span<const uint8_t> bytes);
std::expected<void, InstallError> install(const UpdateOffer& offer, std::span<const uint8_t> bytes,
                                          InstallSystem& system);

// How long after its last change a leftover of an installation may be removed at the earliest.
// An installation holds a lock on what it leaves on disk all the while, except for moments of
// microseconds (between creating a thing and locking it, between staging the new file and renaming
// it into place) that this covers many times over.
inline constexpr std::chrono::seconds kLeftoverGrace{10};

// Removes what installations of this user that were killed midway left on disk, by the names
// installation gives them: staged new AppImages beside `install_path`, and backup and package
// work directories in its temporary locations. Only what this user owns, what no running
// installation holds (InstallSystem::hold) and what has not changed for `grace` goes; a backup
// directory only when empty or when its AppImage has another name left (the install path it was
// linked from), since otherwise it may hold the only copy of the previous AppImage. Never follows
// a symbolic link, never touches the install path. Blocks for the file work: call it off the UI
// thread.
void remove_stale_leftovers(const std::filesystem::path& install_path, InstallSystem& system,
                            std::chrono::seconds grace = kLeftoverGrace);

// Where the offer's way stages a package, made and written piece by piece: one file beside the
// install path (AppImage way), or package.<kind> in a work directory of the first temporary
// location that takes the whole of it (a location whose disk fills up is left for the next, with
// what was written so far). Failures are those of the way: FileError, or NoWorkDirectory.
class Stager {
 public:
  Stager(const UpdateOffer& offer, InstallSystem& system);
  ~Stager();
  Stager(const Stager&) = delete;
  Stager& operator=(const Stager&) = delete;

  std::expected<void, InstallError> write(std::span<const uint8_t> bytes);
  // The staged package with everything written so far.
  std::expected<StagedPackage, InstallError> finish();

 private:
  std::expected<void, InstallError> open_next();
  bool system_package() const;
  const UpdateOffer& offer_;
  InstallSystem& system_;
  std::vector<std::filesystem::path> locations_;
  std::size_t next_location_ = 0;
  bool opened_ = false;
  StagedPackage current_;
  uint64_t written_ = 0;
  bool part_reported_ = false;
};

// ---- The facility -------------------------------------------------------------------------------

// Registered with the shell; reads the updater section, the package kind and the install path
// once at start-up and answers checks from them. Ten seconds after start-up it removes stale
// leftovers of killed installations (remove_stale_leftovers) on a worker thread.
class Updater : public shell::Facility {
 public:
  Updater() = default;
  explicit Updater(Context context) : context_(std::move(context)) {}

  shell::Result<void> initialize(shell::Application& app) override;

  const Context& context() const { return context_; }
  std::expected<std::optional<UpdateOffer>, CheckError> check(
      std::optional<std::chrono::milliseconds> timeout) const {
    return updates::check(context_, timeout);
  }

 private:
  Context context_;
};

}  // namespace tavren::updates
