// Delivery to the desktop notification service over a private session bus, with a recording
// service in place of the desktop's; and the synchronous commands as the dispatcher runs them.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "notifications/delivery.h"
#include "notifications/notifications.h"
#include "recording_service.h"
#include "shell/internal.h"

namespace tavren::notifications {
namespace {

using namespace std::chrono_literals;
using testing::NotifyCall;
using testing::RecordingService;

// Organization identifier named by the scopes these tests set and carried by the notices they
// show.
const std::string kOrg = "6f1c2a4e-9b3d-4c5e-8f70-1a2b3c4d5e6f";
const std::string kBody = "Open Tavren to see the update.";

// Takes the object by value and returns the modified copy, so one valid notice can be varied per
// case without changing the original.
Json with(Json object, const std::string& key, const std::string& value) {
  object[key] = value;
  return object;
}

// Runs blocking tasks on threads of its own, joined at the end of the test.
struct Pool {
  // Guards `threads`, so the spawner can be called from more than one thread.
  std::mutex mutex;
  std::vector<std::thread> threads;
  // Each task starts on a new thread at once. The lambda captures `this`, so the Pool must outlive
  // every facility it is handed to, which holds for facilities created inside a test body.
  NotificationFacility::Spawner spawner() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mutex);
      threads.emplace_back(std::move(task));
    };
  }
  // Joining here makes the test wait for every delivery still blocked on a slow service, so no
  // task outlives the test that started it.
  ~Pool() {
    for (auto& t : threads) t.join();
  }
};

class Delivery : public ::testing::Test {
 protected:
  // One private bus serves the whole suite. Each test starts its own RecordingService on it, and
  // that service's destructor joins its thread before the next test claims the name.
  static void SetUpTestSuite() {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);  // also points DBUS_SESSION_BUS_ADDRESS at it
  }
  static void TearDownTestSuite() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  // Copied into a std::string, so a caller can keep the address while changing the environment, as
  // NoServiceOrNoBusIsSilent does.
  static std::string address() { return g_test_dbus_get_bus_address(bus_); }

  // An application handle holding only the facility, as start-up registers it.
  shell::Application app_with(std::unique_ptr<NotificationFacility> facility) {
    auto core = std::make_shared<shell::AppCore>();
    // The facility is moved into the core, so the returned handle owns it.
    core->facilities.push_back(std::move(facility));
    return shell::Application(core);
  }

  // Checks every field of one recorded Notify call: the freedesktop destination, path and
  // interface, the eight-argument signature, the executable name as both app name and icon, no
  // replaced id, no actions, an empty hint dictionary and an expire timeout of -1. Only the
  // summary varies between calls.
  static void expect_notify(const NotifyCall& call, const std::string& summary) {
    EXPECT_EQ(call.destination, "org.freedesktop.Notifications");
    EXPECT_EQ(call.path, "/org/freedesktop/Notifications");
    EXPECT_EQ(call.interface, "org.freedesktop.Notifications");
    EXPECT_EQ(call.member, "Notify");
    EXPECT_EQ(call.signature, "(susssasa{sv}i)");
    EXPECT_EQ(call.app_name, executable_name());
    EXPECT_EQ(call.replaces_id, 0u);
    EXPECT_EQ(call.app_icon, executable_name());
    EXPECT_EQ(call.summary, summary);
    EXPECT_EQ(call.body, kBody);
    EXPECT_TRUE(call.actions.empty());
    EXPECT_EQ(call.hints, "@a{sv} {}");
    EXPECT_EQ(call.expire_timeout, -1);
  }

  // Created in SetUpTestSuite and freed in TearDownTestSuite; shared by every test in the suite.
  static GTestDBus* bus_;
  Pool pool_;
};
GTestDBus* Delivery::bus_ = nullptr;

// The expected name is the test binary's own file name, so renaming the build target changes this
// expectation.
TEST(ExecutableName, IsTheFileNameOfThisProgram) {
  EXPECT_EQ(executable_name(), "tavren_notification_delivery_tests");
}

// The empty and non-ASCII summaries check that the client passes the summary through unchanged.
// wait_calls bounds the wait, so a missing call fails after five seconds instead of hanging.
TEST_F(Delivery, NotifyCarriesExactlyTheEightValues) {
  RecordingService service(address());
  ASSERT_TRUE(service.ready());
  NotifyClient client(executable_name());
  client.deliver({"New reply in #general", kBody});
  client.deliver({"", kBody});
  client.deliver({"Ünïcödé ✓", kBody});
  ASSERT_TRUE(service.wait_calls(3, 5s));
  auto calls = service.calls();
  expect_notify(calls[0], "New reply in #general");
  expect_notify(calls[1], "");
  expect_notify(calls[2], "Ünïcödé ✓");
  // One connection, opened by the first delivery and kept.
  EXPECT_EQ(calls[0].sender, calls[1].sender);
  EXPECT_EQ(calls[1].sender, calls[2].sender);
}

// D-Bus strings must be valid UTF-8 without NUL, so only the third delivery is expected to reach
// the service. The first two must be dropped by the client rather than break the connection.
TEST_F(Delivery, TextsDBusCannotCarryAreDropped) {
  RecordingService service(address());
  ASSERT_TRUE(service.ready());
  NotifyClient client("app");
  client.deliver({std::string("a\0b", 3), kBody});
  client.deliver({"\xff\xfe", kBody});
  client.deliver({"after", kBody});
  ASSERT_TRUE(service.wait_calls(1, 5s));
  // wait_calls returns as soon as one call is recorded, so this pause gives any extra call time to
  // be recorded before the count is checked.
  std::this_thread::sleep_for(100ms);
  auto calls = service.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "after");
}

// No RecordingService runs yet, so nobody owns the notification name. The two-second bound checks
// that delivery does not wait for a call timeout.
TEST_F(Delivery, NoServiceOrNoBusIsSilent) {
  NotifyClient client("app");
  auto started = std::chrono::steady_clock::now();
  client.deliver({"nobody listens", kBody});  // the bus answers at once: no such name
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  const std::string saved = address();
  // New connections now go to a socket path that does not exist, so `offline` cannot connect. The
  // saved address is restored right after, before the service below connects.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavren-bus", 1);
  NotifyClient offline("app");
  offline.deliver({"no bus", kBody});
  setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);

  // A client that could not connect tries again on the next delivery.
  RecordingService service(address());
  ASSERT_TRUE(service.ready());
  // The same client reaches the restored bus, so a failed connection attempt is not kept.
  offline.deliver({"bus is back", kBody});
  ASSERT_TRUE(service.wait_calls(1, 5s));
  EXPECT_EQ(service.calls()[0].summary, "bus is back");
}

// The service answers each call only after 500 ms, yet every show must return within 100 ms, so
// the delivery has to run on a pool thread and not in the caller.
TEST_F(Delivery, ShowHandsOverWithoutWaitingForTheService) {
  RecordingService slow(address(), 500ms);
  ASSERT_TRUE(slow.ready());
  NotificationFacility facility(pool_.spawner(), "app");
  for (int i = 0; i < 3; ++i) {
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(facility.show({"slow " + std::to_string(i), kBody}).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
  }
  // All three still arrive, and the Pool destructor joins their threads when the test ends.
  ASSERT_TRUE(slow.wait_calls(3, 5s));
}

// A service that hangs: deliveries pile up in the pool. Beyond the limit the hand-over is refused
// (the command answers "Could not display the notification"); each delivery that finishes, or is
// dropped unrun, frees its place.
TEST_F(Delivery, WaitingDeliveriesAreBounded) {
  // Keeps tasks instead of running them, so the number of waiting deliveries is under the test's
  // control.
  std::vector<std::function<void()>> held;
  NotificationFacility facility(
      [&](std::function<void()> task) { held.push_back(std::move(task)); }, "app");
  for (size_t i = 0; i < NotificationFacility::kMaxQueued; ++i)
    ASSERT_TRUE(facility.show({"n", kBody}).has_value()) << i;
  // The refusal comes before the spawner is called, as the size of `held` on the next line shows.
  EXPECT_FALSE(facility.show({"one too many", kBody}).has_value());
  EXPECT_EQ(held.size(), NotificationFacility::kMaxQueued);

  held.front()();  // no service on the bus: answered at once
  held.erase(held.begin());
  // Exactly one place was freed, so the next show is refused again.
  EXPECT_TRUE(facility.show({"room for one", kBody}).has_value());
  EXPECT_FALSE(facility.show({"full again", kBody}).has_value());

  // Destroying the tasks without running them must release their places too, so the full limit is
  // available again.
  held.clear();  // a pool that drops its tasks frees their places too
  for (size_t i = 0; i < NotificationFacility::kMaxQueued; ++i)
    ASSERT_TRUE(facility.show({"n", kBody}).has_value()) << i;
  // Drops the tasks while `facility` is still alive. Since `held` is declared first, it would
  // otherwise be destroyed after the facility.
  held.clear();
}

TEST_F(Delivery, FacilityRefusesBeforeInitialisationAndGrantsPermission) {
  // A default-constructed facility has no spawner, so show refuses, while both permission queries
  // answer "granted".
  NotificationFacility facility;
  EXPECT_FALSE(facility.show({"t", kBody}).has_value());
  EXPECT_EQ(facility.permission_state(), "granted");
  EXPECT_EQ(facility.request_permission(), "granted");
}

TEST_F(Delivery, CommandsDisplayThroughTheFacility) {
  RecordingService service(address());
  ASSERT_TRUE(service.ready());
  auto app = app_with(std::make_unique<NotificationFacility>(pool_.spawner(), executable_name()));
  // Both sound settings produce a delivery, so two calls are awaited.
  ASSERT_TRUE(notification_test(app, true));
  ASSERT_TRUE(notification_test(app, false));
  ASSERT_TRUE(service.wait_calls(2, 5s));

  // Sets a scope ending in kOrg, so the notices below are admitted.
  ASSERT_TRUE(notification_configure(app, "org:" + kOrg, false));
  Notice notice{.id = "123e4567-e89b-12d3-a456-426614174000",
                .organizationId = kOrg,
                .title = "Reply",
                .topicKey = "t",
                .sound = true};
  ASSERT_TRUE(notification_show(app, notice));
  notice.sound = false;
  ASSERT_TRUE(notification_show(app, notice));  // same id again: a second notification
  notice.title = "";
  // An empty title is still shown, with an empty summary.
  ASSERT_TRUE(notification_show(app, notice));
  ASSERT_TRUE(service.wait_calls(5, 5s));
  auto calls = service.calls();
  // Deliveries are independent and may arrive in any order; compare as a multiset.
  std::multiset<std::string> summaries;
  for (const auto& c : calls) {
    // The summary is compared through the multiset below, so each call is passed its own summary
    // and only the fixed fields are checked here.
    expect_notify(c, c.summary);
    summaries.insert(c.summary);
  }
  // The test notification's title comes from test_notice, and each show uses the notice's title as
  // its summary.
  EXPECT_EQ(summaries, (std::multiset<std::string>{"Your Tavren notifications are working",
                                                   "Your Tavren notifications are working", "Reply",
                                                   "Reply", ""}));
  ASSERT_TRUE(notification_configure(app, "", true));
}

// Without the facility, both a direct display and the test command answer kCouldNotDisplay.
TEST_F(Delivery, DisplayWithoutTheFacilityFails) {
  auto core = std::make_shared<shell::AppCore>();
  shell::Application bare(core);
  EXPECT_EQ(display(bare, test_notice(false)).error(), kCouldNotDisplay);
  EXPECT_EQ(notification_test(bare, false).error(), kCouldNotDisplay);
}

// The synchronous commands as the dispatcher hands them over: decoded, run and settled at once.
TEST_F(Delivery, DispatchSettlesSynchronousCommands) {
  RecordingService service(address());
  ASSERT_TRUE(service.ready());
  auto app = app_with(std::make_unique<NotificationFacility>(pool_.spawner(), "app"));
  // This overload sets the scope that dispatch uses. The ":" form admits kOrg, and the scope is
  // reset to empty at the end.
  ASSERT_TRUE(set_scope(":" + kOrg));
  Json notice = {{"id", "123e4567-e89b-12d3-a456-426614174000"},
                 {"organizationId", kOrg},
                 {"title", "T"},
                 {"topicKey", "k"},
                 {"sound", false}};
  struct Case {
    std::string command;
    Json args;
    bool ok;
    std::string json;
  };
  // Decoding errors of the notice argument share this prefix. The expected texts include
  // surrounding quotes because the reply carries a JSON string.
  const std::string show_prefix = "\"invalid args `notice` for command `notification_show`: ";
  // Covers both accepted shapes of a notice, a missing argument, a missing field, an id that is
  // not UUID text, an organization outside the scope and a mistyped test flag. It also checks that
  // pending always answers an empty array, even with extra keys.
  const Case cases[] = {
      {"notification_show", {{"notice", notice}}, true, "null"},
      {"notification_show",
       {{"notice", Json::array({"123e4567-e89b-12d3-a456-426614174000", kOrg, "A", "k", true})}},
       true,
       "null"},
      {"notification_show", Json(nullptr), false,
       show_prefix + "command notification_show missing required key notice\""},
      {"notification_show",
       {{"notice", {{"id", "x"}}}},
       false,
       show_prefix + "missing field `organizationId`\""},
      {"notification_show",
       {{"notice", with(notice, "id", "x")}},
       false,
       "\"Invalid notification\""},
      {"notification_show",
       {{"notice", with(notice, "organizationId", "00000000-0000-0000-0000-000000000000")}},
       false,
       "\"Notifications are disabled for this scope\""},
      {"notification_test", {{"sound", true}}, true, "null"},
      {"notification_test",
       {{"sound", "yes"}},
       false,
       "\"invalid args `sound` for command `notification_test`: invalid type: string \\\"yes\\\", "
       "expected a boolean\""},
      {"notification_pending", Json(nullptr), true, "[]"},
      {"notification_pending", {{"extra", 1}}, true, "[]"},
  };
  for (const Case& c : cases) {
    // Empty until the reply runs. Checking it right after dispatch proves the command settled
    // synchronously.
    std::optional<std::pair<bool, std::string>> answer;
    shell::CommandCall call{.command = c.command,
                            .args = c.args,
                            .window_label = "main",
                            .page_url = "http://127.0.0.1:47310/",
                            .page_origin = "http://127.0.0.1:47310",
                            .reply = shell::Reply::to([&](bool ok, std::string json) {
                              answer.emplace(ok, std::move(json));
                            })};
    // These commands take a window, and the cases pass a default-constructed one.
    shell::Window no_window;
    ASSERT_TRUE(dispatch(app, no_window, call)) << c.command;
    ASSERT_TRUE(answer.has_value()) << c.command << " settles before dispatch returns";
    EXPECT_EQ(answer->first, c.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(answer->second, c.json) << c.command << " " << c.args.dump();
  }
  // A command outside this module, so dispatch returns false and does not handle it.
  shell::CommandCall other{.command = "desktop_update_check",
                           .args = Json(nullptr),
                           .window_label = "main",
                           .page_url = "",
                           .page_origin = "null",
                           .reply = shell::Reply::to([](bool, std::string) {})};
  shell::Window no_window;
  EXPECT_FALSE(dispatch(app, no_window, other));
  // Only the two successful notification_show cases and the successful notification_test deliver.
  ASSERT_TRUE(service.wait_calls(3, 5s));  // two shows and one test
  ASSERT_TRUE(set_scope(""));
}

}  // namespace
}  // namespace tavren::notifications
