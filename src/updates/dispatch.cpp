/*
 * Registers the two update commands a page can call and runs each one in a task on the async
 * runtime, so the dispatcher returns at once. Each body gets the shared Updates state, checks the
 * calling window with trusted_window against the configured hosted origin, and hands over to
 * desktop_update_check or desktop_update_install. A check resolves with the found update as JSON,
 * or null when there is none. An install that succeeds leaves the page's reply unanswered and
 * parks it in the Updates state, because the restart follows. Every failure rejects with the text
 * the lower layer returned.
 */
#include <memory>
#include <utility>

#include "shell/decode.h"
#include "shell/page_commands.h"
#include "updates/updates.h"

namespace tavren::updates {
namespace {

using shell::CommandCall;
using shell::Window;

// Takes the call into a task on the async runtime; the dispatcher returns at once. The body gets
// the update state, or the call is rejected with `no_state` when none is registered, and with
// `busy` when the runtime takes no more tasks.
template <class F>
void in_task(Application& app, Window& window, CommandCall& call, std::string_view no_state,
             std::string_view busy, F body) {
  shell::in_task(
      app, call, busy,
      [window, no_state, body = std::move(body)](Application& app, CommandCall& call) mutable {
        // Without registered update state there is nothing to check or install, so the call is
        // rejected with the command's own `no_state` text.
        const Updates* updates = app.try_state<Updates>();
        if (!updates) return call.reply.reject(no_state);
        body(app, window, *updates, call);
      });
}

}  // namespace

void run_desktop_update_check(Application& app, Window& window, CommandCall& call) {
  // For the check, missing state reads as kCouldNotRetain and a full runtime as kCouldNotCheck.
  in_task(app, window, call, kCouldNotRetain, kCouldNotCheck,
          [](Application& app, Window& window, const Updates& updates, CommandCall& call) {
            const config::ShellConfig& config = app.config();
            auto found =
                desktop_update_check(app, updates, trusted_window(window, config.hosted_origin),
                                     config.release_archive_origin);
            if (found)
              call.reply.resolve(to_json(*found));
            else
              call.reply.reject(found.error());
          });
}

void run_desktop_update_install(Application& app, Window& window, CommandCall& call) {
  // For the install, missing state reads as kCouldNotRead and a full runtime as kCouldNotInstall.
  in_task(app, window, call, kCouldNotRead, kCouldNotInstall,
          [](Application& app, Window& window, const Updates& updates, CommandCall& call) {
            // A missing or mistyped "version" rejects with the decoder's error before the
            // installing flag is touched.
            auto version = shell::arg<std::string>(call, "version");
            if (!version) return call.reply.reject(version.error());
            auto installed = desktop_update_install(
                app, updates, trusted_window(window, app.config().hosted_origin), *version);
            // On success the reply is kept, not resolved: the restart that desktop_update_install
            // requested ends the page.
            if (installed)
              updates.keep_unanswered(std::move(call.reply));
            else
              call.reply.reject(installed.error());
          });
}

std::span<const shell::Command> commands() {
  // Static storage keeps the span returned below valid for the whole life of the process.
  static constexpr shell::Command kCommands[] = {
      {"desktop_update_check", run_desktop_update_check},
      {"desktop_update_install", run_desktop_update_install},
  };
  return kCommands;
}

bool dispatch(Application& app, Window& window, CommandCall& call) {
  return shell::dispatch_to(commands(), app, window, call);
}

}  // namespace tavren::updates
