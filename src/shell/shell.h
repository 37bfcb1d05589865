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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

  void resolve(const Json& value);     // sent as compact JSON
  void reject(const Json& error);      // the page's promise rejects with this value
  void reject(std::string_view text);  // a JSON string
  bool settled() const;

 private:
  std::shared_ptr<ReplyCore> core_;
};

// One call from page script, already admitted by the access rules.
struct CommandCall {
  std::string command;
  Json args;  // the argument object; null when the page gave none
  std::string window_label;
  std::string page_url;  // URL of the calling document, taken by trusted code
  Reply reply;
};

// The command dispatcher: returns true when it took the call (and its reply), false to leave it
// untouched (the shell then rejects with "Command X not found").
using Dispatcher = std::function<bool(Application&, Window&, CommandCall&)>;
using SetupHook = std::function<Result<void>(Application&)>;
using RunEventCallback = std::function<void(Application&, RunEvent)>;
using EventHandler = std::function<void(const std::string& payload_json)>;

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
  // Decides every top-level navigation and every new-window request; false cancels.
  WindowBuilder& on_navigation(std::function<bool(const url::Url&)> hook);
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

  // Application events: native listeners, then pages subscribed through event_listen.
  // `target` limits the page subscribers to one window label (empty: every window).
  void emit(const std::string& event, const std::string& payload_json);
  uint64_t listen(const std::string& event, EventHandler handler);
  void unlisten(uint64_t id);

  // The async runtime on GLib thread pools. Tasks never touch GTK.
  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> task);

  // Ends the event loop; on exit clean-up runs, then the process exits with `code`.
  void request_exit(int code = 0);
  // Ends the event loop with the restart mark: clean-up, relaunch, exit 0.
  void request_restart();

  // Runs the event loop; does not return.
  [[noreturn]] void run(RunEventCallback callback);

  std::shared_ptr<AppCore> core() const { return core_; }

 private:
  void* find_state(const std::type_index& type) const;
  void put_state(const std::type_index& type, std::shared_ptr<void> value);
  std::vector<Facility*> facilities() const;
  std::shared_ptr<AppCore> core_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder& facility(std::unique_ptr<Facility> facility);
  template <class T>
  Builder& manage(T value) {
    return manage_any(typeid(T), std::make_shared<T>(std::move(value)));
  }
  Builder& commands(Dispatcher dispatcher);
  Builder& setup(SetupHook hook);
  // Initialises GTK, the built-in commands and the facilities in registration order.
  Result<Application> build(config::ShellConfig config, int argc, char** argv);

 private:
  Builder& manage_any(const std::type_index& type, std::shared_ptr<void> value);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Carries `fn` to the UI thread (runs at once when already there).
void run_on_ui(std::function<void()> fn);

}  // namespace tavren::shell
