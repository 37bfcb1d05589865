// The update check: endpoints in order, the manifest, the version rule and the offer.
#include <cstdlib>
#include <string>
#include <system_error>

#include "updates/updater/transfer.h"
#include "updates/updater/updater.h"

namespace tavren::updates {
namespace {

CheckError error(CheckErrorKind kind, std::string detail) { return {kind, std::move(detail)}; }

RequestSettings request_settings(const config::UpdaterSettings& s) {
  RequestSettings r;
  r.require_signed_version = s.require_signed_version;
  r.pubkey = s.pubkey;
  return r;
}

}  // namespace

// The install path comes from APPIMAGE when that variable is set, else from the executable path
// when it is known. If both are missing, the path stays empty and check fails with
// ExecutableUnknown.
Context running_context(const config::ShellConfig& config) {
  Context context;
  context.settings = config.updater;
  context.current_version = config.identity.version;
  context.package_kind = package_kind();
  if (const char* appimage = std::getenv("APPIMAGE")) {
    context.install_path = appimage;
  } else {
    if (std::string exe = shell::executable_path(); !exe.empty()) context.install_path = exe;
  }
  return context;
}

// Tries the endpoints in order. A bad address, a client-side failure, an unreadable 2xx body or a
// body that is not JSON stops the whole check. A failed send or an invalid manifest is remembered
// and the next endpoint is tried. A non-2xx status moves on without being remembered. For example,
// if A's send fails and B answers 404, A's Transfer error is returned. If both answer 404, the
// result is NoValidManifest.
std::expected<std::optional<UpdateOffer>, CheckError> check(
    const Context& context, std::optional<std::chrono::milliseconds> timeout) {
  const config::UpdaterSettings& settings = context.settings;
  // Creating the updater.
  if (settings.endpoints.empty())
    return std::unexpected(error(CheckErrorKind::NoEndpoints, "no update endpoints configured"));
  if (!context.install_path)
    return std::unexpected(error(CheckErrorKind::ExecutableUnknown,
                                 "the running executable's path cannot be determined"));
  // Carried into the offer, so the download verifies with the same public key and signed-version
  // rule.
  const RequestSettings request = request_settings(settings);
  const std::string current = context.current_version.to_string();

  std::optional<CheckError> last_error;
  std::optional<Manifest> manifest;
  for (const url::Url& endpoint : settings.endpoints) {
    const std::string address =
        request_address(endpoint, context.current_version, context.package_kind);
    const auto parsed = url::Url::parse(address);
    if (!parsed) return std::unexpected(error(CheckErrorKind::BadAddress, "not a URL: " + address));

    std::string body;
    transfer::Sink sink;
    // The whole manifest is collected in memory, which max_body below limits to kMaxManifestBytes.
    // Returning true keeps the transfer going.
    sink.body = [&body](const char* data, std::size_t size) {
      body.append(data, size);
      return true;
    };
    const auto answer = transfer::get({.url = parsed->href(),
                                       .user_agent = transfer::user_agent(current),
                                       .accept = "application/json",
                                       .headers = request.headers,
                                       .timeout = timeout,
                                       .https_only = true,
                                       .max_body = kMaxManifestBytes,
                                       .low_speed_bytes = 0,
                                       .low_speed_time = {}},
                                      sink);
    // A failed transfer can still carry a status, which decides the cases below.
    long status = answer ? answer->status : answer.error().status;
    if (!answer) {
      const transfer::Failure& failure = answer.error();
      if (failure.client)
        return std::unexpected(error(CheckErrorKind::Transfer, address + ": " + failure.text));
      if (!failure.answered) {  // sending failed: remembered, the next endpoint is tried
        last_error = error(CheckErrorKind::Transfer, address + ": " + failure.text);
        continue;
      }
      // A 2xx answer whose body could not be read leaves no manifest to trust. 204 is excluded
      // because it carries no body.
      if (status >= 200 && status <= 299 && status != 204)
        return std::unexpected(error(CheckErrorKind::Transfer,
                                     address + ": reading the answer failed: " + failure.text));
      // Otherwise the status alone decides; its body was not wanted.
    }

    // "No update" ends the check at once, even if an earlier endpoint's error was remembered.
    if (status == 204) return std::nullopt;
    if (status < 200 || status > 299) continue;  // not remembered as an error

    const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded())
      return std::unexpected(error(CheckErrorKind::BadJson, address + ": the answer is not JSON"));
    auto read = read_manifest(json);
    if (!read) {
      last_error = error(CheckErrorKind::InvalidManifest, address + ": " + read.error());
      continue;
    }
    // A valid manifest cancels any error remembered from earlier endpoints.
    last_error.reset();
    manifest = std::move(*read);
    break;
  }
  if (last_error) return std::unexpected(std::move(*last_error));
  if (!manifest)
    return std::unexpected(
        error(CheckErrorKind::NoValidManifest, "no endpoint answered with a manifest"));

  // A release the version rule does not offer is answered as no update, not as an error.
  if (!is_offered(context.current_version, manifest->version, settings.allow_downgrades))
    return std::nullopt;

  const std::vector<std::string> keys = target_keys(context.package_kind);
  auto chosen = choose_target(*manifest, keys);
  if (!chosen) {
    std::string tried;
    // The keys are listed with ", " between them; for keys "a" and "b" this gives "a, b".
    for (const std::string& key : keys) tried += (tried.empty() ? "" : ", ") + key;
    return std::unexpected(
        error(CheckErrorKind::NoPlatformEntry, "no platform entry for any of: " + tried));
  }

  // The timeout is left unset here. desktop_update_check sets it before the offer is stored.
  UpdateOffer offer{.version = manifest->version.to_string(),
                    .release = manifest->version,
                    .current_version = current,
                    .notes = manifest->notes,
                    .pub_date = manifest->pub_date,
                    .download_url = std::move(chosen->second.url),
                    .signature = std::move(chosen->second.signature),
                    .target = std::move(chosen->first),
                    .raw_manifest = std::move(manifest->raw),
                    .timeout = std::nullopt,
                    .install_path = *context.install_path,
                    .package_kind = context.package_kind,
                    .request = request};
  return offer;
}

}  // namespace tavren::updates
