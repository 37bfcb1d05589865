#include "lib/dispatcher.h"

#include <string_view>

#include "notifications/notifications.h"

namespace tavren {

bool dispatch(shell::Application& app, shell::Window& window, shell::CommandCall& call) {
  const std::string_view name = call.command;
  (void)app;
  (void)window;

  // Notification commands: notification_show, notification_test, notification_pending (run here,
  // on the main thread), notification_configure, notification_permission (on the runtime).
  using notifications::run_notification_configure, notifications::run_notification_pending,
      notifications::run_notification_permission, notifications::run_notification_show,
      notifications::run_notification_test;
  if (name == "notification_show") return run_notification_show(app, call), true;
  if (name == "notification_test") return run_notification_test(app, call), true;
  if (name == "notification_pending") return run_notification_pending(app, call), true;
  if (name == "notification_configure") return run_notification_configure(app, call), true;
  if (name == "notification_permission") return run_notification_permission(app, call), true;

  // Update commands: desktop_update_check, desktop_update_install (on the runtime).

  (void)name;
  return false;
}

}  // namespace tavren
