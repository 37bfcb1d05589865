#include <memory>
#include <utility>

#include "notifications/notifications.h"

namespace tavren::notifications {
namespace {

using shell::CommandCall;

void settle(shell::Reply& reply, const Result<Json>& result) {
  if (result)
    reply.resolve(*result);
  else
    reply.reject(result.error());
}

template <class T>
Result<Json> as_json(Result<T>&& result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<T>)
    return Json(nullptr);
  else if constexpr (std::is_same_v<T, Configuration>)
    return Json{{"installationId", result->installationId}};
  else
    return Json(std::move(*result));
}

// Takes the call into a task on the async runtime; the dispatcher returns at once.
template <class F>
void in_task(Application& app, CommandCall& call, F body) {
  auto taken = std::make_shared<CommandCall>(std::move(call));
  app.spawn([app, taken, body = std::move(body)]() mutable { body(app, *taken); });
}

}  // namespace

void run_notification_show(Application& app, shell::Window&, CommandCall& call) {
  auto notice = shell::arg<Notice>(call, "notice");
  if (!notice) return call.reply.reject(notice.error());
  settle(call.reply, as_json(notification_show(app, std::move(*notice))));
}

void run_notification_test(Application& app, shell::Window&, CommandCall& call) {
  auto sound = shell::arg<bool>(call, "sound");
  if (!sound) return call.reply.reject(sound.error());
  settle(call.reply, as_json(notification_test(app, *sound)));
}

void run_notification_pending(Application&, shell::Window&, CommandCall& call) {
  settle(call.reply, as_json(notification_pending()));
}

void run_notification_configure(Application& app, shell::Window&, CommandCall& call) {
  in_task(app, call, [](Application& app, CommandCall& call) {
    auto scope = shell::arg<std::string>(call, "scope");
    if (!scope) return call.reply.reject(scope.error());
    auto push = shell::arg<bool>(call, "push");
    if (!push) return call.reply.reject(push.error());
    settle(call.reply, as_json(notification_configure(app, std::move(*scope), *push)));
  });
}

void run_notification_permission(Application& app, shell::Window&, CommandCall& call) {
  in_task(app, call, [](Application& app, CommandCall& call) {
    auto request = shell::arg<bool>(call, "request");
    if (!request) return call.reply.reject(request.error());
    settle(call.reply, as_json(notification_permission(app, *request)));
  });
}

std::span<const shell::Command> commands() {
  static constexpr shell::Command kCommands[] = {
      {"notification_show", run_notification_show},
      {"notification_test", run_notification_test},
      {"notification_pending", run_notification_pending},
      {"notification_configure", run_notification_configure},
      {"notification_permission", run_notification_permission},
  };
  return kCommands;
}

bool dispatch(Application& app, shell::Window& window, CommandCall& call) {
  return shell::dispatch_to(commands(), app, window, call);
}

}  // namespace tavren::notifications
