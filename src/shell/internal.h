// What the shell's translation units share: the cores behind the public handles.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "shell/gobject.h"
#include "shell/shell.h"

namespace tavren::shell {

struct ReplyCore {
  std::atomic<bool> settled{false};
  std::function<void(bool ok, std::string json)> sink;
};

struct Subscription {
  uint64_t id;
  std::string event;
  std::string target;  // the window label the page listens on
  uint64_t handler;    // page callback id
};

// A navigation the web process announced, or one the shell started itself, waiting for its
// policy question.
struct FrameNote {
  std::string url;  // without fragment
  bool main_frame;
  std::chrono::steady_clock::time_point at;
};

struct WindowCore {
  std::string label;
  std::weak_ptr<AppCore> app;
  // UI thread only; null once the window is destroyed.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::function<void(Window&, const std::string&, PageLoad)> on_page_load;
  std::function<bool(const url::Url&)> on_navigation;
  std::vector<Subscription> subscriptions;  // UI thread only
  GdkEvent* last_button_event = nullptr;    // UI thread only; for start_dragging
  std::atomic<bool> closed{false};
  std::weak_ptr<WindowCore> self;
  // UI thread only: the navigation decision's memory of the main frame.
  bool main_provisional = false;  // the main frame has a load started and not yet committed
  std::string approved;           // the last top-level URL the hook allowed, without fragment
  std::deque<FrameNote> notes;    // UI thread only; bounded
  bool foreign_input = false;     // UI thread only: the last user input went to another origin
};

struct Listener {
  std::string event;
  std::shared_ptr<EventHandler> handler;
};

struct AppCore {
  config::ShellConfig config;
  std::vector<std::string> args;

  mutable std::mutex mu;  // guards states, windows and listeners
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows;
  std::map<uint64_t, Listener> listeners;

  std::vector<std::unique_ptr<Facility>> facilities;
  Dispatcher dispatcher;
  SetupHook setup;
  RunEventCallback run_callback;
  // The one web context every webview shares; UI thread only.
  GObjectPtr<WebKitWebContext> web_context;

  std::atomic<uint64_t> next_id{1};
  GThreadPool* pool = nullptr;
  GThreadPool* blocking_pool = nullptr;

  // The first exit request wins; a restart mark, once set, stays.
  std::atomic<bool> exit_requested{false};
  std::atomic<int> exit_code{0};
  std::atomic<bool> restart{false};
  bool exiting = false;  // UI thread only
};

// The command channel: wires a new webview to the application's access check and dispatcher.
void attach_channel(const std::shared_ptr<AppCore>& app, const std::shared_ptr<WindowCore>& win);
// Drops a window's page subscriptions (a new document has none of the old callbacks).
void clear_subscriptions(WindowCore& win);

// The web context over the application's website data folders (data_folders), or over memory when
// they cannot be used; says so on standard error in that case. Main thread.
GObjectPtr<WebKitWebContext> make_web_context(const std::string& identifier);
// At exit: lets go of the web context and waits, boundedly, until WebKit's helper processes have
// written what they hold and ended. Main thread, after the windows are destroyed.
void release_web_context(AppCore& app);

// Which frame navigates, as the web process announced it (frames.cpp).
enum class Navigator { Top, SubFrame, Unknown };
void attach_frame_notes(WindowCore& win);
// Records a load the shell itself starts in the main frame.
void note_own_load(WindowCore& win, const std::string& uri);
// Takes the note that announced a navigation to `uri`; the main frame's wins over a sub-frame's.
Navigator take_navigator(WindowCore& win, const std::string& uri);

// Where the web-process extension lives, found from the executable's location; empty if absent.
std::string web_extension_directory();

bool on_ui_thread();

}  // namespace tavren::shell
