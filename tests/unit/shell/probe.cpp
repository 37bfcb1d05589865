// A small shell for the window tests: the e2e test configuration (hosted app on 127.0.0.1:47310),
// one main window with two document-start scripts, and a dispatcher giving some admitted names a
// test meaning. It prints what its hooks see on stdout, one line each.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "config/config.h"
#include "shell/decode.h"
#include "shell/internal.h"
#include "shell/shell.h"

using namespace tavren;
using namespace tavren::shell;

namespace {

void say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

bool dispatch(Application& app, Window&, CommandCall& call) {
  if (call.command == "notification_pending") {  // echo who called, and with what
    call.reply.resolve({{"args", call.args},
                        {"url", call.page_url},
                        {"label", call.window_label},
                        {"mainFrame", call.main_frame}});
    return true;
  }
  if (call.command == "notification_test") {
    auto sound = arg<bool>(call, "sound");
    if (!sound) return call.reply.reject(sound.error()), true;
    call.reply.resolve(*sound);
    return true;
  }
  if (call.command == "notification_permission") {  // emits an event, answers from the runtime
    auto held = std::make_shared<CommandCall>(std::move(call));
    app.spawn([app, held]() mutable {
      app.emit("probe://event", held->args.dump());
      held->reply.resolve("emitted");
    });
    return true;
  }
  // The restart an installed update asks for, only when asked for by name.
  if (call.command == "notification_show" && call.args.is_object() &&
      call.args.value("restart", false)) {
    call.reply.resolve(nullptr);
    app.request_restart();
    return true;
  }
  if (call.command == "notification_configure") {  // throws, at once or inside its task
    if (call.args.is_object() && call.args.contains("sync"))
      throw std::runtime_error("a command that throws");
    auto held = std::make_shared<CommandCall>(std::move(call));
    app.spawn([held] { throw std::runtime_error("a task that throws"); });
    return true;
  }
  if (call.command == "desktop_update_check") {  // taken and dropped unsettled
    CommandCall dropped = std::move(call);
    return true;
  }
  return false;
}

Result<void> setup(Application& app) {
  if (const char* text = env("PROBE_SETUP_FAIL")) return std::unexpected(std::string(text));
  WindowBuilder builder(app, app.config().windows.at(0));
  if (app.args().size() > 1) builder.start_url(app.args()[1]);
  builder.add_document_start_script("window.__PROBE_ORDER__ = [typeof window.__TAVREN_IPC__];")
      .add_document_start_script("window.__PROBE_ORDER__.push('second');")
      .on_navigation([](const url::Url& u) {
        say("nav " + u.href());
        return u.pathname() != "/blocked";
      })
      .on_page_load([app](Window& w, const std::string& url, PageLoad load) mutable {
        say(std::string(load == PageLoad::Started ? "started " : "finished ") + url);
        if (load != PageLoad::Finished) return;
        static bool once = false;
        if (once) return;
        once = true;
        if (env("PROBE_EVALUATE")) {
          const char* scripts[] = {"true",
                                   "false",
                                   "1 + 1",
                                   "'text'",
                                   "null",
                                   "undefined",
                                   "throw new Error('boom')",
                                   "({a: [1, 2]})"};
          int i = 0;
          for (const char* s : scripts)
            (void)w.evaluate(
                s, [i = i++](std::string r) { say("eval " + std::to_string(i) + " " + r); });
          app.spawn([w]() mutable {
            auto u = w.url();
            say("worker-url " + (u ? *u : "error " + u.error()));
          });
        }
        if (const char* code = env("PROBE_EXIT_CODE"))
          app.spawn([app, c = std::atoi(code)]() mutable { app.request_exit(c); });
        if (const char* mark = env("PROBE_RESTART")) {
          if (access(mark, F_OK) == 0) {
            std::ofstream(mark, std::ios::app) << "relaunched " << getpid() << "\n";
            app.request_exit(7);
          } else {
            std::ofstream(mark) << "first " << getpid() << "\n";
            app.spawn([app]() mutable { app.request_restart(); });
          }
        }
      });
  auto window = builder.build();
  if (!window) return std::unexpected(window.error());
  // WebKit's stand-in microphone, camera and screen, for the tests alone.
  if (env("PROBE_MOCK_CAPTURE")) {
    on_ui();  // the setup hook runs on the UI thread
    webkit_settings_set_enable_mock_capture_devices(
        webkit_web_view_get_settings(window->core()->view), TRUE);
  }
  app.listen("probe://event", [](const std::string& payload) { say("native-event " + payload); });
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  auto config = config::embedded();
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().message.c_str());
    return 2;
  }
  Builder builder;
  // PROBE_SAVE answers the save dialog: "cancel", or the folder to save into.
  if (const char* save = env("PROBE_SAVE"))
    builder.save_dialog(
        [save = std::string(save)](Window&, const std::string& suggested,
                                   std::function<void(std::optional<std::string>)> answer) {
          say("save-dialog " + suggested);
          if (save == "cancel")
            answer(std::nullopt);
          else
            answer(save + "/" + suggested.substr(suggested.rfind('/') + 1));
        });
  // PROBE_PERMISSION answers the permission prompt: "allow" or "deny", with " remember" to keep
  // the answer, or "never" to leave it unanswered.
  if (const char* permission = env("PROBE_PERMISSION"))
    builder.permission_prompt(
        [given = std::string(permission)](Window&, const PermissionQuestion& question,
                                          std::function<void(PermissionAnswer)> answer) {
          std::string asked;
          for (Capability c : question.asked) asked += " " + std::string(capability_name(c));
          say("permission-prompt " + question.origin + asked + " | " + question.text);
          if (given != "never") answer({given.starts_with("allow"), given.ends_with(" remember")});
        });
  auto app = builder.commands(dispatch).setup(setup).build(std::move(*config), argc, argv);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 2;
  }
  app->run([](Application&, RunEvent) {});
}
