#include "lib/dispatcher.h"

#include <string_view>

namespace tavren {

bool dispatch(shell::Application& app, shell::Window& window, shell::CommandCall& call) {
  const std::string_view name = call.command;
  (void)app;
  (void)window;

  // Notification commands: notification_show, notification_test, notification_pending (run here,
  // on the main thread), notification_configure, notification_permission (on the runtime).

  // Update commands: desktop_update_check, desktop_update_install (on the runtime).

  (void)name;
  return false;
}

}  // namespace tavren
