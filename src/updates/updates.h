// Updates for the hosted page: the pending offer and the installing flag (`Updates`), the two
// trust gates, the two update commands and the script of the page's update object; and, through
// updater/updater.h, the updater itself (package kind, check, download, verification,
// installation) with its facility, whose values the commands hold.
//
// Threads: the commands run as tasks of the async runtime and may overlap; they meet only in
// Updates. The pending offer's lock is held only to read or replace the value, never across the
// network or an installation; the installing flag admits one installation at a time. The gates and
// bridge() are pure and may be called from any thread. Errors are values carrying the fixed texts
// below; the updater's own causes never reach the page.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/guarded.h"
#include "shell/shell.h"
#include "updates/updater/updater.h"
#include "url/url.h"

namespace tavren::updates {
using shell::Application;
using shell::Guarded;
using shell::Json;
using shell::Result;

inline constexpr std::string_view kCannotIdentifyWindow = "Cannot identify the application window";
inline constexpr std::string_view kNotProductionWindow =
    "Updates are available only from the production application window";
inline constexpr std::string_view kAlreadyInstalling = "An update is already being installed";
inline constexpr std::string_view kCouldNotInitialize = "Could not initialize desktop updates";
inline constexpr std::string_view kCouldNotCheck = "Could not check for desktop updates";
inline constexpr std::string_view kOutsideArchive =
    "The update download is outside the release archive";
inline constexpr std::string_view kCouldNotRetain = "Could not retain the available update";
inline constexpr std::string_view kCouldNotRead = "Could not read the available update";
inline constexpr std::string_view kReleaseChanged =
    "The available release changed. Check again before installing.";
inline constexpr std::string_view kCouldNotInstall =
    "The desktop update could not be installed. Try again.";

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kReleasePathPrefix = "/releases/";
// The whole-exchange limit of the check's request and of the package download.
inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(300);

// What a check answers the page about a release it found.
struct AvailableUpdate {
  std::string version;  // the offer's canonical version text
};
// {"version": "..."}, or null when no release is offered.
Json to_json(const std::optional<AvailableUpdate>& update);

// What the commands do beyond Updates. The defaults call the updater facility and the shell;
// tests put their own in.
struct Actions {
  using CheckResult = std::expected<std::optional<UpdateOffer>, CheckError>;
  using DownloadResult = std::expected<StagedPackage, DownloadError>;
  using InstallResult = std::expected<void, InstallError>;

  // Creates the updater with the time limit and runs one check.
  std::function<CheckResult(const Application&, std::chrono::milliseconds timeout)> check;
  std::function<DownloadResult(const UpdateOffer&)> download_and_verify;
  // Puts the staged package in place; it is used up either way.
  std::function<InstallResult(const UpdateOffer&, StagedPackage& package)> install;
  // Ends the process and starts the installed version.
  std::function<void(Application&)> restart;
};

// The update state of the process: a copyable handle, so tasks hold it by value. Created empty at
// start-up and kept until the process ends.
class Updates {
 public:
  Updates();  // with the production actions
  explicit Updates(Actions actions);

  // The offer of the last successful check, or none.
  Guarded<std::optional<UpdateOffer>>& pending() const;
  // True while desktop_update_install works, and through the restart that follows it.
  std::atomic<bool>& installing() const;
  const Actions& actions() const;

  // Keeps the reply of an installation that is restarting the shell: it is never answered, and a
  // dropped reply would reach the page as a failure before the process ends.
  void keep_unanswered(shell::Reply reply) const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// The gates. Origins are compared as serialised: scheme, "://", host and a port only when it is
// not the scheme's default.
//
// The calling window may use updates: its label is main and its webview shows the hosted origin.
// `address` is the webview's current address, or an error when it cannot be read.
Result<void> trusted_window(std::string_view label, const Result<std::string>& address,
                            std::string_view hosted_origin);
Result<void> trusted_window(const shell::Window& window, std::string_view hosted_origin);
// A download URL lies in the release archive: that origin, a path under /releases/, no
// credentials, and no query or fragment (not even empty ones).
bool trusted_download(const url::Url& download, std::string_view release_archive_origin);

// The two commands on their decoded arguments. `caller` is trusted_window's verdict on the
// calling window, taken before anything else.
Result<std::optional<AvailableUpdate>> desktop_update_check(
    Application& app, const Updates& updates, const Result<void>& caller,
    std::string_view release_archive_origin);
// Success means the package is installed and the restart has been asked for.
Result<void> desktop_update_install(Application& app, const Updates& updates,
                                    const Result<void>& caller, const std::string& version);

// Command entry points for the dispatcher: each takes the call into a runtime task, where the page
// arguments are decoded, the calling window judged and the call settled. A successful installation
// never settles its call.
void run_desktop_update_check(Application& app, shell::Window& window, shell::CommandCall& call);
void run_desktop_update_install(Application& app, shell::Window& window, shell::CommandCall& call);
// The command table of the two names above, and the dispatch through it: false (the call
// untouched) for any other name.
std::span<const shell::Command> commands();
bool dispatch(Application& app, shell::Window& window, shell::CommandCall& call);

// The script of window.__TAVREN_DESKTOP_UPDATE__ for top-level pages whose origin equals `origin`.
std::string bridge(std::string_view origin);

}  // namespace tavren::updates
