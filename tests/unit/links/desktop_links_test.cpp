#include "links/links.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavren::links {
namespace {

// Text that does not parse is recorded as a test failure.
url::Url parse(const std::string& text) {
  auto u = url::Url::parse(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

// The target's href text, or nullopt when the link is refused.
std::optional<std::string> target_of(const std::string& link, const std::string& hosted) {
  auto target = desktop_link_target(parse(link), parse(hosted));
  if (!target) return std::nullopt;
  return target->href();
}

constexpr const char* kHosted = "https://app.example.com/";

TEST(DesktopLinkTarget, Table) {
  struct Case {
    const char* link;
    const char* hosted;
    std::optional<std::string> target;
    const char* why;
  } cases[] = {
      {"tavren-agent://open/threads/42", kHosted,
       "https://app.example.com/?desktop-open#path=%2Fthreads%2F42", "the common case"},
      {"tavren-agent://open/", kHosted, "https://app.example.com/?desktop-open#path=%2F",
       "the root path alone"},
      {"tavren-agent://open/threads/42?tab=files#m7", kHosted,
       "https://app.example.com/?desktop-open#path=%2Fthreads%2F42%3Ftab%3Dfiles%23m7",
       "query and fragment are part of the in-app path"},
      {"tavren-agent://open/a b", kHosted, "https://app.example.com/?desktop-open#path=%2Fa%2520b",
       "the parser made the space %20, the form encoder encodes the % again"},
      {"tavren-agent://open/a+b=c&d", kHosted,
       "https://app.example.com/?desktop-open#path=%2Fa%2Bb%3Dc%26d", "+ = & are encoded"},
      {"tavren-agent://open/x*-._~", kHosted,
       "https://app.example.com/?desktop-open#path=%2Fx*-._%7E", "*-._ stay, ~ does not"},
      {"tavren-agent://open/a/../b", kHosted, "https://app.example.com/?desktop-open#path=%2Fb",
       "dot segments are gone after parsing"},
      {"TAVREN-AGENT://open/x", kHosted, "https://app.example.com/?desktop-open#path=%2Fx",
       "the scheme is lower-cased by parsing"},
      {"tavren-agent://open/x", "https://app.example.com/deep/path?q=1#frag",
       "https://app.example.com/?desktop-open#path=%2Fx",
       "path, query and fragment of the hosted URL are replaced"},
      {"tavren-agent://open/x", "http://u:p@127.0.0.1:8080/",
       "http://u:p@127.0.0.1:8080/?desktop-open#path=%2Fx", "user information and port are kept"},
      {"tavren-agent://open", kHosted, std::nullopt, "no in-app path"},
      {"tavren-agent://open?x=1", kHosted, std::nullopt, "in-app path must begin with /"},
      {"tavren-agent://open#x", kHosted, std::nullopt, "in-app path must begin with /"},
      {"tavren-agent://opened/x", kHosted, std::nullopt, "another host"},
      {"tavren-agent://open:1/x", kHosted, std::nullopt, "a port"},
      {"tavren-agent://open//x", kHosted, std::nullopt, "an in-app path beginning with //"},
      {"tavren-agent://open/\\evil.example", kHosted, std::nullopt,
       "/\\ is read by browsers as // and names another host"},
      {"tavren-agent://open/\\\\x", kHosted, std::nullopt,
       "two backslashes: read as // all the same"},
      {"tavren-agent://open/a\\b", kHosted, "https://app.example.com/?desktop-open#path=%2Fa%5Cb",
       "a backslash later in the path is only text"},
      {"tavren-agent://open/%2Fevil.example", kHosted,
       "https://app.example.com/?desktop-open#path=%2F%252Fevil.example",
       "an encoded slash is not decoded before the check: the page receives it encoded"},
      {"tavren-agent://open/%5Cevil.example", kHosted,
       "https://app.example.com/?desktop-open#path=%2F%255Cevil.example",
       "an encoded backslash likewise"},
      {"tavren-agent://OPEN/x", kHosted, std::nullopt, "the host is compared as written"},
      {"tavren-agent://user@open/x", kHosted, std::nullopt, "user information before the host"},
      {"https://open/x", kHosted, std::nullopt, "another scheme"},
      {"tavren-agent:open/x", kHosted, std::nullopt, "no authority"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(target_of(c.link, c.hosted), c.target) << c.link << ": " << c.why;
}

TEST(StartUrl, FirstLinkWithTargetWins) {
  const url::Url hosted = parse(kHosted);
  EXPECT_EQ(start_url({}, hosted), std::nullopt);
  EXPECT_EQ(start_url({parse("https://other.example/"), parse("tavren-agent://opened/x")}, hosted),
            std::nullopt);
  auto chosen = start_url({parse("tavren-agent://open"), parse("tavren-agent://open/a"),
                           parse("tavren-agent://open/b")},
                          hosted);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->href(), "https://app.example.com/?desktop-open#path=%2Fa");
}

// The origin in the script drops credentials and the default port 443. The fragment is passed as a
// JSON string, or null when there is none. The parser has already turned the double quote into
// %22, so it cannot end the literal. The page must return exactly true.
TEST(DesktopLinkScript, ExactText) {
  struct Case {
    const char* target;
    const char* script;
  } cases[] = {
      {"https://app.example.com/?desktop-open#path=%2Fthreads%2F42%3Ftab%3Dfiles%23m7",
       R"(location.origin === "https://app.example.com" && window.__TAVREN_NAVIGATE__?.("path=%2Fthreads%2F42%3Ftab%3Dfiles%23m7") === true)"},
      {"http://u:p@127.0.0.1:47310/?desktop-open#path=%2F",
       R"(location.origin === "http://127.0.0.1:47310" && window.__TAVREN_NAVIGATE__?.("path=%2F") === true)"},
      {"https://app.example.com:443/?desktop-open",
       R"(location.origin === "https://app.example.com" && window.__TAVREN_NAVIGATE__?.(null) === true)"},
      {"https://app.example.com/#a\"b",
       R"(location.origin === "https://app.example.com" && window.__TAVREN_NAVIGATE__?.("a%22b") === true)"},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_link_script(parse(c.target)), c.script);
}

}  // namespace
}  // namespace tavren::links
