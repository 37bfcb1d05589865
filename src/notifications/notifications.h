// Notifications for the hosted page: the process-wide notification state and its scope rule, the
// five notification commands, the script of the page's notifications object, and the notification
// facility, which carries desktop notifications to the freedesktop notification service on the
// session bus and answers the notification permission state.
//
// Threads: the state operations may be called from any thread; they take the state lock only for
// their own reads and writes and never while a notification is being displayed. The synchronous
// commands run on the UI thread and never wait for the desktop; the asynchronous ones run as
// runtime tasks. Errors are values carrying the fixed texts below. The facility's show() may be
// called from any thread and returns at once; the Notify call runs on the runtime's blocking pool
// over one session-bus connection that is opened by the first delivery and kept. Delivery failures
// (no bus, no service, an error reply, text D-Bus cannot carry) are dropped.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/decode.h"
#include "shell/guarded.h"
#include "shell/shell.h"

namespace tavren::notifications {

using shell::Application;
using shell::Guarded;
using shell::Json;
using shell::Result;

inline constexpr std::string_view kStateUnavailable = "Notification state unavailable";
inline constexpr std::string_view kInvalidNotification = "Invalid notification";
inline constexpr std::string_view kDisabledForScope = "Notifications are disabled for this scope";
inline constexpr std::string_view kCouldNotDisplay = "Could not display the notification";
inline constexpr std::string_view kInvalidScope = "Invalid notification scope";
// The body of every desktop notification the page asks for.
inline constexpr std::string_view kNoticeBody = "Open Tavren to see the update.";

// One notification request from the page; the field names are its JSON keys.
struct Notice {
  std::string id;
  std::string organizationId;
  std::string title;
  std::string topicKey;
  bool sound = false;
};

// The notification settings of the running shell; nothing of it is stored on disk.
struct NativeState {
  std::string scope;     // at most 100 bytes, no NUL; only its ending is read
  bool enabled = false;  // true exactly when scope is non-empty
};

// The result of notification_configure.
struct Configuration {
  std::string installationId;  // always empty
};

// The notification state of the process, the one the commands use.
extern Guarded<NativeState> process_state;

// State operations. Each has a form over a given state (for tests) and one over process_state.
Result<void> set_scope(Guarded<NativeState>& state, std::string_view scope);
Result<void> set_scope(std::string_view scope);
// The scope rule: enabled and the scope ends with ":" + organization_id, byte for byte.
Result<bool> admits(Guarded<NativeState>& state, std::string_view organization_id);
Result<bool> admits(std::string_view organization_id);
// Nothing in the shell queues a notification for the page, so the list is always empty; the
// state is still consulted so that an unusable state answers as it does for the other commands.
Result<std::vector<Json>> take_pending(Guarded<NativeState>& state);
Result<std::vector<Json>> take_pending();

// Checks applied by the commands before anything else.
bool is_uuid_text(std::string_view text);  // 36 bytes, dashes at 8, 13, 18, 23, hex elsewhere
bool is_valid_notice(const Notice& notice);
bool is_valid_scope(std::string_view scope);

// Builds the desktop notification for `notice` and hands it to the notification facility; returns
// without waiting for the desktop. Does not touch process_state.
Result<void> display(const Application& app, Notice notice);

// The command flows over a given state and display function (the commands below bind process_state
// and display). show never holds the state lock while `display_fn` runs.
using DisplayFn = std::function<Result<void>(Notice)>;
Result<void> show_notice(Guarded<NativeState>& state, Notice notice, const DisplayFn& display_fn);
Result<Configuration> configure_scope(Guarded<NativeState>& state, std::string_view scope);
Notice test_notice(bool sound);

// The five commands on their decoded arguments.
Result<void> notification_show(const Application& app, Notice notice);
Result<void> notification_test(const Application& app, bool sound);
Result<std::vector<Json>> notification_pending();
Result<Configuration> notification_configure(const Application& app, std::string scope, bool push);
Result<std::string> notification_permission(const Application& app, bool request);

// Command entry points for the dispatcher: each decodes its page arguments and settles
// call.reply. The synchronous three settle before returning; notification_configure and
// notification_permission take the call into a runtime task and return at once.
void run_notification_show(Application& app, shell::Window& window, shell::CommandCall& call);
void run_notification_test(Application& app, shell::Window& window, shell::CommandCall& call);
void run_notification_pending(Application& app, shell::Window& window, shell::CommandCall& call);
void run_notification_configure(Application& app, shell::Window& window, shell::CommandCall& call);
void run_notification_permission(Application& app, shell::Window& window, shell::CommandCall& call);
// The command table of the five names above, and the dispatch through it: false (the call
// untouched) for any other name.
std::span<const shell::Command> commands();
bool dispatch(Application& app, shell::Window& window, shell::CommandCall& call);

// The script of window.__TAVREN_NOTIFICATIONS__ for pages whose origin equals `origin`.
std::string bridge(std::string_view origin);

// ---- The notification facility ------------------------------------------------------------------

struct DesktopNotification {
  std::string title;  // the summary
  std::string body;
};

class NotifyClient;

// Registered with the shell; display() hands it each notification the page asks for.
class NotificationFacility : public shell::Facility {
 public:
  // Runs a blocking task; the application's blocking pool unless given.
  using Spawner = std::function<void(std::function<void()>)>;

  NotificationFacility();
  NotificationFacility(Spawner spawner, std::string app_name);

  shell::Result<void> initialize(shell::Application& app) override;

  // Schedules the delivery and returns without waiting for the desktop. Refused before the
  // facility has been initialised (no pool to run on), and while kMaxQueued deliveries are still
  // waiting or running: a page that shows in a loop while the service hangs must not grow the
  // queue without bound.
  shell::Result<void> show(DesktopNotification notification);
  static constexpr size_t kMaxQueued = 64;

  // Desktop notifications need no user consent on this system.
  std::string permission_state() const { return "granted"; }
  std::string request_permission() { return permission_state(); }

 private:
  Spawner spawner_;
  std::shared_ptr<NotifyClient> client_;
  std::shared_ptr<std::atomic<size_t>> queued_ = std::make_shared<std::atomic<size_t>>(0);
};

}  // namespace tavren::notifications

// Notice decodes from an object with its five keys or from an array of five values in that order.
template <>
struct tavren::shell::RecordFields<tavren::notifications::Notice> {
  using Notice = tavren::notifications::Notice;
  static constexpr std::string_view name = "Notice";
  static constexpr auto fields =
      std::make_tuple(field("id", &Notice::id), field("organizationId", &Notice::organizationId),
                      field("title", &Notice::title), field("topicKey", &Notice::topicKey),
                      field("sound", &Notice::sound));
};
