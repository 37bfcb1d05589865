// Desktop links (tavren-agent://open/<in-app path>) turned into link targets on the hosted
// application and routed into the main window: at start-up as the window's first page, later
// through the page's own window.__TAVREN_NAVIGATE__ or, failing that, a full navigation.
//
// Threads: the pure functions run anywhere. The link listener runs on whatever thread emits the
// event (the single-instance dispatch thread); it only asks the window for work, which the shell
// carries to the UI thread. Every failure here is silent.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "url/url.h"

namespace tavren::lib {

// The hosted application URL with path "/", query "desktop-open" and fragment
// "path=<form-encoded in-app path>"; nullopt when `link` is not a desktop link.
std::optional<url::Url> desktop_link_target(const url::Url& link, const url::Url& hosted);

// The first link target among the start-up links; nullopt keeps the configured start page.
std::optional<url::Url> start_url(const std::vector<url::Url>& links, const url::Url& hosted);

// The link target of one deep-link://new-url payload (a JSON array of URL strings); nullopt when
// the payload is malformed or holds no desktop link.
std::optional<url::Url> link_event_target(const std::string& payload_json, const url::Url& hosted);

// The script offered to the page: true only when the page took the target itself.
std::string desktop_link_script(const url::Url& target);

// Routes `target` into the window: the page's in-app navigation when the page has loaded, is on
// the target's origin and answers exactly true; a full navigation otherwise.
void open_desktop_link(shell::Window window, url::Url target, bool page_loaded);

// Connects the link listener to deep-link://new-url for the life of the application.
void listen_for_desktop_links(shell::Application& app, shell::Window window, url::Url hosted,
                              std::shared_ptr<std::atomic<bool>> page_loaded);

}  // namespace tavren::lib
