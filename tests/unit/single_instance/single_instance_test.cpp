/*
 * Tests InstanceGuard, which claims a per-application D-Bus name derived from an identifier. It
 * then either becomes the first instance, forwards its argv and working directory to the running
 * one, or runs unguarded when no session bus is usable. The OnPrivateBus fixture starts one
 * private bus per suite with GTestDBus and points DBUS_SESSION_BUS_ADDRESS at it before each test,
 * and Inbox records what a handler receives. A first instance calls claim and then serve, and a
 * forward made before serve waits for it. Other tests drive the exported object with the gdbus
 * tool and check release, introspection, and a name held by a connection that serves nothing.
 */
#include "facilities/single_instance/single_instance.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace tavren::facilities {
namespace {

// kName and kPath are what instance_bus_name and instance_object_path derive from kId, as the
// first row below confirms; the gdbus tests use them directly.
constexpr const char* kId = "com.usetavren.agent";
constexpr const char* kName = "com.usetavren.agent.SingleInstance";
constexpr const char* kPath = "/com/usetavren/agent/SingleInstance";

TEST(InstanceNames, Table) {
  struct Case {
    const char* identifier;
    const char* bus_name;
    const char* path;
  } cases[] = {
      {"com.usetavren.agent", kName, kPath},
      {"com.example.my-app", "com.example.my-app.SingleInstance",
       "/com/example/my_app/SingleInstance"},  // "-" only in the path becomes "_"
      {"a-b-c", "a-b-c.SingleInstance", "/a_b_c/SingleInstance"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(instance_bus_name(c.identifier), c.bus_name);
    // The path is derived from the bus name, not the identifier. Dots become slashes and a leading
    // slash is added, and - becomes _, so com.example.my-app.SingleInstance gives
    // /com/example/my_app/SingleInstance, which keeps only characters D-Bus allows in object
    // paths.
    EXPECT_EQ(instance_object_path(instance_bus_name(c.identifier)), c.path);
  }
  EXPECT_EQ(instance_object_path("/already.rooted"), "/already/rooted");  // no second "/"
}

// Records forwarded launches.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<std::string>, std::string>> calls;

  // The handler captures this, so the Inbox must outlive any guard given the handler. The lock
  // lets count run on the test thread while another thread appends.
  ForwardHandler handler() {
    return [this](std::vector<std::string> argv, std::string cwd) {
      std::lock_guard l(m);
      calls.emplace_back(std::move(argv), std::move(cwd));
      cv.notify_all();
    };
  }
  size_t count() {
    std::lock_guard l(m);
    return calls.size();
  }
};

// Gives an empty string when getcwd fails, for instance when the path is longer than the buffer.
std::string cwd_text() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? buf : "";
}

// Runs a program, returns (exit status, stdout).
std::pair<int, std::string> run(const std::vector<std::string>& argv) {
  // g_spawn_sync takes a char** argv ending in a null pointer, hence the const_cast and the final
  // nullptr.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* out = nullptr;
  int status = -1;
  GError* error = nullptr;
  // A spawn failure, such as gdbus missing from PATH, returns -1 with GLib's message; stderr is
  // not captured.
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                    nullptr, &status, &error)) {
    std::string text = error->message;
    g_error_free(error);
    return {-1, text};
  }
  std::string text = out ? out : "";
  g_free(out);
  // A normal exit with code zero maps to 0, and any other wait status is returned raw, so the
  // tests compare only against 0.
  return {g_spawn_check_wait_status(status, nullptr) ? 0 : status, text};
}

class OnPrivateBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The bus daemon is shared by every test in the suite, and the tests reach it through the
    // environment variable.
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);  // sets DBUS_SESSION_BUS_ADDRESS for us and our children
    address_ = g_test_dbus_get_bus_address(bus_);
  }
  static void TearDownTestSuite() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  // Reset before each test because other tests overwrite the same variable, and the UnusableBus
  // rows show that InstanceGuard picks its bus from it.
  void SetUp() override { g_setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), TRUE); }

  // Opens its own connection rather than using a guard's. It returns an empty string when
  // GetNameOwner fails, which the bus does when nobody owns kName.
  static std::string name_owner() {
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetNameOwner",
                                              g_variant_new("(s)", kName), G_VARIANT_TYPE("(s)"),
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    std::string owner;
    if (r) {
      const char* s = nullptr;
      g_variant_get(r, "(&s)", &s);
      owner = s;
      g_variant_unref(r);
    }
    g_object_unref(c);
    return owner;
  }

  static inline GTestDBus* bus_ = nullptr;
  static inline std::string address_;
};

TEST_F(OnPrivateBus, SecondLaunchForwardsArgvAndCwd) {
  Inbox first_inbox, second_inbox;
  InstanceGuard first(kId, first_inbox.handler());
  ASSERT_EQ(first.claim({"tavren-desktop"}), InstanceGuard::Outcome::First);
  // claim only takes the name; forwarded calls reach the handler once serve runs, as the next test
  // shows.
  first.serve();

  struct Case {
    std::vector<std::string> argv, forwarded;
  } cases[] = {
      {{"/usr/bin/tavren-desktop"}, {"/usr/bin/tavren-desktop"}},
      {{"tavren-desktop", "tavren-agent://open/x"}, {"tavren-desktop", "tavren-agent://open/x"}},
      {{"tavren-desktop", "tavren-agent://open/x", "--extra"},
       {"tavren-desktop", "tavren-agent://open/x", "--extra"}},
      {{"tavren-desktop",
        "tavren-agent://open/\xFF"
        "x"},
       {"tavren-desktop", "tavren-agent://open/\xEF\xBF\xBDx"}},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    // A fresh guard each row claims, finds the name taken and forwards. second_inbox staying empty
    // shows the forwarder's own handler is never called.
    InstanceGuard second(kId, second_inbox.handler());
    // The reply comes after the owner's handler returned, so the call is already recorded.
    ASSERT_EQ(second.claim(c.argv), InstanceGuard::Outcome::Forwarded);
    ASSERT_EQ(first_inbox.count(), ++expected);
    // The row with a byte that is not valid UTF-8 still forwards, with that byte arriving replaced
    // rather than failing the call.
    EXPECT_EQ(first_inbox.calls.back().first, c.forwarded);
    // The forwarded cwd is the caller's working directory, here the test process's own.
    EXPECT_EQ(first_inbox.calls.back().second, cwd_text());
  }
  EXPECT_EQ(second_inbox.count(), 0u);
}

TEST_F(OnPrivateBus, LaunchForwardedBeforeServingWaitsForIt) {
  Inbox inbox;
  InstanceGuard first(kId, inbox.handler());
  ASSERT_EQ(first.claim({"a"}), InstanceGuard::Outcome::First);
  std::optional<shell::Result<InstanceGuard::Outcome>> outcome;
  std::thread later([&] {
    InstanceGuard second(kId, {});
    // This claim runs on its own thread because it blocks until the first instance serves, so the
    // join below returns only after serve.
    outcome = second.claim({"b", "tavren-agent://open/early"});
  });
  // The 300 ms pause gives the forward time to reach the bus before serve; a count of zero shows
  // it is held, not dropped.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(inbox.count(), 0u);  // still starting up: not handled yet
  first.serve();
  later.join();
  // outcome wraps a Result, so both the optional and the Result must be true before the double
  // dereference.
  ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error() : "");
  EXPECT_EQ(**outcome, InstanceGuard::Outcome::Forwarded);
  ASSERT_EQ(inbox.count(), 1u);
  EXPECT_EQ(inbox.calls[0].first[1], "tavren-agent://open/early");
}

TEST_F(OnPrivateBus, NameIsReleasedForTheNextLaunch) {
  Inbox inbox;
  {
    InstanceGuard first(kId, inbox.handler());
    ASSERT_EQ(first.claim({"a"}), InstanceGuard::Outcome::First);
    first.serve();
    EXPECT_FALSE(name_owner().empty());
    // release gives up the name while first is still alive, so the name is freed before the
    // destructor runs.
    first.release();
    EXPECT_EQ(name_owner(), "");
  }
  InstanceGuard next(kId, inbox.handler());
  EXPECT_EQ(next.claim({"b"}), InstanceGuard::Outcome::First);
  EXPECT_EQ(inbox.count(), 0u);
}

TEST_F(OnPrivateBus, GdbusCallAsTheSecondInstance) {
  Inbox inbox;
  InstanceGuard first(kId, inbox.handler());
  ASSERT_EQ(first.claim({"a"}), InstanceGuard::Outcome::First);
  first.serve();
  // Calling through gdbus checks what another program sees on the wire: a string array and a
  // string in, and an empty reply out.
  auto [status, out] = run({"gdbus", "call", "--session", "--dest", kName, "--object-path", kPath,
                            "--method", "org.SingleInstance.DBus.ExecuteCallback",
                            "['prog', 'tavren-agent://open/threads/42']", "/some/dir"});
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "()\n");  // an empty method return
  ASSERT_EQ(inbox.count(), 1u);
  EXPECT_EQ(inbox.calls[0].first,
            (std::vector<std::string>{"prog", "tavren-agent://open/threads/42"}));
  EXPECT_EQ(inbox.calls[0].second, "/some/dir");

  // A call with the wrong body is refused by the bus library and reaches no handler.
  auto [bad, bad_out] = run({"gdbus", "call", "--session", "--dest", kName, "--object-path", kPath,
                             "--method", "org.SingleInstance.DBus.ExecuteCallback", "'x'"});
  EXPECT_NE(bad, 0);
  EXPECT_EQ(inbox.count(), 1u);
}

TEST_F(OnPrivateBus, IntrospectionListsExactlyTheInterface) {
  Inbox inbox;
  InstanceGuard first(kId, inbox.handler());
  ASSERT_EQ(first.claim({"a"}), InstanceGuard::Outcome::First);
  first.serve();
  auto [status, xml] =
      run({"gdbus", "introspect", "--session", "--dest", kName, "--object-path", kPath, "--xml"});
  ASSERT_EQ(status, 0) << xml;
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
  ASSERT_TRUE(node) << (error ? error->message : "");
  std::set<std::string> interfaces;
  // node->interfaces is a null-terminated array that may itself be null. The same holds for the
  // signals, properties, methods and argument arrays checked below.
  for (GDBusInterfaceInfo** i = node->interfaces; i && *i; ++i) interfaces.insert((*i)->name);
  EXPECT_EQ(interfaces, (std::set<std::string>{
                            "org.freedesktop.DBus.Introspectable", "org.freedesktop.DBus.Peer",
                            "org.freedesktop.DBus.Properties", "org.SingleInstance.DBus"}));
  GDBusInterfaceInfo* ours = g_dbus_node_info_lookup_interface(node, "org.SingleInstance.DBus");
  ASSERT_TRUE(ours);
  EXPECT_TRUE(!ours->signals || !ours->signals[0]);
  EXPECT_TRUE(!ours->properties || !ours->properties[0]);
  ASSERT_TRUE(ours->methods && ours->methods[0] && !ours->methods[1]);
  GDBusMethodInfo* m = ours->methods[0];
  EXPECT_STREQ(m->name, "ExecuteCallback");
  ASSERT_TRUE(m->in_args && m->in_args[0] && m->in_args[1] && !m->in_args[2]);
  EXPECT_STREQ(m->in_args[0]->name, "argv");
  EXPECT_STREQ(m->in_args[0]->signature, "as");
  EXPECT_STREQ(m->in_args[1]->name, "cwd");
  EXPECT_STREQ(m->in_args[1]->signature, "s");
  EXPECT_TRUE(!m->out_args || !m->out_args[0]);
  g_dbus_node_info_unref(node);
}

TEST_F(OnPrivateBus, OwnerWithoutTheObjectFailsTheLaunch) {
  // Someone holds the name but serves nothing: the later launch must fail, not start a shell.
  GDBusConnection* squatter = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_TRUE(squatter);
  GVariant* r = g_dbus_connection_call_sync(
      squatter, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", kName, 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_TRUE(r);
  g_variant_unref(r);

  Inbox inbox;
  InstanceGuard later(kId, inbox.handler());
  auto outcome = later.claim({"a"});
  ASSERT_FALSE(outcome);
  // The rest of the text comes from the bus, so only the fixed prefix and the D-Bus error
  // namespace are checked.
  EXPECT_TRUE(outcome.error().starts_with(
      "failed to forward arguments to the running instance: org.freedesktop.DBus.Error."))
      << outcome.error();
  g_dbus_connection_close_sync(squatter, nullptr, nullptr);
  g_object_unref(squatter);
}

// Neither a malformed address nor a missing socket path stops a launch. claim succeeds as
// Unguarded, and warning() holds a fixed prefix followed by the bus error.
TEST(UnusableBus, LaunchesUnguarded) {
  struct Case {
    const char* address;
    const char* warning;
  } cases[] = {
      {"not an address", "single-instance: invalid D-Bus session address, launching normally: "},
      {"unix:path=/nonexistent/tavren-bus",
       "single-instance: D-Bus session bus unavailable, launching normally: "},
  };
  for (const Case& c : cases) {
    // Nothing in this test restores the variable; OnPrivateBus::SetUp sets it again for the tests
    // that need the bus.
    g_setenv("DBUS_SESSION_BUS_ADDRESS", c.address, TRUE);
    Inbox inbox;
    InstanceGuard guard(kId, inbox.handler());
    auto outcome = guard.claim({"a"});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, InstanceGuard::Outcome::Unguarded);
    EXPECT_TRUE(guard.warning().starts_with(c.warning)) << guard.warning();
    EXPECT_GT(guard.warning().size(), std::string_view(c.warning).size());
  }
}

}  // namespace
}  // namespace tavren::facilities
