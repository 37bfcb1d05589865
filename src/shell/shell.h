// The webview shell: one GTK 3 + WebKitGTK 4.1 application with windows, a trusted command
// channel from page script, application events, managed state, an async runtime, and exit with an
// optional relaunch. Nothing here knows the hosted application.
//
// Threads: Builder and Application::run belong to the main thread. Application and Window are
// copyable handles that any thread may hold and call; every window operation is carried to the UI
// (main) thread by one marshal helper. Hooks (setup, page load, navigation) and synchronous
// commands run on the UI thread. Errors are values: Result<T> carries a fixed text.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "url/url.h"

namespace tavren::shell {

template <class T>
using Result = std::expected<T, std::string>;
using Json = nlohmann::json;

class Application;
class Window;
struct AppCore;
struct WindowCore;
struct ReplyCore;

enum class RunEvent { Ready, Exit };
enum class PageLoad { Started, Finished };

// A facility, initialised in registration order while the application is built (main thread).
class Facility {
 public:
  virtual ~Facility() = default;
  // May register managed state; an error fails the build. May end the process (a second launch).
  virtual Result<void> initialize(Application& app) = 0;
  // Exit clean-up, on the main thread, in reverse registration order.
  virtual void cleanup(Application&) {}
};

// The reply of one command call: move-only, settled exactly once from any thread. A Reply dropped
// unsettled rejects with "command was dropped" so no promise hangs.
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::shared_ptr<ReplyCore> core);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // A reply whose settlement goes to `sink` (ok, compact JSON), called once on the settling
  // thread. The channel uses it; tests use it to watch a command's answer.
  static Reply to(std::function<void(bool ok, std::string json)> sink);

  void resolve(const Json& value);     // sent as compact JSON
  void reject(const Json& error);      // the page's promise rejects with this value
  void reject(std::string_view text);  // a JSON string
  void reject(const char* text) { reject(std::string_view(text)); }
  void reject(const std::string& text) { reject(std::string_view(text)); }
  bool settled() const;

 private:
  std::shared_ptr<ReplyCore> core_;
};

// One call from page script, already admitted by the access rules.
struct CommandCall {
  std::string command;
  Json args;  // the argument object; null when the page gave none
  std::string window_label;
  std::string page_url;     // URL of the calling document, taken by trusted code
  std::string page_origin;  // that document's security origin, serialised ("null" when opaque)
  bool main_frame = true;   // whether that document is the window's top-level one
  Reply reply;
};

// The command dispatcher: returns true when it took the call (and its reply), false to leave it
// untouched (the shell then rejects with "Command X not found").
using Dispatcher = std::function<bool(Application&, Window&, CommandCall&)>;
using SetupHook = std::function<Result<void>(Application&)>;
// Ends the process on a start-up failure the shell finds after the event loop started (the setup
// hook's error), given the line to show. Must not return.
using FatalHandler = void (*)(std::string_view message);

// One entry of a module's command table: the name, and the function that takes the call and
// settles its reply, now or from a task. A command name is written in exactly one table.
struct Command {
  std::string_view name;
  void (*run)(Application& app, Window& window, CommandCall& call);
};
// Runs the entry of `table` that the call names and returns true; false leaves the call untouched.
bool dispatch_to(std::span<const Command> table, Application& app, Window& window,
                 CommandCall& call);
// The names of the shell's own commands (event_listen, ...), answered before any dispatcher.
std::span<const std::string_view> builtin_commands();
using RunEventCallback = std::function<void(Application&, RunEvent)>;
// Asks where to save a download, on the UI thread: `suggested_path` is the page's file name in the
// user's download folder; `answer` (callable from any thread, once) takes the chosen path, or
// nullopt when the user cancelled.
using SaveDialog = std::function<void(Window&, const std::string& suggested_path,
                                      std::function<void(std::optional<std::string>)> answer)>;
using EventHandler = std::function<void(const std::string& payload_json)>;

// What a page may ask the user for. Only the hosted origin's top-level document, in a secure
// context (the hosted origin's own scheme when that is https, or loopback), is ever asked about;
// every other request is denied without a question, and so is every other kind of permission
// (geolocation, pointer lock, storage access, web notifications, ...). Device names follow the
// answer for the microphone or camera of the same origin; reading the clipboard needs a user
// gesture.
enum class Capability { Microphone, Camera, Screen, Clipboard };
// "microphone", "camera", "screen", "clipboard": the names the remembered answers use.
std::string_view capability_name(Capability capability);
struct PermissionQuestion {
  std::string product;            // the product name
  std::string origin;             // the asking origin, serialised
  std::vector<Capability> asked;  // in the order above
  std::string text;               // the sentence the prompt shows
};
struct PermissionAnswer {
  bool allow = false;
  bool remember = false;  // kept in the data folder until withdrawn; otherwise for this run
};
// Asks the user, on the UI thread; `answer` (callable from any thread, once) takes the answer.
// An answer never given denies when the window closes.
using PermissionPrompt =
    std::function<void(Window&, const PermissionQuestion&, std::function<void(PermissionAnswer)>)>;

class Window {
 public:
  Window() = default;
  explicit Window(std::shared_ptr<WindowCore> core);

  std::string label() const;

  // Each operation may be called from any thread; the work runs on the UI thread. Fire-and-forget
  // operations report whether the request could be made.
  Result<void> show();
  Result<void> focus();
  Result<void> navigate(const std::string& url);
  Result<void> toggle_maximize();
  Result<void> start_dragging();
  // The webview's current URL. Off the UI thread this waits for the UI thread to answer.
  Result<std::string> url() const;
  // Evaluates script in the top frame. `done` receives the result as text (boolean true is
  // "true"; an exception yields an error text); it runs on the UI thread.
  Result<void> evaluate(std::string script, std::function<void(std::string)> done = {});
  // Calls the page callback `callback_id` with `payload_json` in the top frame.
  void call_page_callback(uint64_t callback_id, const std::string& payload_json);

  explicit operator bool() const { return core_ != nullptr; }
  std::shared_ptr<WindowCore> core() const { return core_; }

 private:
  std::shared_ptr<WindowCore> core_;
};

// Builds a window from its entry. Main thread only.
class WindowBuilder {
 public:
  WindowBuilder(Application app, config::WindowEntry entry);
  ~WindowBuilder();
  WindowBuilder(WindowBuilder&&) noexcept;

  WindowBuilder& start_url(std::string url);  // replaces the entry's start page
  // Runs at document start of every top-level document, in the order added, before page script.
  WindowBuilder& add_document_start_script(std::string source);
  WindowBuilder& on_page_load(std::function<void(Window&, const std::string& url, PageLoad)> hook);
  // Decides every top-level navigation, every new-window request (never a new window: an allowed
  // web URL loads in this one) and every navigation to a scheme the webview cannot show (never
  // loaded, whatever the answer); false cancels. Sub-frame loads stay in their frame unasked.
  // Unparsable URLs are cancelled without asking.
  WindowBuilder& on_navigation(std::function<bool(const url::Url&)> hook);
  // Where the context menu's "Open Link in Browser" sends the link it was opened on; the item is
  // offered for http(s) links only, and only when this is set. Runs on the UI thread.
  WindowBuilder& on_open_in_browser(std::function<void(const url::Url&)> opener);
  Result<Window> build();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A copyable handle to the one application.
class Application {
 public:
  Application() = default;
  explicit Application(std::shared_ptr<AppCore> core);

  const config::ShellConfig& config() const;
  // The process arguments (argv), as the process was started.
  const std::vector<std::string>& args() const;

  // Managed state by type; registered while building, read afterwards from any thread (the
  // state itself carries its own locking).
  template <class T>
  T* try_state() const {
    return static_cast<T*>(find_state(typeid(T)));
  }
  template <class T>
  T& state() const {
    return *try_state<T>();
  }
  template <class T>
  void manage(std::shared_ptr<T> value) {
    put_state(typeid(T), std::static_pointer_cast<void>(value));
  }

  template <class F>
  F* facility() const {
    for (Facility* f : facilities())
      if (auto* p = dynamic_cast<F*>(f)) return p;
    return nullptr;
  }

  std::optional<Window> window(std::string_view label) const;

  // Application events: native listeners (called on the emitting thread), then every page
  // subscribed through event_listen (called on the UI thread, in the subscribing window's top
  // frame).
  void emit(const std::string& event, const std::string& payload_json);
  // As emit, but page subscribers only where their target is the window `target`.
  void emit_to(const std::string& target, const std::string& event,
               const std::string& payload_json);
  uint64_t listen(const std::string& event, EventHandler handler);
  void unlisten(uint64_t id);

  // The async runtime on GLib thread pools. Tasks never touch GTK.
  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> task);

  // Ends the event loop; on exit clean-up runs (windows, facilities, then a wait of at most 5 s
  // for WebKit to write the website data it holds), then the process exits with `code`.
  void request_exit(int code = 0);
  // Ends the event loop with the restart mark: clean-up, relaunch, exit 0.
  void request_restart();

  // Runs the event loop; does not return. SIGTERM and SIGINT then request exit 0.
  [[noreturn]] void run(RunEventCallback callback);

  std::shared_ptr<AppCore> core() const { return core_; }

 private:
  void* find_state(const std::type_index& type) const;
  void put_state(const std::type_index& type, std::shared_ptr<void> value);
  std::vector<Facility*> facilities() const;
  std::shared_ptr<AppCore> core_;
};

// Whether webviews composite on the GPU. Auto does so only where the machine has a hardware
// renderer: on a software one (Mesa's llvmpipe) compositing costs memory and start-up time and
// buys nothing.
enum class Acceleration { Auto, On, Off };
// Auto resolved for this machine: false when GL would be software (no DRI render node, or Mesa
// told to render in software).
bool hardware_renderer();
// True when the shell, turning compositing off, put WebKit's switch for it
// (WEBKIT_DISABLE_COMPOSITING_MODE) into its own environment; programs it starts for the user
// (the browser) must not inherit it.
bool compositing_switch_is_ours();
// WebKit's DMA-BUF renderer leaves a blank or black window on many systems with NVIDIA's
// proprietary driver, so where that driver is loaded and the user has not chosen for themselves
// (WEBKIT_DISABLE_DMABUF_RENDERER set, to any value), the shell turns the renderer off; without
// GPU compositing the renderer is not used and nothing is changed.
struct RendererMachine {
  bool composite = true;       // the window composites on the GPU
  bool nvidia_driver = false;  // NVIDIA's proprietary kernel driver is loaded
  bool user_chose = false;     // WEBKIT_DISABLE_DMABUF_RENDERER is set
};
bool dmabuf_renderer_off(const RendererMachine& machine);
// Whether NVIDIA's proprietary kernel driver is loaded (its module or its /proc entry exists).
bool nvidia_driver_loaded();
// As compositing_switch_is_ours, for WEBKIT_DISABLE_DMABUF_RENDERER.
bool dmabuf_switch_is_ours();

// How WebKit's helper processes hold memory over a long session. Bounded: they check their
// footprint now and then and let go of caches above a limit, and the cache model keeps what one
// hosted application needs (see make_web_context). WebKitDefaults leaves both as WebKit ships
// them; only a benchmark comparing the two asks for it.
enum class WebMemory { Bounded, WebKitDefaults };

class Builder {
 public:
  Builder();
  ~Builder();
  Builder& facility(std::unique_ptr<Facility> facility);
  Builder& acceleration(Acceleration policy);  // Auto unless set
  Builder& web_memory(WebMemory policy);       // Bounded unless set
  template <class T>
  Builder& manage(T value) {
    return manage_any(typeid(T), std::make_shared<T>(std::move(value)));
  }
  Builder& commands(Dispatcher dispatcher);
  Builder& setup(SetupHook hook);
  // The program's own start-up failure; without one the shell writes the line to standard error
  // and exits with status 101.
  Builder& fatal(FatalHandler handler);
  // Replaces the desktop's save dialog that downloads ask (a test answers it itself).
  Builder& save_dialog(SaveDialog dialog);
  // Replaces the native permission prompt (a test answers it itself).
  Builder& permission_prompt(PermissionPrompt prompt);
  // Initialises GTK, the built-in commands and the facilities in registration order.
  Result<Application> build(config::ShellConfig config, int argc, char** argv);

 private:
  Builder& manage_any(const std::type_index& type, std::shared_ptr<void> value);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The running executable's path, read from /proc/self/exe without the " (deleted)" mark a file
// replaced by an update gets; empty when it cannot be read. Any thread.
std::string executable_path();

// Carries `fn` to the UI thread (runs at once when already there).
void run_on_ui(std::function<void()> fn);

// ---- Website data --------------------------------------------------------------------------
//
// Cookies (in a SQLite store), local storage, IndexedDB and the rest of WebKit's website data live
// in folders named by the configured identifier, not by the executable's name, so every build of
// one application shares them and two applications never do:
//   data:  $XDG_DATA_HOME/<identifier>   (unset, empty or relative: $HOME/.local/share)
//   cache: $XDG_CACHE_HOME/<identifier>  (unset, empty or relative: $HOME/.cache)
// Both are created owner-only (0700) when the application is built. When either cannot be created
// or written, the application still runs with its website data in memory, and says so once on
// standard error.
struct DataFolders {
  std::string data;
  std::string cache;
};
// `env` reads one environment variable (nullopt when unset); an unset HOME falls back to the
// user's home from the password database.
DataFolders data_folders(std::string_view identifier,
                         const std::function<std::optional<std::string>(const char*)>& env);

// ---- Remembered permission answers ---------------------------------------------------------
//
// Answers the user asked to remember live in <data folder>/permissions, owner-only (0600), one
// answer a line: "allow" or "deny", the capability's name, the origin, separated by single
// spaces; lines starting with "#" are comments. They hold until withdrawn.
std::string permissions_file(const DataFolders& folders);
// Withdraws every remembered answer of the application `identifier` (removes the file); a shell
// that is running asks again at the next request. Any thread.
Result<void> forget_permissions(std::string_view identifier);

}  // namespace tavren::shell
