// The D-Bus side of the single-instance guard, on GDBus. The owner's connection dispatches on a
// main context of its own, iterated by a dedicated thread, so forwarded launches never wait for
// the UI thread to be idle.
#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "facilities/single_instance/guard.h"
#include "shell/gobject.h"
#include "url/url.h"

namespace tavren::facilities {
namespace {

// Introspection for the one exported interface: ExecuteCallback takes the argument array and the
// working directory and returns nothing, which is why the forwarding call below expects the reply
// type "()".
constexpr const char* kIntrospection =
    "<node>"
    "  <interface name='org.SingleInstance.DBus'>"
    "    <method name='ExecuteCallback'>"
    "      <arg name='argv' type='as' direction='in'/>"
    "      <arg name='cwd' type='s' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

// RequestName flag and replies of the message bus.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kExists = 3;
constexpr guint32 kAlreadyOwner = 4;

// Parsed on the first call and kept for the whole process; the static local makes the parse happen
// once even when threads race.
GDBusInterfaceInfo* interface_info() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node->interfaces[0];
}

// Remote errors carry the remote error name inside their message; it is stripped from a copy,
// since `e` is const, and put back in front, giving text such as
// "org.freedesktop.DBus.Error.ServiceUnknown: ...".
std::string error_text(const GError* e) {
  if (!e) return "unknown error";
  if (g_dbus_error_is_remote_error(e)) {
    shell::GCharPtr name(g_dbus_error_get_remote_error(e));
    GError* copy = g_error_copy(e);
    g_dbus_error_strip_remote_error(copy);
    std::string text = std::string(name.get()) + ": " + copy->message;
    g_error_free(copy);
    return text;
  }
  return e->message;
}

// Starts at PATH_MAX and doubles the buffer while getcwd reports ERANGE; any other failure yields
// an empty string, which is then forwarded as the working directory.
std::string current_dir() {
  std::string buf(PATH_MAX, '\0');
  while (!getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
  // Trims the buffer to the terminator getcwd wrote.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return url::utf8_lossy(buf);
}

// Builds the "(ass)" body of ExecuteCallback; every argument is made valid UTF-8 first, since
// D-Bus strings must be, and the floating variant is consumed by the call it is passed to.
GVariant* forward_arguments(const std::vector<std::string>& argv) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
  for (const std::string& a : argv) g_variant_builder_add(&args, "s", url::utf8_lossy(a).c_str());
  return g_variant_new("(ass)", &args, current_dir().c_str());
}

// Opens a private connection rather than the process's shared bus connection, so closing it
// touches nothing else; the message-bus flag makes it register with the bus before returning.
shell::GObjectPtr<GDBusConnection> connect(const char* address, GError** error) {
  return shell::adopt(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error));
}

// Makes `context` the thread default for the registration below and undoes it on every path.
struct ContextScope {
  GMainContext* context;
  explicit ContextScope(GMainContext* c) : context(c) { g_main_context_push_thread_default(c); }
  ~ContextScope() { g_main_context_pop_thread_default(context); }
};

}  // namespace

// State shared by the guard, the registration's user data and the dispatch thread; each holds a
// shared_ptr, so it stays alive after release() until all of them let go.
struct InstanceGuard::Serving {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  shell::GObjectPtr<GDBusConnection> connection;
  guint registration = 0;
  // Set by serve() on the main thread; once true, handle_with() no longer touches the handler.
  bool started = false;
  std::string bus_name;
  ForwardHandler handler;

  ~Serving() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer user_data) {
    // user_data is the heap copy of the shared_ptr given at registration.
    auto& self = **static_cast<std::shared_ptr<Serving>*>(user_data);
    if (g_strcmp0(method, "ExecuteCallback") != 0) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "No such method");
      return;
    }
    GVariantIter* items = nullptr;
    const char* cwd = nullptr;
    // The array comes back as a new iterator, freed below; cwd and each item are borrowed from
    // params and copied into std::string.
    g_variant_get(params, "(as&s)", &items, &cwd);
    // The later launch gets its answer whatever happens here; nothing unwinds into GDBus, and
    // what the shell could not do is dropped.
    try {
      std::vector<std::string> argv;
      const char* item = nullptr;
      while (g_variant_iter_next(items, "&s", &item)) argv.emplace_back(item);
      if (self.handler) self.handler(std::move(argv), cwd);
    } catch (...) {
    }
    g_variant_iter_free(items);
    // The reply goes out only after the handler has returned, so the forwarding launch stays
    // blocked in its call until then.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
};

InstanceGuard::InstanceGuard(std::string identifier, ForwardHandler handler)
    : identifier_(std::move(identifier)), handler_(std::move(handler)) {}

InstanceGuard::~InstanceGuard() { release(); }

std::expected<InstanceGuard::Outcome, std::string> InstanceGuard::claim(
    const std::vector<std::string>& argv) {
  // For identifier "com.example.app-x" the name is "com.example.app-x.SingleInstance" and the path
  // "/com/example/app_x/SingleInstance".
  const std::string bus_name = instance_bus_name(identifier_);
  const std::string path = instance_object_path(bus_name);

  GError* raw = nullptr;
  shell::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  // An address GIO cannot use is treated like a missing one; raw holds the error of whichever step
  // failed.
  if (address && !g_dbus_is_supported_address(address.get(), &raw)) address.reset();
  if (!address) {
    shell::GErrorPtr e(raw);
    warning_ = "single-instance: invalid D-Bus session address, launching normally: " +
               error_text(e.get());
    return Outcome::Unguarded;
  }
  auto unavailable = [&](GError* e) {
    shell::GErrorPtr owned(e);
    warning_ =
        "single-instance: D-Bus session bus unavailable, launching normally: " + error_text(e);
    return Outcome::Unguarded;
  };

  // Created first so its private main context exists before the connection and registration attach
  // to it.
  auto serving = std::make_shared<Serving>();
  serving->bus_name = bus_name;
  serving->handler = handler_;
  guint32 reply = 0;
  {
    // Pushing the context makes the connection and the registration dispatch on it, so calls are
    // answered by whatever thread runs serving->loop; the scope pops it on every early return too.
    ContextScope scope(serving->context);
    serving->connection = connect(address.get(), &raw);
    if (!serving->connection) return unavailable(raw);
    GDBusInterfaceVTable vtable{&Serving::on_call, nullptr, nullptr, {}};
    // Exported before the name is requested, so a later launch never finds the name without
    // the object behind it.
    serving->registration = g_dbus_connection_register_object(
        serving->connection.get(), path.c_str(), interface_info(), &vtable,
        new std::shared_ptr<Serving>(serving),
        [](gpointer p) { delete static_cast<std::shared_ptr<Serving>*>(p); }, &raw);
    if (serving->registration == 0) return unavailable(raw);
    // With kDoNotQueue a taken name answers kExists at once instead of queueing this connection
    // behind the owner.
    GVariant* result = g_dbus_connection_call_sync(
        serving->connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", bus_name.c_str(), kDoNotQueue),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw);
    // The object is withdrawn so a failed claim leaves nothing exported.
    if (!result) {
      g_dbus_connection_unregister_object(serving->connection.get(), serving->registration);
      return unavailable(raw);
    }
    g_variant_get(result, "(u)", &reply);
    g_variant_unref(result);
  }

  // Both replies mean this connection now holds the name; the guard keeps the serving state until
  // release().
  if (reply == kPrimaryOwner || reply == kAlreadyOwner) {
    serving_ = serving;
    return Outcome::First;
  }

  // Losing the name: the object and connection go away, and the serving state is freed once the
  // registration lets go of its copy.
  g_dbus_connection_unregister_object(serving->connection.get(), serving->registration);
  g_dbus_connection_close_sync(serving->connection.get(), nullptr, nullptr);
  // Any reply other than kExists leaves no owner to forward to, so the launch runs unguarded.
  if (reply != kExists) {
    warning_ =
        "single-instance: D-Bus session bus unavailable, launching normally: the bus "
        "refused the name " +
        bus_name + " (reply " + std::to_string(reply) + ")";
    return Outcome::Unguarded;
  }

  // A later launch: hand the command line to the owner on a fresh connection.
  auto connection = connect(address.get(), &raw);
  if (!connection) {
    shell::GErrorPtr e(raw);
    return std::unexpected(error_text(e.get()));
  }
  // Timeout -1 means the GDBus default; before the owner's serve() the call waits, since nothing
  // iterates the owner's context yet.
  GVariant* result = g_dbus_connection_call_sync(connection.get(), bus_name.c_str(), path.c_str(),
                                                 kInstanceInterface.data(), "ExecuteCallback",
                                                 forward_arguments(argv), G_VARIANT_TYPE("()"),
                                                 G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw);
  if (!result) {
    shell::GErrorPtr e(raw);
    return std::unexpected("failed to forward arguments to the running instance: " +
                           error_text(e.get()));
  }
  g_variant_unref(result);
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  return Outcome::Forwarded;
}

void InstanceGuard::handle_with(ForwardHandler handler) {
  handler_ = std::move(handler);
  // The dispatch thread has not started, so nobody reads the handler yet.
  if (serving_ && !serving_->started) serving_->handler = handler_;
}

void InstanceGuard::serve() {
  // Runs once and only for the First outcome; the detached thread keeps its own shared_ptr, so the
  // state outlives release().
  if (!serving_ || serving_->started) return;
  serving_->started = true;
  std::thread([serving = serving_] { g_main_loop_run(serving->loop); }).detach();
}

void InstanceGuard::release() {
  // Moving serving_ out makes a second call return at once.
  auto serving = std::move(serving_);
  if (!serving) return;
  GDBusConnection* connection = serving->connection.get();
  // The ReleaseName reply and any error are ignored; the connection is closed regardless.
  GVariant* result = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ReleaseName", g_variant_new("(s)", serving->bus_name.c_str()), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (result) g_variant_unref(result);
  g_dbus_connection_unregister_object(connection, serving->registration);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  // Not joined: a handler may be waiting for the UI thread, which is the thread releasing.
  g_main_loop_quit(serving->loop);
}

}  // namespace tavren::facilities
