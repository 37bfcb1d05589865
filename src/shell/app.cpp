// Builder and Application: assembly, managed state, events, the async runtime, the event loop and
// exit with an optional relaunch.
#include <glib-unix.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "shell/gobject.h"
#include "shell/internal.h"
#include "shell/page_commands.h"

namespace tavren::shell {

namespace {

std::thread::id g_ui_thread;

void run_task(gpointer data, gpointer) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
  try {
    (*task)();
  } catch (...) {
    // A task that throws has nobody to report to; its reply (if any) rejects when dropped.
  }
}

gboolean run_queued(gpointer data) {
  try {
    (*static_cast<std::function<void()>*>(data))();
  } catch (...) {
    // Unwinding into the main loop would end the process; the work is lost, the loop goes on.
  }
  return G_SOURCE_REMOVE;
}
void delete_queued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Starts the new shell without waiting for it; failure leaves nothing to do but exit.
void relaunch(const std::vector<std::string>& args) {
  const char* appimage = std::getenv("APPIMAGE");
  std::string program = appimage && *appimage ? appimage : executable_path();
  if (program.empty()) return;
  std::vector<char*> argv;
  argv.push_back(program.data());
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  for (auto& a : rest) argv.push_back(a.data());
  argv.push_back(nullptr);
  g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr);
}

void destroy_windows(AppCore& core) TAVREN_REQUIRES(ui_thread) {
  std::vector<std::shared_ptr<WindowCore>> windows;
  {
    MutexLock lock(core.mu);
    for (auto& [_, w] : core.windows) windows.push_back(w);
  }
  for (auto& w : windows)
    if (w->window) gtk_widget_destroy(w->window);
}

[[noreturn]] void finish(const std::shared_ptr<AppCore>& core) {
  Application app(core);
  core->exiting = true;
  // Exit goes on whatever a callback or a facility's clean-up throws.
  try {
    if (core->run_callback) core->run_callback(app, RunEvent::Exit);
  } catch (...) {
  }
  on_ui();  // exit runs on the UI thread, from the loop's end
  destroy_windows(*core);
  for (auto it = core->facilities.rbegin(); it != core->facilities.rend(); ++it) {
    try {
      (*it)->cleanup(app);
    } catch (...) {
    }
  }
  // Before any relaunch, so the new shell finds everything the page stored.
  release_web_context(*core);
  int code = core->restart ? 0 : core->exit_code.load();
  if (core->restart) relaunch(core->args);
  std::fflush(nullptr);
  // Static destructors of the toolkit are not meant to run after its loop; leave at once.
  _exit(code);
}

}  // namespace

std::string executable_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  // After an update replaced the file, the link names the old inode.
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

bool hardware_renderer() {
  // Mesa told to render in software, as a whole or through a software Gallium driver.
  std::string_view forced =
      std::getenv("LIBGL_ALWAYS_SOFTWARE") ? std::getenv("LIBGL_ALWAYS_SOFTWARE") : "";
  if (!forced.empty() && forced != "0" && forced != "false") return false;
  std::string_view gallium = std::getenv("GALLIUM_DRIVER") ? std::getenv("GALLIUM_DRIVER") : "";
  if (gallium == "llvmpipe" || gallium == "softpipe" || gallium == "swr") return false;
  // Mesa's hardware drivers all come with a DRI render node; without one GL is llvmpipe.
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (!dir) return false;
  bool found = false;
  while (const char* entry = g_dir_read_name(dir))
    if (g_str_has_prefix(entry, "renderD")) found = true;
  g_dir_close(dir);
  return found;
}

namespace {
std::atomic<bool> g_compositing_switch_set{false};
}  // namespace

bool compositing_switch_is_ours() { return g_compositing_switch_set.load(); }

namespace {
std::atomic<bool> g_dmabuf_switch_set{false};
}  // namespace

bool dmabuf_renderer_off(const RendererMachine& machine) {
  return machine.composite && machine.nvidia_driver && !machine.user_chose;
}

bool nvidia_driver_loaded() {
  // The open and the closed kernel modules both register as "nvidia"; nouveau does not.
  return g_file_test("/sys/module/nvidia", G_FILE_TEST_IS_DIR) ||
         g_file_test("/proc/driver/nvidia/version", G_FILE_TEST_EXISTS);
}

bool dmabuf_switch_is_ours() { return g_dmabuf_switch_set.load(); }

bool on_ui_thread() { return std::this_thread::get_id() == g_ui_thread; }

void run_on_ui(std::function<void()> fn) {
  if (on_ui_thread()) {
    fn();
    return;
  }
  // Always queue from other threads: g_main_context_invoke would run `fn` in place on a thread
  // that manages to acquire the idle default context before the loop starts.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_queued, new std::function<void()>(std::move(fn)),
                        delete_queued);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

// ---- Reply --------------------------------------------------------------------------------------

Reply::Reply(std::shared_ptr<ReplyCore> core) : core_(std::move(core)) {}
Reply::Reply(Reply&& other) noexcept : core_(std::move(other.core_)) {}
Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (core_ && !core_->settled) reject("command was dropped");
    core_ = std::move(other.core_);
  }
  return *this;
}
Reply::~Reply() {
  if (core_ && !core_->settled) reject("command was dropped");
}

Reply Reply::to(std::function<void(bool ok, std::string json)> sink) {
  auto core = std::make_shared<ReplyCore>();
  core->sink = std::move(sink);
  return Reply(std::move(core));
}

namespace {
void settle(ReplyCore* core, bool ok, const Json& value) {
  if (!core || core->settled.exchange(true)) return;
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (auto sink = std::move(core->sink)) sink(ok, std::move(text));
}
}  // namespace

void Reply::resolve(const Json& value) { settle(core_.get(), true, value); }
void Reply::reject(const Json& error) { settle(core_.get(), false, error); }
void Reply::reject(std::string_view text) { settle(core_.get(), false, Json(std::string(text))); }
bool Reply::settled() const { return !core_ || core_->settled; }

// ---- Application --------------------------------------------------------------------------------

Application::Application(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

const config::ShellConfig& Application::config() const { return core_->config; }
const std::vector<std::string>& Application::args() const { return core_->args; }

void* Application::find_state(const std::type_index& type) const {
  MutexLock lock(core_->mu);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second.get();
}

void Application::put_state(const std::type_index& type, std::shared_ptr<void> value) {
  MutexLock lock(core_->mu);
  core_->states[type] = std::move(value);
}

std::vector<Facility*> Application::facilities() const {
  std::vector<Facility*> out;
  for (auto& f : core_->facilities) out.push_back(f.get());
  return out;
}

std::optional<Window> Application::window(std::string_view label) const {
  MutexLock lock(core_->mu);
  auto it = core_->windows.find(label);
  if (it == core_->windows.end()) return std::nullopt;
  return Window(it->second);
}

uint64_t Application::listen(const std::string& event, EventHandler handler) {
  uint64_t id = core_->next_id++;
  MutexLock lock(core_->mu);
  core_->listeners[id] = {event, std::make_shared<EventHandler>(std::move(handler))};
  return id;
}

void Application::unlisten(uint64_t id) {
  MutexLock lock(core_->mu);
  core_->listeners.erase(id);
}

namespace {
void emit_impl(const std::shared_ptr<AppCore>& core, const std::optional<std::string>& target,
               const std::string& event, const std::string& payload_json) {
  std::vector<std::shared_ptr<EventHandler>> handlers;
  {
    MutexLock lock(core->mu);
    for (auto& [_, l] : core->listeners)
      if (l.event == event) handlers.push_back(l.handler);
  }
  for (auto& h : handlers) (*h)(payload_json);

  std::weak_ptr<AppCore> weak = core;
  run_on_ui([weak, target, event, payload_json] {
    auto core = weak.lock();
    if (!core) return;
    std::vector<std::shared_ptr<WindowCore>> windows;
    {
      MutexLock lock(core->mu);
      for (auto& [_, w] : core->windows) windows.push_back(w);
    }
    on_ui();
    for (auto& w : windows) {
      Window window(w);
      for (const Subscription& s : std::vector<Subscription>(w->subscriptions))
        if (s.event == event && (!target || s.target == *target))
          window.call_page_callback(s.handler, payload_json);
    }
  });
}
}  // namespace

void Application::emit(const std::string& event, const std::string& payload_json) {
  emit_impl(core_, std::nullopt, event, payload_json);
}

void Application::emit_to(const std::string& target, const std::string& event,
                          const std::string& payload_json) {
  emit_impl(core_, target, event, payload_json);
}

void Application::spawn(std::function<void()> task) {
  g_thread_pool_push(core_->pool, new std::function<void()>(std::move(task)), nullptr);
}

void Application::spawn_blocking(std::function<void()> task) {
  g_thread_pool_push(core_->blocking_pool, new std::function<void()>(std::move(task)), nullptr);
}

bool try_spawn(Application& app, std::function<void()> task) {
  const std::shared_ptr<AppCore> core = app.core();
  if (core->command_tasks.fetch_add(1) >= kMaxCommandTasks) {
    core->command_tasks.fetch_sub(1);
    return false;
  }
  app.spawn([core, task = std::move(task)] {
    // Counted out however the task ends (run_task catches what it throws).
    struct Done {
      AppCore& core;
      ~Done() { core.command_tasks.fetch_sub(1); }
    } done{*core};
    task();
  });
  return true;
}

void start_runtime(AppCore& app) {
  app.pool = g_thread_pool_new(run_task, nullptr, 4, FALSE, nullptr);
  app.blocking_pool = g_thread_pool_new(run_task, nullptr, 16, FALSE, nullptr);
}

void Application::request_exit(int code) {
  if (!core_->exit_requested.exchange(true)) core_->exit_code = code;
  run_on_ui([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void Application::request_restart() {
  core_->restart = true;
  request_exit(0);
}

void Application::run(RunEventCallback callback) {
  core_->run_callback = std::move(callback);
  auto core = core_;
  // A session logout or Ctrl+C ends the shell as closing its window does, so what the page
  // stored is written before the process goes.
  for (int signal : {SIGTERM, SIGINT})
    g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, signal,
        [](gpointer data) -> gboolean {
          Application(*static_cast<std::shared_ptr<AppCore>*>(data)).request_exit(0);
          return G_SOURCE_CONTINUE;
        },
        new std::shared_ptr<AppCore>(core),
        [](gpointer data) { delete static_cast<std::shared_ptr<AppCore>*>(data); });
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        auto core = *static_cast<std::shared_ptr<AppCore>*>(data);
        Application app(core);
        if (core->setup) {
          Result<void> done = std::unexpected(std::string("the setup hook failed"));
          try {
            done = core->setup(app);
          } catch (const std::exception& e) {
            done = std::unexpected(std::string(e.what()));
          } catch (...) {
          }
          if (!done) {
            const std::string line =
                "Failed to setup app: error encountered during setup hook: " + done.error();
            on_ui();  // the setup hook runs on the UI thread
            destroy_windows(*core);
            if (core->fatal) core->fatal(line);
            std::fprintf(stderr, "%s\n", line.c_str());
            std::fflush(nullptr);
            _exit(101);
          }
        }
        try {
          if (core->run_callback) core->run_callback(app, RunEvent::Ready);
        } catch (...) {
        }
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<AppCore>(core),
      [](gpointer data) { delete static_cast<std::shared_ptr<AppCore>*>(data); });
  if (!core_->exit_requested) gtk_main();
  finish(core_);
}

// ---- Builder ------------------------------------------------------------------------------------

struct Builder::Impl {
  Acceleration acceleration = Acceleration::Auto;
  WebMemory web_memory = WebMemory::Bounded;
  std::vector<std::unique_ptr<Facility>> facilities;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
  Dispatcher dispatcher;
  SetupHook setup;
  FatalHandler fatal = nullptr;
  SaveDialog save_dialog;
  PermissionPrompt permission_prompt;
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::~Builder() = default;

Builder& Builder::facility(std::unique_ptr<Facility> facility) {
  impl_->facilities.push_back(std::move(facility));
  return *this;
}
Builder& Builder::acceleration(Acceleration policy) {
  impl_->acceleration = policy;
  return *this;
}
Builder& Builder::web_memory(WebMemory policy) {
  impl_->web_memory = policy;
  return *this;
}
Builder& Builder::manage_any(const std::type_index& type, std::shared_ptr<void> value) {
  impl_->states.emplace_back(type, std::move(value));
  return *this;
}
Builder& Builder::commands(Dispatcher dispatcher) {
  impl_->dispatcher = std::move(dispatcher);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  impl_->setup = std::move(hook);
  return *this;
}
Builder& Builder::fatal(FatalHandler handler) {
  impl_->fatal = handler;
  return *this;
}
Builder& Builder::save_dialog(SaveDialog dialog) {
  impl_->save_dialog = std::move(dialog);
  return *this;
}

Builder& Builder::permission_prompt(PermissionPrompt prompt) {
  impl_->permission_prompt = std::move(prompt);
  return *this;
}

Result<Application> Builder::build(config::ShellConfig config, int argc, char** argv) {
  g_ui_thread = std::this_thread::get_id();
  // Without the extension pages would have no command channel at all; better not to start.
  auto extensions = web_extension_directory();
  if (!extensions) return std::unexpected(extensions.error());
  // Runs while GTK starts; read just before the web context needs the answer.
  const bool sandbox_wanted = sandbox_wanted_by(std::getenv("TAVREN_SANDBOX"));
  SandboxTrial sandbox_trial = sandbox_wanted ? SandboxTrial::start() : SandboxTrial();
  const bool composite = impl_->acceleration == Acceleration::On ||
                         (impl_->acceleration == Acceleration::Auto && hardware_renderer());
  // Said through WebKit's environment switch as well, before any thread starts: with compositing
  // merely refused in the view's settings, creating the web context still initialises EGL on this
  // thread before the first web process is launched (measured 150-250 ms with llvmpipe); with the
  // switch that work waits until the web process is already starting.
  if (!composite && !g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE")) {
    g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", TRUE);
    g_compositing_switch_set = true;
  }
  if (dmabuf_renderer_off({.composite = composite,
                           .nvidia_driver = nvidia_driver_loaded(),
                           .user_chose = g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr})) {
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
    g_dmabuf_switch_set = true;
  }
  if (!gtk_init_check(&argc, &argv)) return std::unexpected("cannot open the display");

  auto core = std::make_shared<AppCore>();
  core->config = std::move(config);
  for (int i = 0; i < argc; ++i) core->args.emplace_back(argv[i]);
  {
    MutexLock lock(core->mu);  // nobody else sees the core yet; the lock costs nothing
    for (auto& [type, value] : impl_->states) core->states[type] = std::move(value);
  }
  core->dispatcher = std::move(impl_->dispatcher);
  core->setup = std::move(impl_->setup);
  core->fatal = impl_->fatal;
  core->composite = composite;
  core->save_dialog = std::move(impl_->save_dialog);
  core->permission_prompt = std::move(impl_->permission_prompt);
  start_runtime(*core);

  Application app(core);
  // Facilities go in one at a time so each can see the ones before it.
  for (auto& f : impl_->facilities) {
    core->facilities.push_back(std::move(f));
    Result<void> ok = core->facilities.back()->initialize(app);
    if (!ok) return std::unexpected(ok.error());
  }
  impl_->facilities.clear();
  // After the facilities: a launch handed to the running shell ends above, touching no data.
  bool sandboxed = false;
  if (sandbox_wanted) {
    if (auto refusal = sandbox_trial.refusal())
      std::fprintf(stderr, "Web content runs without its sandbox: %s\n", refusal->c_str());
    else
      sandboxed = true;
  }
  core->web_context =
      make_web_context(core->config.identity.identifier, impl_->web_memory, sandboxed);
  on_ui();  // the builder belongs to the main thread
  attach_downloads(core);
  return app;
}

}  // namespace tavren::shell
