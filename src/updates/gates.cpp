/*
 * Guards the update commands with two gates: the calling window must be the main window showing
 * the hosted origin, and an offered download address must lie in the release archive.
 */
#include "updates/updates.h"

namespace tavren::updates {

Result<void> trusted_window(std::string_view label, const Result<std::string>& address,
                            std::string_view hosted_origin) {
  // The webview answers "" before it has an address; that, too, is an address it cannot give.
  const auto parsed = address ? url::Url::parse(*address) : std::nullopt;
  // A failed URL read, an empty address or one that does not parse all end here.
  if (!parsed) return std::unexpected(std::string(kCannotIdentifyWindow));
  const url::Origin origin = parsed->origin();
  // All three must hold: the main window's label, a non-opaque origin and an exact serialized
  // match with the hosted origin.
  if (label != kMainWindowLabel || origin.opaque || origin.serialize() != hosted_origin)
    return std::unexpected(std::string(kNotProductionWindow));
  return {};
}

Result<void> trusted_window(const shell::Window& window, std::string_view hosted_origin) {
  return trusted_window(window.label(), window.url(), hosted_origin);
}

// Refuses any address on the archive's origin that has a query, a fragment or credentials, or a
// path outside the release prefix. For example, a release path with "?x" added fails.
bool trusted_download(const url::Url& download, std::string_view release_archive_origin) {
  const url::Origin origin = download.origin();
  return !origin.opaque && origin.serialize() == release_archive_origin &&
         download.pathname().starts_with(kReleasePathPrefix) && download.username().empty() &&
         download.password().empty() && !download.query() && !download.fragment();
}

}  // namespace tavren::updates
