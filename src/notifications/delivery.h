// Delivery to the desktop's notification service, for the facility and its tests: the Notify
// client the facility keeps, and the application name it sends.
//
// Threads: deliver() blocks and may be called from any thread; the facility calls it on the
// runtime's blocking pool.
#pragma once

#include <string>

#include "notifications/notifications.h"
#include "shell/gobject.h"
#include "shell/thread_safety.h"

typedef struct _GDBusConnection GDBusConnection;

namespace tavren::notifications {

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
  shell::Mutex mutex_;
  shell::GObjectPtr<GDBusConnection> kept_ TAVREN_GUARDED_BY(mutex_);
};

// The file name of the running executable, or a fixed name when it cannot be found.
std::string executable_name();

}  // namespace tavren::notifications
