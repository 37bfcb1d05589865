// Desktop links: the link facility, which takes links from a command line, keeps the current ones
// and registers the link schemes with the desktop (a handler desktop file, the desktop database,
// the default handler) when the shell runs as an AppImage; and the desktop links
// (tavren-agent://open/<in-app path>) among them turned into link targets on the hosted
// application and routed into the main window: at start-up as the window's first page, later
// through the page's own window.__TAVREN_NAVIGATE__ or, failing that, a full navigation. Also what
// the running shell does when a later launch forwards its command line.
//
// Threads: the pure functions run anywhere. Intake may run on any thread (the main thread while
// the application is built, then the single-instance dispatch thread, one launch at a time); the
// current links are behind one lock. The instance callback runs on the single-instance dispatch
// thread, one launch at a time; each link is routed in one trip to the UI thread. Every routing
// failure is silent.
// Registration runs external programs and waits for them; the setup hook calls it on the UI
// thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/guarded.h"
#include "shell/shell.h"
#include "url/url.h"

namespace tavren::links {

// ---- The link facility --------------------------------------------------------------------------

inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

class DeepLink final : public shell::Facility {
 public:
  // Takes the shell's own command line: a link given at start-up becomes the current link.
  shell::Result<void> initialize(shell::Application& app) override;

  // A link is taken only when it is the only argument (argv[0] is the program name), parses as a
  // URL and has one of the configured schemes. It replaces the current links. The links taken;
  // nullopt when none was.
  std::optional<std::vector<url::Url>> intake(const shell::Application& app,
                                              const std::vector<std::string>& argv);

  // Tells pages of taken links: kNewUrlEvent with the payload ["<url>"]. Never throws.
  static void announce(shell::Application& app, const std::vector<url::Url>& links);

  // A copy of the current links; nullopt before any link was taken.
  shell::Result<std::optional<std::vector<url::Url>>> current_links() const;

  // Registers every configured scheme in order; the first error stops it.
  shell::Result<void> register_schemes(const shell::Application& app) const;

 private:
  mutable shell::Guarded<std::optional<std::vector<url::Url>>> links_{"current links unavailable"};
};

// The link a command line carries, as DeepLink::intake takes it: the only argument, UTF-8, a URL
// with one of `schemes`.
std::optional<url::Url> command_line_link(const std::vector<std::string>& schemes,
                                          const std::vector<std::string>& argv);

// Whether the process was started from an AppImage (APPIMAGE present, even empty).
bool started_as_appimage();

// ---- Desktop links ------------------------------------------------------------------------------

// The hosted application URL with path "/", query "desktop-open" and fragment
// "path=<form-encoded in-app path>"; nullopt when `link` is not a desktop link.
std::optional<url::Url> desktop_link_target(const url::Url& link, const url::Url& hosted);

// The first link target among `links`; nullopt when none is a desktop link (at start-up: keep the
// configured start page).
std::optional<url::Url> start_url(const std::vector<url::Url>& links, const url::Url& hosted);

// The script offered to the page: true only when the page took the target itself.
std::string desktop_link_script(const url::Url& target);

// Shows and focuses the window, then routes `target` into it: the page's in-app navigation when
// the page has loaded, is on the target's origin and answers exactly true; a full navigation
// otherwise. One trip to the UI thread (plus the page's answer).
void open_desktop_link(shell::Window window, url::Url target,
                       std::shared_ptr<const std::atomic<bool>> page_loaded);

// Whether the main window's page has finished loading: the setup hook's page-load hook writes it,
// routing reads it on the UI thread. Managed state, registered with the application.
struct MainPage {
  std::shared_ptr<std::atomic<bool>> loaded = std::make_shared<std::atomic<bool>>(false);
};

// A later launch's command line (program name first; cwd is not used). A link taken by the link
// facility is routed into the main window when it is a desktop link (open_desktop_link), then
// announced to pages; with no link taken the main window comes forward.
void instance_callback(shell::Application& app, const std::vector<std::string>& argv,
                       const std::string& cwd);

}  // namespace tavren::links
