/*
 * Decodes each notification command's page arguments, calls the matching notification_* function
 * and settles the call's reply with its value or error. A failed decode rejects with the decoder's
 * error before the command runs. show, test and pending settle before returning, while configure
 * and permission decode and run inside an in_task task. commands() holds the name table, and
 * dispatch() matches a call's name against it exactly.
 */
#include <memory>
#include <utility>

#include "notifications/notifications.h"
#include "shell/decode.h"
#include "shell/page_commands.h"

namespace tavren::notifications {
namespace {

using shell::CommandCall;
using shell::in_task;
using shell::settle;

// An error passes through unchanged. A success becomes the object the page receives, for example
// {"installationId": ""}, since the configuration's id is always empty.
Result<Json> as_json(Result<Configuration>&& result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return Json{{"installationId", result->installationId}};
}

}  // namespace

void run_notification_show(Application& app, shell::Window&, CommandCall& call) {
  auto notice = shell::arg<Notice>(call, "notice");
  if (!notice) return call.reply.reject(notice.error());
  settle(call.reply, notification_show(app, std::move(*notice)));
}

void run_notification_test(Application& app, shell::Window&, CommandCall& call) {
  auto sound = shell::arg<bool>(call, "sound");
  if (!sound) return call.reply.reject(sound.error());
  settle(call.reply, notification_test(app, *sound));
}

void run_notification_pending(Application&, shell::Window&, CommandCall& call) {
  settle(call.reply, notification_pending());
}

void run_notification_configure(Application& app, shell::Window&, CommandCall& call) {
  in_task(app, call, kStateUnavailable, [](Application& app, CommandCall& call) {
    // Arguments are decoded inside the task, so a bad one rejects from the worker. scope is
    // checked before push, and the first failure becomes the reply.
    auto scope = shell::arg<std::string>(call, "scope");
    if (!scope) return call.reply.reject(scope.error());
    auto push = shell::arg<bool>(call, "push");
    if (!push) return call.reply.reject(push.error());
    settle(call.reply, as_json(notification_configure(app, std::move(*scope), *push)));
  });
}

void run_notification_permission(Application& app, shell::Window&, CommandCall& call) {
  // The command has no failure of its own; a runtime too busy to ask is the state's failure.
  in_task(app, call, kStateUnavailable, [](Application& app, CommandCall& call) {
    auto request = shell::arg<bool>(call, "request");
    if (!request) return call.reply.reject(request.error());
    settle(call.reply, notification_permission(app, *request));
  });
}

std::span<const shell::Command> commands() {
  // Static storage keeps the returned span valid for the whole program. The names are distinct, so
  // table order never changes which handler runs.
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
  // False leaves the call unsettled for the caller to answer.
  return shell::dispatch_to(commands(), app, window, call);
}

}  // namespace tavren::notifications
