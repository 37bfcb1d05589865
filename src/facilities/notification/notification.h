// The notification facility: carries desktop notifications to the freedesktop notification
// service on the session bus and answers the notification permission state.
//
// Threads: show() may be called from any thread and returns at once; the Notify call runs on the
// runtime's blocking pool over one session-bus connection that is opened by the first delivery and
// kept. Delivery failures (no bus, no service, an error reply, text D-Bus cannot carry) are
// dropped.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "shell/gobject.h"
#include "shell/shell.h"

typedef struct _GDBusConnection GDBusConnection;

namespace tavren::facilities {

struct DesktopNotification {
  std::string title;  // the summary
  std::string body;
};

// Sends Notify calls. One instance keeps one connection; any thread may deliver.
class NotifyClient {
 public:
  explicit NotifyClient(std::string app_name);
  NotifyClient(const NotifyClient&) = delete;
  NotifyClient& operator=(const NotifyClient&) = delete;

  // Blocking: sends one Notify call and waits (bounded) for its reply, which is discarded.
  void deliver(const DesktopNotification& notification);

 private:
  // The kept connection, opened on first use; null when there is no bus to reach.
  shell::GObjectPtr<GDBusConnection> connection();

  const std::string app_name_;
  std::mutex mutex_;
  shell::GObjectPtr<GDBusConnection> kept_;
};

// The file name of the running executable, or a fixed name when it cannot be found.
std::string executable_name();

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

}  // namespace tavren::facilities
