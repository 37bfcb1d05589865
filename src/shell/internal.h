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
#include "shell/thread_safety.h"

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

// UI thread only: how a window gets its page back after the web process died or the hosted
// application could not be reached.
struct Recovery {
  bool error_pending = false;     // the error page was asked for and has not committed yet
  bool error_showing = false;     // the committed document is the error page
  bool scripts_withheld = false;  // the document-start scripts are out of the content manager
  bool auto_retry = false;        // the error page retries by itself (not after repeated crashes)
  std::string failing_uri;        // the address the error page stands for
  std::deque<gint64> crashes;     // monotonic times of recent abnormal web-process ends
  guint retry_source = 0;
  gulong network_handler = 0;
};

// A top-level document's note that it is about to ask for something needing permission.
enum class AskFor { Media, Devices, Clipboard };
struct AskNote {
  AskFor what;
  bool main_frame;
  bool gesture;
  std::string origin;  // the document's, read by the web-process extension
  std::chrono::steady_clock::time_point at;
};

struct WindowCore {
  std::string label;
  std::weak_ptr<AppCore> app;
  // Null once the window is destroyed.
  GtkWidget* window TAVREN_GUARDED_BY(ui_thread) = nullptr;
  WebKitWebView* view TAVREN_GUARDED_BY(ui_thread) = nullptr;
  std::function<void(Window&, const std::string&, PageLoad)> on_page_load;
  std::function<bool(const url::Url&)> on_navigation;
  // Where the context menu's "Open Link in Browser" goes.
  std::function<void(const url::Url&)> on_open_in_browser;
  std::vector<Subscription> subscriptions TAVREN_GUARDED_BY(ui_thread);
  GdkEvent* last_button_event TAVREN_GUARDED_BY(ui_thread) = nullptr;  // for start_dragging
  std::atomic<bool> closed{false};
  std::weak_ptr<WindowCore> self;
  // The navigation decision's memory of the main frame.
  // The main frame has a load started and not yet committed.
  bool main_provisional TAVREN_GUARDED_BY(ui_thread) = false;
  // The last top-level URL the hook allowed, without fragment.
  std::string approved TAVREN_GUARDED_BY(ui_thread);
  std::deque<FrameNote> notes TAVREN_GUARDED_BY(ui_thread);  // bounded
  // The last user input went to another origin.
  bool foreign_input TAVREN_GUARDED_BY(ui_thread) = false;
  // The document-start scripts, in order, kept to give them back after the error page; and the
  // configured start page, where recovery goes when the page was elsewhere.
  std::vector<std::string> scripts TAVREN_GUARDED_BY(ui_thread);
  std::string home TAVREN_GUARDED_BY(ui_thread);
  Recovery recovery TAVREN_GUARDED_BY(ui_thread);
  // Announced requests not yet matched with the engine's permission request (bounded).
  std::deque<AskNote> asks TAVREN_GUARDED_BY(ui_thread);
};

struct Listener {
  std::string event;
  std::shared_ptr<EventHandler> handler;
};

struct Permissions;

struct AppCore {
  config::ShellConfig config;
  std::vector<std::string> args;

  mutable Mutex mu;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states TAVREN_GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows TAVREN_GUARDED_BY(mu);
  std::map<uint64_t, Listener> listeners TAVREN_GUARDED_BY(mu);

  std::vector<std::unique_ptr<Facility>> facilities;
  Dispatcher dispatcher;
  SetupHook setup;
  FatalHandler fatal = nullptr;        // null: the shell's own
  SaveDialog save_dialog;              // empty: the desktop's own
  PermissionPrompt permission_prompt;  // empty: the native one
  // Answers kept for this run, and the requests waiting for the prompt; UI thread only.
  std::shared_ptr<Permissions> permissions;
  RunEventCallback run_callback;
  // The one web context every webview shares; UI thread only.
  GObjectPtr<WebKitWebContext> web_context;

  bool composite = true;  // webviews use GPU compositing (Acceleration resolved at build)
  std::atomic<uint64_t> next_id{1};
  GThreadPool* pool = nullptr;
  GThreadPool* blocking_pool = nullptr;
  std::atomic<std::size_t> command_tasks{0};  // taken by try_spawn and not yet finished

  // The first exit request wins; a restart mark, once set, stays.
  std::atomic<bool> exit_requested{false};
  std::atomic<int> exit_code{0};
  std::atomic<bool> restart{false};
  bool exiting = false;  // UI thread only
  // UI thread only: spell checking has started (it starts once).
  bool spelling_started = false;
};

// Starts the async runtime's thread pools.
void start_runtime(AppCore& app);

// The command channel: wires a new webview to the application's access check and dispatcher.
void attach_channel(const std::shared_ptr<AppCore>& app, const std::shared_ptr<WindowCore>& win)
    TAVREN_REQUIRES(ui_thread);
// Drops a window's page subscriptions (a new document has none of the old callbacks).
void clear_subscriptions(WindowCore& win) TAVREN_REQUIRES(ui_thread);

// The web context over the application's website data folders (data_folders), or over memory when
// they cannot be used; says so on standard error in that case. Main thread.
// With `sandboxed`, web processes run in WebKit's sandbox, with the web-process extension's folder
// mounted into it.
GObjectPtr<WebKitWebContext> make_web_context(const std::string& identifier, WebMemory memory,
                                              bool sandboxed);
// At exit: lets go of the web context and waits, boundedly, until WebKit's helper processes have
// written what they hold and ended. Main thread, after the windows are destroyed.
void release_web_context(AppCore& app);

// The navigation policy (policy.cpp): decides each navigation of the window's webview, top-level
// ones through the window's navigation hook. UI thread.
void attach_navigation_policy(WindowCore& win) TAVREN_REQUIRES(ui_thread);

// Which frame navigates, as the web process announced it (frames.cpp).
enum class Navigator { Top, SubFrame, Unknown };
void attach_frame_notes(WindowCore& win) TAVREN_REQUIRES(ui_thread);
// Records a load the shell itself starts in the main frame.
void note_own_load(WindowCore& win, const std::string& uri) TAVREN_REQUIRES(ui_thread);
// Takes the note that announced a navigation to `uri`; the main frame's wins over a sub-frame's.
Navigator take_navigator(WindowCore& win, const std::string& uri) TAVREN_REQUIRES(ui_thread);
// Why a top-level load of the hosted application failed, in the words the error page uses.
enum class LoadFailure { Offline, NotFound, Refused, TimedOut, Tls, Unreachable, Crashed };
// The failure a load-failed error stands for; nullopt when it is no failure to show (a load
// replaced by another, a navigation the policy refused, a download).
std::optional<LoadFailure> classify_load_failure(const GError* error);
// The built-in error page for `product`, self-contained (no network, no bootstrap scripts).
std::string error_page(std::string_view product, LoadFailure failure);

// Recovery (recovery.cpp), all on the UI thread.
// Connects the crash and load-failure handling to a new window's webview.
void attach_recovery(const std::shared_ptr<WindowCore>& win) TAVREN_REQUIRES(ui_thread);
// Stops its retry timer and network watch (the window is being destroyed).
void detach_recovery(WindowCore& win) TAVREN_REQUIRES(ui_thread);
// A top-level navigation is about to proceed: the scripts the error page went without come back.
void before_top_level_load(WindowCore& win) TAVREN_REQUIRES(ui_thread);
// The main frame committed a document; true when it is the error page.
bool error_page_committed(WindowCore& win) TAVREN_REQUIRES(ui_thread);
// True while the error page stands in the window (or is being loaded): the page-load hook does
// not hear of it, and the command channel refuses every call.
bool error_page_active(const WindowCore& win) TAVREN_REQUIRES(ui_thread);
bool error_page_shown(const WindowCore& win) TAVREN_REQUIRES(ui_thread);
// A reload asked for by the error page itself is a retry of the address it stands for; true
// when it was handled so (the decision is then ignored).
bool retry_from_error_page(WindowCore& win, WebKitNavigationAction* action)
    TAVREN_REQUIRES(ui_thread);
// Adds the document-start scripts to a content manager, in order, for top-level frames only.
void install_scripts(WebKitUserContentManager* content, const std::vector<std::string>& scripts);
// Tells the window's page-load hook, if any, of `event` on the current address.
void report_page_load(WindowCore& win, PageLoad event) TAVREN_REQUIRES(ui_thread);

// Page downloads: asked about in the save dialog, refused for documents the rules do not admit.
void attach_downloads(const std::shared_ptr<AppCore>& app) TAVREN_REQUIRES(ui_thread);
// Whether a download may go on: the window is one the access rules name, and the document that
// started it (its Referer; for a blob: URL without one, the blob's origin) matches the remote
// pattern.
bool download_admitted(const config::AccessRules& rules, std::string_view window_label,
                       std::string_view referer, std::string_view request_uri);

// The argument text of a call as the extension sent it: JSON ("null" when the page gave none).
Result<Json> parse_args(std::string_view text);

// Whether web content runs in WebKit's sandbox (bubblewrap: its own mount, PID, network and, when
// unprivileged, user namespaces, the system's libraries and little else of the file system, D-Bus
// through a filtering proxy). `value` is the switch's environment value: "off" turns it off.
bool sandbox_wanted_by(const char* value);

// A trial run of the bubblewrap WebKit's sandbox starts with (sandbox.cpp): started early, read
// when the web context is made, so that it runs beside GTK's own start-up. Main thread.
class SandboxTrial {
 public:
  static SandboxTrial start();
  SandboxTrial() = default;
  SandboxTrial(SandboxTrial&& other) noexcept;
  SandboxTrial& operator=(SandboxTrial&&) = delete;
  ~SandboxTrial();
  // Waits for the trial (boundedly); nullopt when the sandbox can start, else why not, one line.
  std::optional<std::string> refusal();

 private:
  GPid pid_ = 0;
  int stderr_fd_ = -1;
  std::optional<std::string> refusal_;
};

// Where the web-process extension lives, found from the executable's location; the error names
// the folders searched.
Result<std::string> web_extension_directory();

bool on_ui_thread();

// The context menu (context_menu.cpp). Whether a stock item of WebKit's menu stays in ours.
bool keeps_menu_action(WebKitContextMenuAction action);
struct MenuEntry {
  WebKitContextMenuAction action;
  bool separator;
};
// Which of a menu's entries stay, in order: the kept actions, and a separator only between two
// kept groups.
std::vector<bool> kept_menu_entries(std::span<const MenuEntry> entries);
// Trims a new window's context menus to an application's and adds "Open Link in Browser".
void attach_context_menu(WindowCore& win) TAVREN_REQUIRES(ui_thread);

// Spell checking (spelling.cpp). The dictionaries the locale asks for, best first, as WebKit names
// them ("de_DE"): from the first set of LANGUAGE (a colon list), LC_ALL, LC_MESSAGES and LANG;
// "en_US" when that names none.
std::vector<std::string> spelling_languages(
    const std::function<std::optional<std::string>(const char*)>& env);
// Turns spell checking on for the locale's languages that have a dictionary, else English.
void enable_spell_checking(WebKitWebContext* context);
// A dictionary costs about 7 MiB in this process and holds the UI thread for 50 to 80 ms (hundreds
// on a busy machine) while it loads, so spell checking starts when the user first clicks or types
// in an editable field of any document, not at start-up; only the first call does anything. UI
// thread.
void start_spell_checking(AppCore& app) TAVREN_REQUIRES(ui_thread);

// Permissions (permissions.cpp). Answers per origin and capability: true allows.
using KeptAnswers = std::map<std::pair<std::string, Capability>, bool>;
// Reads the remembered answers' file format (see permissions_file); lines it does not know are
// skipped.
KeptAnswers parse_kept_answers(std::string_view text);
std::string write_kept_answers(const KeptAnswers& answers);
// Who is asking, as the UI process knows it when the engine's request arrives.
struct Asker {
  bool announced = false;   // a note of the request's kind was waiting
  bool main_frame = false;  // the note came from a top-level document
  bool gesture = false;     // ... that had transient user activation
  std::string origin;       // ... of this origin
  std::string page_url;     // the webview's current address
  bool error_page = false;  // the error page stands in the window
};
// Whether `asker` may be asked at all: an announced top-level document shown in the window, of
// the hosted origin, in a secure context (https, or http on loopback), not the error page, and
// after a user gesture where `needs_gesture`.
bool may_ask(const url::Origin& hosted, const Asker& asker, bool needs_gesture);
enum class Verdict { Deny, Ask, Allow };
// From the kept answers of the asking origin: allowed when every capability asked for is, denied
// when any is denied, else a question.
Verdict kept_verdict(std::span<const Capability> asked,
                     const std::function<std::optional<bool>(Capability)>& kept);
// The sentence the prompt shows: "<product> (<origin>) asks to use your microphone."
std::string question_text(std::string_view product, std::string_view origin,
                          std::span<const Capability> asked);
// Turns media streams and WebRTC on in the view and answers its permission requests.
void attach_permissions(const std::shared_ptr<AppCore>& app, const std::shared_ptr<WindowCore>& win)
    TAVREN_REQUIRES(ui_thread);

// Hands the local files of a drag from another program to the web-process extension (drops.cpp).
void attach_drops(WindowCore& win) TAVREN_REQUIRES(ui_thread);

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
