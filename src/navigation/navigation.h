// Navigation policy of the main window: the window only ever shows the hosted origin (plus the
// two empty in-page documents); web links elsewhere go to the user's default browser.
//
// Threads: allows_internal_navigation is pure and may run anywhere. NavigationHook runs on the UI
// thread (the webview shell calls it while a navigation decision is pending); it never waits.
#pragma once

#include <functional>
#include <string>

#include "url/url.h"

namespace tavren::navigation {

// True when `url` may load in the main window: same origin as `hosted`, or exactly about:blank /
// about:srcdoc without a query (a fragment is fine).
bool allows_internal_navigation(const url::Url& url, const url::Url& hosted);

// Hands `href` to the desktop's standard opener (xdg-open on PATH), detached: the child is not
// waited for and any failure is dropped. Returns at once.
void open_in_default_browser(const std::string& href);

// The main window's navigation hook. Owns its copy of the hosted application URL. Refused http(s)
// URLs are handed, serialised whole (query and fragment included), to `opener`; every other
// refused URL is simply cancelled.
struct NavigationHook {
  url::Url hosted;
  std::function<void(const std::string&)> opener = open_in_default_browser;

  bool operator()(const url::Url& target) const;
  // Hands an http(s) URL to `opener` and returns true; any other scheme (the link scheme, mailto:,
  // javascript:) is never handed on. The window's "Open Link in Browser" goes through here too.
  bool open_in_browser(const url::Url& target) const;
};

}  // namespace tavren::navigation
