// Which downloads may go on, and how the channel reads a call's argument text.
#include <gtest/gtest.h>

#include "shell/internal.h"

namespace tavren::shell {
namespace {

// Every case calls this afresh. The rules allow only the window labelled "main" for the one named
// command, and the remote origin is the hosted page's scheme, host and port. The path is dropped,
// which is why a referrer anywhere on the site counts as the hosted page.
config::AccessRules rules() {
  config::AccessRules r;
  r.rules = {{"notification_show", {"main"}}};
  r.remote_origin = url::Url::parse("https://app.example/")->origin();
  return r;
}

// The cases expect admission to follow the referrer's origin, not the request's. A hosted page may
// fetch from a CDN, but another origin may not fetch even a hosted file. Only when there is no
// referrer does a blob: request's embedded origin decide.
TEST(DownloadAdmitted, ByTheStartingDocument) {
  struct Case {
    const char* label;
    const char* referer;
    const char* request;
    bool admitted;
    const char* why;
  } cases[] = {
      {"main", "https://app.example/threads/4?x#y", "https://cdn.example/a.pdf", true,
       "the hosted page, any path"},
      {"main", "https://app.example/", "https://app.example/a.pdf", true, "origin-only referrer"},
      {"main", "https://evil.example/", "https://app.example/a.pdf", false,
       "a frame of another origin, even for a hosted file"},
      {"main", "http://app.example/", "https://app.example/a.pdf", false, "scheme differs"},
      {"main", "https://app.example:444/", "https://app.example/a.pdf", false, "port differs"},
      {"main", "", "https://app.example/a.pdf", false, "no referrer: nobody to admit"},
      {"main", "", "blob:https://app.example/6a1c", true, "a blob carries its creator's origin"},
      {"main", "", "blob:https://evil.example/6a1c", false, "another origin's blob"},
      {"main", "", "data:text/plain,x", false, "data: has an opaque origin"},
      {"main", "blob:https://app.example/6a1c", "https://app.example/a", false,
       "a blob: document is not the hosted page"},
      {"other", "https://app.example/", "https://app.example/a.pdf", false,
       "a window the rules do not name"},
      {"main", "not a url", "https://app.example/a.pdf", false, "unparsable referrer"},
  };
  // Each case prints its `why` text on failure, so the failing row can be found without an index.
  for (const Case& c : cases)
    EXPECT_EQ(download_admitted(rules(), c.label, c.referer, c.request), c.admitted) << c.why;
}

// Only real JSON is accepted: "null" is the JSON null, while empty text, JavaScript's "undefined",
// single quotes and trailing commas are all refused. Every refusal gives the same message,
// whatever the fault was.
TEST(ParseArgs, JsonOrRefusedAsSuch) {
  EXPECT_EQ(*parse_args("null"), Json(nullptr));
  EXPECT_EQ(*parse_args(R"({"a":[1]})"), Json::parse(R"({"a":[1]})"));
  for (const char* text : {"", "{", "undefined", "{'a':1}", "[1,]"}) {
    auto parsed = parse_args(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), "arguments must be JSON") << text;
  }
}

}  // namespace
}  // namespace tavren::shell
