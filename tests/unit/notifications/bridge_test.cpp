// The notifications object's script, run in JavaScriptCore (the engine of the real webview)
// against a recording stand-in for the channel's page side.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>

#include "notifications/notifications.h"

namespace tavren::notifications {
namespace {

// The origin each bridge script is built for; pages on any other origin must not get the object.
const std::string kOrigin = "http://127.0.0.1:47310";

// A page of `page_origin` whose channel records every command call and callback registration.
constexpr const char* kPage = R"(
globalThis.window = globalThis;
window.calls = [];
window.callbacks = new Map();
window.__TAVREN_IPC__ = {
  invoke(cmd, args) {
    calls.push(args === undefined ? [cmd] : [cmd, JSON.parse(JSON.stringify(args))]);
    if (cmd === 'event_listen') return window.listenFails ? Promise.reject('no') : Promise.resolve(41);
    return Promise.resolve(null);
  },
  callback(fn) { const id = 1000 + callbacks.size; callbacks.set(id, fn); return id; },
  uncallback(id) { callbacks.delete(id); },
};
)";

// Each Page owns its own JavaScriptCore context. kPage first installs a recording channel: invoke
// logs the command and a JSON copy of its arguments, event_listen resolves to 41 (or rejects with
// 'no' when listenFails is set), and callback ids start at 1000.
class Page {
 public:
  explicit Page(const std::string& page_origin) : context_(jsc_context_new()) {
    eval(kPage);
    // The origin goes through Json(...).dump(), so quotes stay inside a string literal.
    eval("window.location = {origin: " + Json(page_origin).dump() + "};");
  }
  ~Page() { g_object_unref(context_); }

  // Evaluates `script` and answers its value as JSON text ("undefined" for undefined).
  std::string eval(const std::string& script) {
    // A length of -1 means the script is read up to its terminating null.
    JSCValue* value = jsc_context_evaluate(context_, script.c_str(), -1);
    JSCException* exception = jsc_context_get_exception(context_);
    std::string out;
    if (exception) {
      out = std::string("exception: ") + jsc_exception_get_message(exception);
      jsc_context_clear_exception(context_);
    } else if (jsc_value_is_undefined(value)) {
      out = "undefined";
    } else {
      // A null JSON result is shown as "?".
      char* json = jsc_value_to_json(value, 0);
      out = json ? json : "?";
      g_free(json);
    }
    // Released on every path, including after an exception.
    g_object_unref(value);
    return out;
  }

 private:
  JSCContext* context_;
};

TEST(Bridge, TextWrapsTheBodyInAnOriginGuard) {
  // The output starts with a line break and the origin check, and ends by closing the guarded
  // block.
  std::string text = bridge(kOrigin);
  EXPECT_TRUE(text.starts_with("\nif (window.location.origin === \"http://127.0.0.1:47310\") {"))
      << text;
  EXPECT_TRUE(text.ends_with("\n}\n")) << text;
  // The origin is a JSON string literal: quotes and backslashes cannot end it early.
  EXPECT_NE(bridge("http://a\"b\\c").find(R"(=== "http://a\"b\\c") {)"), std::string::npos);
}

TEST(Bridge, ObjectExistsOnlyOnItsOrigin) {
  struct Case {
    std::string page_origin;
    bool present;
  };
  const Case cases[] = {
      {kOrigin, true},
      {"http://127.0.0.1:47311", false},
      {"http://localhost:47310", false},
      {"https://127.0.0.1:47310", false},
      {"null", false},
  };
  for (const Case& c : cases) {
    Page page(c.page_origin);
    // The script runs without an exception on every origin; on the wrong origin the guard simply
    // skips the body.
    EXPECT_FALSE(page.eval(bridge(kOrigin)).starts_with("exception")) << c.page_origin;
    EXPECT_EQ(page.eval("typeof window.__TAVREN_NOTIFICATIONS__"),
              c.present ? "\"object\"" : "\"undefined\"")
        << c.page_origin;
  }
  // An origin with characters special to the script still yields a valid script.
  Page odd("http://a\"b");
  EXPECT_FALSE(odd.eval(bridge("http://a\"b")).starts_with("exception"));
  EXPECT_EQ(odd.eval("typeof window.__TAVREN_NOTIFICATIONS__"), "\"object\"");
}

TEST(Bridge, MembersSendTheirCommands) {
  Page page(kOrigin);
  page.eval(bridge(kOrigin));
  // The keys appear in the order the members are defined.
  EXPECT_EQ(page.eval("Object.keys(window.__TAVREN_NOTIFICATIONS__)"),
            R"(["permission","configure","test","show","pending","listen"])");
  page.eval(R"(
    const n = window.__TAVREN_NOTIFICATIONS__;
    window.results = [n.permission(), n.permission(true), n.configure('org:x', false),
                      n.configure('org:x'), n.test(true), n.test(), n.show({id: 'i'}),
                      n.show([1, 2]), n.pending()].map((p) => p instanceof Promise);
  )");
  // Every member returns a Promise.
  EXPECT_EQ(page.eval("results.every((r) => r)"), "true");
  // Missing parameters send no key at all, so the channel refuses the call by name.
  EXPECT_EQ(page.eval("calls"), R"([["notification_permission",{"request":false}],)"
                                R"(["notification_permission",{"request":true}],)"
                                R"(["notification_configure",{"scope":"org:x","push":false}],)"
                                R"(["notification_configure",{"scope":"org:x"}],)"
                                R"(["notification_test",{"sound":true}],)"
                                R"(["notification_test",{}],)"
                                R"(["notification_show",{"notice":{"id":"i"}}],)"
                                R"(["notification_show",{"notice":[1,2]}],)"
                                R"(["notification_pending"]])");
}

// listen registers the function through callback(), which yields id 1000, and sends event_listen
// with that id. It resolves to an unlisten function, which sends event_unlisten with the eventId
// 41 that the channel returned and removes the callback.
TEST(Bridge, ListenSubscribesAndUnsubscribes) {
  Page page(kOrigin);
  page.eval(bridge(kOrigin));
  page.eval(R"(
    window.got = [];
    window.__TAVREN_NOTIFICATIONS__.listen((p) => got.push(p)).then((u) => { window.unlisten = u; });
  )");
  EXPECT_EQ(page.eval("calls"),
            R"([["event_listen",{"event":"tavren-notification","target":"main","handler":1000}]])");
  EXPECT_EQ(page.eval("typeof unlisten"), "\"function\"");
  // The shell calls the registered callback with the payload alone.
  page.eval("callbacks.get(1000)({id: 7})");
  EXPECT_EQ(page.eval("got"), R"([{"id":7}])");
  EXPECT_EQ(page.eval("unlisten()"), "undefined");
  EXPECT_EQ(page.eval("calls[1]"),
            R"(["event_unlisten",{"event":"tavren-notification","eventId":41}])");
  EXPECT_EQ(page.eval("callbacks.size"), "0");
}

TEST(Bridge, ListenRejectsWithTheSubscriptionFailure) {
  Page page(kOrigin);
  page.eval(bridge(kOrigin));
  page.eval(R"(
    window.listenFails = true;
    window.__TAVREN_NOTIFICATIONS__.listen(() => {}).catch((e) => { window.failure = e; });
  )");
  // When event_listen rejects, listen rejects with the same reason and removes the callback it
  // registered.
  EXPECT_EQ(page.eval("failure"), "\"no\"");
  EXPECT_EQ(page.eval("callbacks.size"), "0");
}

}  // namespace
}  // namespace tavren::notifications
