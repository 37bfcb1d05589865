#include "lib/setup.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lib/app.h"
#include "lib/bootstrap.h"
#include "lib/callback_listener.h"
#include "lib/loopback_socket.h"
#include "lib/navigation.h"

namespace tavren {

shell::Result<void> setup(shell::Application& app) {
  const config::ShellConfig& config = app.config();

  // 1. The sign-in callback listener's socket; its port goes into the redirect-URI script.
  auto socket = LoopbackSocket::bind();
  if (!socket) return std::unexpected(socket.error());
  const uint16_t port = socket->port();

  // 2. The main window's entry.
  if (config.windows.empty())
    fatal("the configuration declares no window: app.windows needs the main window's entry");
  config::WindowEntry entry = config.windows.front();

  // 3. The hosted application.
  if (!config.hosted_url) fatal("frontendDist must be the hosted application URL");
  const url::Url hosted_url = *config.hosted_url;

  // 4. Notification module start-up.

  // 5. Link-scheme registration when running from an AppImage.

  // 6. Start page: the hosted application, unless a start-up desktop link yields a link target.
  std::string start_page = hosted_url.href();

  // 7.
  auto page_loaded = std::make_shared<std::atomic<bool>>(false);

  // 8.
  shell::WindowBuilder window(app, std::move(entry));
  window.start_url(std::move(start_page));

  // 9. Bootstrap scripts, in this order: redirect URI, notification bridge, update bridge, tags.
  window.add_document_start_script(redirect_uri_script(port));
  // notification bridge (for the hosted URL's origin)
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

  // 13. Sign-in callback listener thread.
  if (!start_callback_listener(std::move(*socket), *main_window, hosted_url))
    fatal("failed to spawn thread");

  return {};
}

}  // namespace tavren
