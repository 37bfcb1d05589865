#include <utility>

#include "updates/updates.h"

namespace tavren::updates {
namespace {

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Holds the installing flag for one installation and lowers it on every way out but success,
// which keeps it raised through the restart.
class Installing {
 public:
  explicit Installing(std::atomic<bool>& flag) : flag_(flag) {}
  Installing(const Installing&) = delete;
  Installing& operator=(const Installing&) = delete;
  ~Installing() {
    if (!kept_) flag_.store(false);
  }
  void keep() { kept_ = true; }

 private:
  std::atomic<bool>& flag_;
  bool kept_ = false;
};

}  // namespace

Result<std::optional<AvailableUpdate>> desktop_update_check(
    Application& app, const Updates& updates, const Result<void>& caller,
    std::string_view release_archive_origin) {
  if (!caller) return std::unexpected(caller.error());
  if (updates.installing().load()) return fail(kAlreadyInstalling);

  auto checked = updates.actions().check(app, kRequestTimeout);
  if (!checked) {
    const CheckErrorKind kind = checked.error().kind;
    // Creating the updater fails before any request; the page is told apart from a failed check.
    if (kind == CheckErrorKind::NoEndpoints || kind == CheckErrorKind::ExecutableUnknown)
      return fail(kCouldNotInitialize);
    return fail(kCouldNotCheck);
  }
  std::optional<UpdateOffer> offer = std::move(*checked);
  if (offer) {
    if (!trusted_download(offer->download_url, release_archive_origin))
      return fail(kOutsideArchive);
    offer->timeout = kRequestTimeout;
  }

  std::optional<AvailableUpdate> answer;
  if (offer) answer = AvailableUpdate{offer->version};
  // No release forgets an earlier offer; only a failed check keeps it.
  auto stored = updates.pending().with(
      [&offer](std::optional<UpdateOffer>& pending) { pending = std::move(offer); });
  if (!stored) return fail(kCouldNotRetain);
  return answer;
}

Result<void> desktop_update_install(Application& app, const Updates& updates,
                                    const Result<void>& caller, const std::string& version) {
  if (!caller) return std::unexpected(caller.error());
  bool idle = false;
  if (!updates.installing().compare_exchange_strong(idle, true)) return fail(kAlreadyInstalling);
  Installing installing(updates.installing());

  // A copy, so the lock is not held across the download and the installation; the pending offer
  // stays for another attempt.
  auto offer =
      updates.pending().with([](const std::optional<UpdateOffer>& pending) { return pending; });
  if (!offer) return fail(kCouldNotRead);
  // Byte for byte: the page must install exactly what it was shown.
  if (!*offer || (*offer)->version != version) return fail(kReleaseChanged);

  const Actions& actions = updates.actions();
  auto staged = actions.download_and_verify(**offer);
  if (!staged) return fail(kCouldNotInstall);
  if (!actions.install(**offer, *staged)) return fail(kCouldNotInstall);

  installing.keep();
  actions.restart(app);
  return {};
}

}  // namespace tavren::updates
