/*
 * Runs a recording org.freedesktop.Notifications service on its own thread and GLib main context.
 * The constructor starts serve(), which connects to the given bus, adds a message filter that
 * records each incoming Notify call, registers the object, requests the name, and then publishes
 * started_, ready_ and loop_ under the mutex before running the loop. Replies to Notify are
 * deferred by timers on that same context, so a delay leaves calls unanswered without holding up
 * recording. The destructor quits the loop under the mutex and joins the thread, while calls() and
 * wait_calls() read the shared record list under the same mutex and condition variable.
 */
#include "recording_service.h"

#include <gio/gio.h>

#include <atomic>

#include <nlohmann/json.hpp>

namespace tavren::testing {
namespace {

// Introspection data for the registered object: Notify with eight in arguments and a uint reply,
// and GetCapabilities. Only interfaces[0] of this node is used.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  </interface>
</node>)";

// The GLib header getters return null for absent fields, and building a std::string from null is
// undefined, so those become empty strings.
const char* or_empty(const char* s) { return s ? s : ""; }

// Sees every message as it arrives, before any introspection check, so a call with a wrong
// signature is recorded too.
GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  // Anything that is not an incoming Notify method call passes through unrecorded. Returning the
  // message unchanged lets normal dispatch continue.
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_member(message), "Notify") != 0)
    return message;
  NotifyCall call;
  call.at = std::chrono::steady_clock::now();
  call.sender = or_empty(g_dbus_message_get_sender(message));
  call.destination = or_empty(g_dbus_message_get_destination(message));
  call.path = or_empty(g_dbus_message_get_path(message));
  call.interface = or_empty(g_dbus_message_get_interface(message));
  call.member = or_empty(g_dbus_message_get_member(message));
  // Wrapped in parentheses so it compares with the body's tuple type, e.g. "susssasa{sv}i" becomes
  // "(susssasa{sv}i)".
  call.signature = "(" + std::string(or_empty(g_dbus_message_get_signature(message))) + ")";
  GVariant* body = g_dbus_message_get_body(message);
  // Values are read only when the body has exactly this type. Otherwise the call is still recorded
  // with its headers and signature, but with empty or zero values.
  if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(susssasa{sv}i)"))) {
    const char *app_name, *app_icon, *summary, *text;
    GVariant *actions, *hints;
    // The & forms borrow strings from the body, so they are copied into std::string below. The @
    // forms return new references to the array and dictionary, released after use.
    g_variant_get(body, "(&su&s&s&s@as@a{sv}i)", &app_name, &call.replaces_id, &app_icon, &summary,
                  &text, &actions, &hints, &call.expire_timeout);
    call.app_name = app_name;
    call.app_icon = app_icon;
    call.summary = summary;
    call.body = text;
    gsize n = 0;
    const gchar** strv = g_variant_get_strv(actions, &n);
    for (gsize i = 0; i < n; ++i) call.actions.push_back(strv[i]);
    g_free(strv);
    // Printing with type annotations gives "@a{sv} {}" for an empty dictionary, which is the text
    // the delivery tests compare against.
    gchar* printed = g_variant_print(hints, TRUE);
    call.hints = printed;
    g_free(printed);
    g_variant_unref(actions);
    g_variant_unref(hints);
  }
  // The filter runs on the GDBus worker thread, not the service's loop, which is why record()
  // takes the mutex.
  static_cast<RecordingService*>(data)->record(std::move(call));
  return message;
}

// Carries one invocation until its timer fires. The timer callback owns it and deletes it after
// replying.
struct Delayed {
  GDBusMethodInvocation* invocation;
  uint32_t id;
};

// Runs on serve's main context for calls to the registered object. GetCapabilities is answered at
// once. Any other method, which the introspection limits to Notify, gets a fresh id after the
// configured delay.
void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  auto* delay = static_cast<std::chrono::milliseconds*>(data);
  if (g_strcmp0(method, "GetCapabilities") == 0) {
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    return;
  }
  // Static, so ids keep rising across all services in the process. It is atomic because several
  // services may run at once.
  static std::atomic<uint32_t> next_id{1};
  auto* pending = new Delayed{invocation, next_id++};
  // A zero delay still goes through a timer, so every Notify reply is sent from the main loop and
  // never from inside this handler.
  GSource* timer = g_timeout_source_new(static_cast<guint>(delay->count()));
  g_source_set_callback(
      timer,
      [](gpointer p) -> gboolean {
        auto* d = static_cast<Delayed*>(p);
        g_dbus_method_invocation_return_value(d->invocation, g_variant_new("(u)", d->id));
        delete d;
        return G_SOURCE_REMOVE;
      },
      pending, nullptr);
  // Attached to the thread-default context pushed by serve, the one this handler runs in. The
  // unref drops only the local reference, because the attached context holds its own.
  g_source_attach(timer, g_main_context_get_thread_default());
  g_source_unref(timer);
}

}  // namespace

// Blocks until serve publishes started_, for at most ten seconds. If that time passes, ready()
// stays false.
RecordingService::RecordingService(std::string address, std::chrono::milliseconds reply_delay)
    : delay_(reply_delay) {
  thread_ = std::thread([this, address = std::move(address)] { serve(address); });
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(10), [this] { return started_; });
}

// Quits the loop under the mutex, because serve sets and clears loop_ on its own thread. The join
// then waits until serve has closed and freed the connection.
RecordingService::~RecordingService() {
  {
    std::lock_guard lock(mutex_);
    if (loop_) g_main_loop_quit(loop_);
  }
  if (thread_.joinable()) thread_.join();
}

void RecordingService::serve(std::string address) {
  GMainContext* context = g_main_context_new();
  // Pushing the new context as thread default ties the connection's callbacks and the reply timers
  // to this thread's loop.
  g_main_context_push_thread_default(context);
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  // The message-bus flag makes the connection register with the bus and get a unique name, which
  // is what calls record as their sender.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  bool owned = false;
  // A copy on serve's stack whose address is on_method's user data. It stays valid while serve
  // runs the loop.
  auto delay = delay_;
  if (bus) {
    g_dbus_connection_add_filter(bus, filter, this, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                      &vtable, &delay, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // Synchronous, with a five-second timeout. A null reply, from an error or a timeout, leaves
    // `owned` false.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* no queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) {
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      owned = result == 1;  // primary owner
      g_variant_unref(reply);
    }
  }
  {
    std::lock_guard lock(mutex_);
    started_ = true;
    ready_ = owned;
    loop_ = loop;
  }
  changed_.notify_all();
  // When the name was not owned, the loop is skipped and cleanup runs at once.
  if (owned) g_main_loop_run(loop);
  {
    std::lock_guard lock(mutex_);
    // Cleared so the destructor does not quit a loop that is about to be freed.
    loop_ = nullptr;
  }
  if (bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_main_loop_unref(loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

void RecordingService::record(NotifyCall call) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  changed_.notify_all();
}

// Returns a copy, so callers can read it while the service keeps recording.
std::vector<NotifyCall> RecordingService::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// The predicate is rechecked on each notify from record(). The result is false if the timeout
// passes with fewer than n calls.
bool RecordingService::wait_calls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

// One JSON object per call, ending in a newline. The timestamp `at` is left out.
std::string to_json_line(const NotifyCall& call) {
  nlohmann::json j = {
      {"sender", call.sender},     {"destination", call.destination},
      {"path", call.path},         {"interface", call.interface},
      {"member", call.member},     {"signature", call.signature},
      {"app_name", call.app_name}, {"replaces_id", call.replaces_id},
      {"app_icon", call.app_icon}, {"summary", call.summary},
      {"body", call.body},         {"actions", call.actions},
      {"hints", call.hints},       {"expire_timeout", call.expire_timeout},
  };
  // Compact output. The replace handler substitutes invalid UTF-8 in recorded strings instead of
  // throwing while dumping.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace tavren::testing
