#include "notifications/delivery.h"

#include <gio/gio.h>
#include <unistd.h>

#include <array>
#include <utility>

namespace tavren::notifications {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// A service that never answers must not hold a pool thread for long; the reply is discarded anyway.
constexpr int kReplyTimeoutMs = 5000;
constexpr const char* kFallbackName = "tavren-desktop";

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};

shell::GObjectPtr<GDBusConnection> open_session_bus() {
  shell::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!address) return nullptr;
  // A private connection rather than the process-wide singleton: it is ours to keep, and the
  // bus closing under us cannot end the process.
  return shell::adopt(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr));
}

// D-Bus strings are valid UTF-8 without NUL; anything else cannot be sent.
bool dbus_string(const std::string& text) {
  return text.find('\0') == std::string::npos &&
         g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

}  // namespace

NotifyClient::NotifyClient(std::string app_name) : app_name_(std::move(app_name)) {}

shell::GObjectPtr<GDBusConnection> NotifyClient::connection() {
  shell::MutexLock lock(mutex_);
  if (kept_ && g_dbus_connection_is_closed(kept_.get())) kept_.reset();
  // When the bus cannot be reached now, the next delivery tries again.
  if (!kept_) kept_ = open_session_bus();
  return shell::ref(kept_.get());
}

void NotifyClient::deliver(const DesktopNotification& notification) {
  if (!dbus_string(notification.title) || !dbus_string(notification.body) ||
      !dbus_string(app_name_))
    return;
  auto bus = connection();
  if (!bus) return;
  GVariant* params = g_variant_new("(susss@as@a{sv}i)", app_name_.c_str(), 0u, app_name_.c_str(),
                                   notification.title.c_str(), notification.body.c_str(),
                                   g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0),
                                   g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), -1);
  // The reply (the new notification's id) and any error are of no use to anyone.
  std::unique_ptr<GVariant, VariantUnref> reply(
      g_dbus_connection_call_sync(bus.get(), kService, kPath, kInterface, "Notify", params, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, kReplyTimeoutMs, nullptr, nullptr));
}

std::string executable_name() {
  const std::string path = shell::executable_path();
  std::string name = path.substr(path.find_last_of('/') + 1);
  return name.empty() ? kFallbackName : name;
}

NotificationFacility::NotificationFacility() = default;

NotificationFacility::NotificationFacility(Spawner spawner, std::string app_name)
    : spawner_(std::move(spawner)), client_(std::make_shared<NotifyClient>(std::move(app_name))) {}

shell::Result<void> NotificationFacility::initialize(shell::Application& app) {
  if (!spawner_) {
    // Weak: the application owns its facilities.
    std::weak_ptr<shell::AppCore> weak = app.core();
    spawner_ = [weak](std::function<void()> task) {
      if (auto core = weak.lock()) shell::Application(core).spawn_blocking(std::move(task));
    };
  }
  if (!client_) client_ = std::make_shared<NotifyClient>(executable_name());
  return {};
}

shell::Result<void> NotificationFacility::show(DesktopNotification notification) {
  if (!spawner_ || !client_) return std::unexpected("notification facility not initialised");
  if (queued_->fetch_add(1) >= kMaxQueued) {
    --*queued_;
    return std::unexpected("too many notifications waiting for the desktop");
  }
  // Counted down when the task is done with, run or not (a pool that is gone drops it).
  struct Slot {
    std::shared_ptr<std::atomic<size_t>> queued;
    ~Slot() { --*queued; }
  };
  auto slot = std::make_shared<Slot>(queued_);
  spawner_([client = client_, notification = std::move(notification), slot] {
    client->deliver(notification);
  });
  return {};
}

}  // namespace tavren::notifications
