// What the shell's translation units share: the cores behind the public handles.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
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
  SaveDialog save_dialog;  // empty: the desktop's own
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

// Page downloads: asked about in the save dialog, refused for documents the rules do not admit.
void attach_downloads(const std::shared_ptr<AppCore>& app);
// Whether a download may go on: the window is one the access rules name, and the document that
// started it (its Referer; for a blob: URL without one, the blob's origin) matches the remote
// pattern.
bool download_admitted(const config::AccessRules& rules, std::string_view window_label,
                       std::string_view referer, std::string_view request_uri);

// The argument text of a call as the extension sent it: JSON ("null" when the page gave none).
Result<Json> parse_args(std::string_view text);

// Where the web-process extension lives, found from the executable's location; the error names
// the folders searched.
Result<std::string> web_extension_directory();

bool on_ui_thread();

// A new reference to a WebKit/GTK object that any thread may hold: the last holder's release is
// carried to the UI thread, the only one that may let go of such objects.
template <class T>
std::shared_ptr<T> ui_held(T* object) {
  if (object) g_object_ref(object);
  return std::shared_ptr<T>(object, [](T* p) {
    if (p) run_on_ui([p] { g_object_unref(p); });
  });
}

}  // namespace tavren::shell
