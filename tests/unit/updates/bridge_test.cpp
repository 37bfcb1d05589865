// The update object's script: its exact text, and its behaviour in JavaScriptCore (the engine of
// the real webview) against a recording stand-in for the channel's page side.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>

#include "updates/updates.h"

namespace tavren::updates {
namespace {

const std::string kOrigin = "https://app.tavren.example";

TEST(Bridge, TextForAnOrigin) {
  EXPECT_EQ(bridge(kOrigin),
            "\n"
            "if (window === window.top && window.location.origin === "
            "\"https://app.tavren.example\") {\n"
            "  const invoke = (cmd, args) => window.__TAVREN_IPC__.invoke(cmd, args);\n"
            "  window.__TAVREN_DESKTOP_UPDATE__ = {\n"
            "    check: () => invoke('desktop_update_check'),\n"
            "    install: (version) => invoke('desktop_update_install', { version }),\n"
            "  };\n"
            "}\n");
  // The origin is a JSON string literal: quotes, backslashes and line ends cannot end it early.
  EXPECT_NE(bridge("https://a\"b\\c\u2028").find(R"(=== "https://a\"b\\c)"), std::string::npos);
}

// A document whose channel records every call and answers with a promise of its own.
class Page {
 public:
  Page(const std::string& origin, bool top) : context_(jsc_context_new()) {
    eval(R"(
      globalThis.window = globalThis;
      window.calls = [];
      window.answer = Promise.resolve('answer');
      window.__TAVREN_IPC__ = {
        invoke(cmd, args) {
          calls.push(args === undefined ? [cmd] : [cmd, JSON.parse(JSON.stringify(args))]);
          return answer;
        },
      };
    )");
    eval("window.location = {origin: " + Json(origin).dump() + "};");
    eval(top ? "window.top = window; 0" : "window.top = {}; 0");
  }
  ~Page() { g_object_unref(context_); }

  // Evaluates `script` and answers its value as JSON text ("undefined" for undefined).
  std::string eval(const std::string& script) {
    JSCValue* value = jsc_context_evaluate(context_, script.c_str(), -1);
    JSCException* exception = jsc_context_get_exception(context_);
    std::string out;
    if (exception) {
      out = std::string("exception: ") + jsc_exception_get_message(exception);
      jsc_context_clear_exception(context_);
    } else if (jsc_value_is_undefined(value)) {
      out = "undefined";
    } else {
      char* json = jsc_value_to_json(value, 0);
      out = json ? json : "?";
      g_free(json);
    }
    g_object_unref(value);
    return out;
  }

 private:
  JSCContext* context_;
};

TEST(Bridge, ObjectOnlyInTopLevelDocumentsOfTheOrigin) {
  struct Case {
    std::string page_origin;
    bool top, present;
  };
  const Case cases[] = {
      {kOrigin, true, true},
      {kOrigin, false, false},  // a frame of the hosted origin itself
      {"https://evil.example", false, false},
      {"https://evil.example", true, false},
      {"http://app.tavren.example", true, false},
      {"https://app.tavren.example:8443", true, false},
      {"null", true, false},
  };
  for (const Case& c : cases) {
    Page page(c.page_origin, c.top);
    EXPECT_EQ(page.eval(bridge(kOrigin) + "'ran'"), "\"ran\"") << c.page_origin;
    EXPECT_EQ(page.eval("typeof window.__TAVREN_DESKTOP_UPDATE__"),
              c.present ? "\"object\"" : "\"undefined\"")
        << c.page_origin << (c.top ? "" : " (frame)");
  }
}

TEST(Bridge, MembersCallTheCommandsAndReturnTheirPromises) {
  Page page(kOrigin, true);
  page.eval(bridge(kOrigin));
  EXPECT_EQ(page.eval("Object.keys(window.__TAVREN_DESKTOP_UPDATE__)"), R"(["check","install"])");
  page.eval(R"(
    const u = window.__TAVREN_DESKTOP_UPDATE__;
    window.same = [u.check(), u.install('1.4.0'), u.install()].every((p) => p === answer);
  )");
  EXPECT_EQ(page.eval("same"), "true");
  // No argument object for check; without a version the key is absent and the channel refuses
  // the call by name.
  EXPECT_EQ(page.eval("calls"), R"([["desktop_update_check"],)"
                                R"(["desktop_update_install",{"version":"1.4.0"}],)"
                                R"(["desktop_update_install",{}]])");
}

}  // namespace
}  // namespace tavren::updates
