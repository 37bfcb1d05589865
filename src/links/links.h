// Desktop links (tavren-agent://open/<in-app path>) turned into link targets on the hosted
// application and routed into the main window: at start-up as the window's first page, later
// through the page's own window.__TAVREN_NAVIGATE__ or, failing that, a full navigation. Also what
// the running shell does when a later launch forwards its command line.
//
// Threads: the pure functions run anywhere. The link listener and the instance callback run on
// whatever thread delivers the launch (the single-instance dispatch thread); each link is routed
// in one trip to the UI thread. Every failure here is silent.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "url/url.h"

namespace tavren::links {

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

// Connects the link listener to the link facility's announcements for the life of the
// application.
void listen_for_desktop_links(shell::Application& app, shell::Window window, url::Url hosted,
                              std::shared_ptr<const std::atomic<bool>> page_loaded);

// A later launch's command line (program name first; cwd is not used): the link intake, and the
// main window comes forward (the link listener does that itself when a link was taken).
void instance_callback(shell::Application& app, const std::vector<std::string>& argv,
                       const std::string& cwd);

}  // namespace tavren::links
