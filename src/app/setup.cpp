#include "app/app.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "links/links.h"
#include "navigation/navigation.h"
#include "notifications/notifications.h"
#include "signin/signin.h"
#include "updates/updates.h"

namespace tavren::app {

shell::Result<void> setup(shell::Application& app) {
  const config::ShellConfig& config = app.config();

  // The sign-in callback listener's socket; its port goes into the redirect-URI script.
  auto socket = signin::LoopbackSocket::bind();
  if (!socket) return std::unexpected(socket.error());
  const uint16_t port = socket->port();

  // The main window's entry and the hosted application: the configuration has both, or start-up
  // would have stopped before the toolkit.
  config::WindowEntry entry = config.windows.front();
  const url::Url hosted_url = config.hosted_url;

  // Link-scheme registration when running from an AppImage.
  auto* link_facility = app.facility<links::DeepLink>();
  if (link_facility && links::started_as_appimage()) {
    if (auto registered = link_facility->register_schemes(app); !registered)
      std::fprintf(stderr, "Could not register AppImage links: %s\n", registered.error().c_str());
  }

  // Start page: the window entry's (the hosted application) unless a start-up desktop link
  // yields a link target.
  std::optional<std::string> link_target;
  if (link_facility) {
    auto current = link_facility->current_links();
    if (!current) return std::unexpected(current.error());
    if (*current)
      if (auto target = links::start_url(**current, hosted_url)) link_target = target->href();
  }

  // Written by the page-load hook, read when a later launch's link is routed.
  auto page_loaded = app.state<links::MainPage>().loaded;

  shell::WindowBuilder window(app, std::move(entry));
  if (link_target) window.start_url(std::move(*link_target));

  // Bootstrap scripts, in this order: redirect URI, notification bridge, update bridge, tags.
  window.add_document_start_script(redirect_uri_script(port));
  window.add_document_start_script(notifications::bridge(hosted_url.origin().serialize()));
  window.add_document_start_script(updates::bridge(config.hosted_origin));
  window.add_document_start_script(tags_script(config.identity.version));

  // Page-load hook and navigation hook.
  window.on_page_load([page_loaded](shell::Window&, const std::string&, shell::PageLoad event) {
    page_loaded->store(event == shell::PageLoad::Finished);
  });
  navigation::NavigationHook navigation_hook{hosted_url};
  window.on_navigation(navigation_hook);
  // The context menu's "Open Link in Browser" takes the same road as a refused web link.
  window.on_open_in_browser(
      [navigation_hook](const url::Url& link) { (void)navigation_hook.open_in_browser(link); });

  auto main_window = window.build();
  if (!main_window) return std::unexpected(main_window.error());

  // Sign-in callback listener thread.
  if (!signin::start_callback_listener(std::move(*socket), *main_window, hosted_url))
    fatal("failed to spawn thread");

  return {};
}

}  // namespace tavren::app
