#include "lib/setup.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "facilities/deep_link/deep_link.h"
#include "lib/app.h"
#include "lib/bootstrap.h"
#include "lib/callback_listener.h"
#include "lib/desktop_links.h"
#include "lib/loopback_socket.h"
#include "lib/navigation.h"
#include "notifications/notifications.h"

namespace tavren {

shell::Result<void> setup(shell::Application& app) {
  const config::ShellConfig& config = app.config();

  // 1. The sign-in callback listener's socket; its port goes into the redirect-URI script.
  auto socket = LoopbackSocket::bind();
  if (!socket) return std::unexpected(socket.error());
  const uint16_t port = socket->port();

  // 2. The main window's entry.
  if (config.windows.empty())
    fatal("expected the configuration to declare the main window, but app.windows is empty");
  config::WindowEntry entry = config.windows.front();

  // 3. The hosted application.
  if (!config.hosted_url) fatal("frontendDist must be the hosted application URL");
  const url::Url hosted_url = *config.hosted_url;

  // 4. Notification module start-up.
  notifications::init(app);

  // 5. Link-scheme registration when running from an AppImage.
  auto* links = app.facility<facilities::DeepLink>();
  if (links && facilities::started_as_appimage()) {
    if (auto registered = links->register_schemes(app); !registered)
      std::fprintf(stderr, "Could not register AppImage links: %s\n", registered.error().c_str());
  }

  // 6. Start page: the window entry's (the hosted application) unless a start-up desktop link
  // yields a link target.
  std::optional<std::string> link_target;
  if (links) {
    auto current = links->current_links();
    if (!current) return std::unexpected(current.error());
    if (*current)
      if (auto target = lib::start_url(**current, hosted_url)) link_target = target->href();
  }

  // 7.
  auto page_loaded = std::make_shared<std::atomic<bool>>(false);

  // 8.
  shell::WindowBuilder window(app, std::move(entry));
  if (link_target) window.start_url(std::move(*link_target));

  // 9. Bootstrap scripts, in this order: redirect URI, notification bridge, update bridge, tags.
  window.add_document_start_script(redirect_uri_script(port));
  window.add_document_start_script(notifications::bridge(hosted_url.origin().serialize()));
  // update bridge (for the configured hosted origin text)
  window.add_document_start_script(tags_script(config.identity.version));

  // 10. Page-load hook and navigation hook.
  window.on_page_load([page_loaded](shell::Window&, const std::string&, shell::PageLoad event) {
    page_loaded->store(event == shell::PageLoad::Finished);
  });
  window.on_navigation(NavigationHook{hosted_url});

  // 11.
  auto main_window = window.build();
  if (!main_window) return std::unexpected(main_window.error());

  // 12. Link listener on "deep-link://new-url".
  lib::listen_for_desktop_links(app, *main_window, hosted_url, page_loaded);

  // 13. Sign-in callback listener thread.
  if (!start_callback_listener(std::move(*socket), *main_window, hosted_url))
    fatal("failed to spawn thread");

  return {};
}

}  // namespace tavren
