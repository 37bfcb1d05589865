/*
 * Tests the webview's navigation policy. allows_internal_navigation lets a target load in place
 * when it shares the hosted origin, when it is exactly about:blank or about:srcdoc (a fragment
 * allowed), or when it is a blob: URL of that origin. NavigationHook returns the same decision and
 * passes a refused http or https link to its opener: a callback given at construction, or xdg-open
 * found on PATH when no callback is given. open_in_browser hands on any http or https link,
 * including ones on the hosted origin. The last two tests change PATH to observe the default
 * opener and restore it afterwards.
 */
#include "navigation/navigation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavren::navigation {
namespace {

// After recording a failure, the helper returns "invalid:" so the table loop can go on.
url::Url parse(const std::string& text) {
  auto parsed = url::Url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(*url::Url::parse("invalid:"));
}

// Built once, on first use.
const url::Url& hosted() {
  static const url::Url h = *url::Url::parse("https://app.tavren.test/");
  return h;
}

// proceeds is the expected return value of both the predicate and the hook.
struct Case {
  const char* url;
  bool proceeds;
  // What the opener must receive; nullptr: it must not be called.
  const char* opened;
};

// The hosted application is https://app.tavren.test/ (default port).
const Case kCases[] = {
    {"https://app.tavren.test/", true, nullptr},
    {"https://app.tavren.test/threads/42?x=1#top", true, nullptr},
    {"https://APP.tavren.test/a", true, nullptr},  // host lower-cased by the parser
    {"https://app.tavren.test:443/a", true, nullptr},
    {"https://user:pw@app.tavren.test/", true, nullptr},  // credentials are not part of the origin
    {"blob:https://app.tavren.test/6c1b0f6e-1a2b", true, nullptr},
    {"about:blank", true, nullptr},
    {"about:srcdoc", true, nullptr},
    {"about:blank#x", true, nullptr},
    {"about:srcdoc#", true, nullptr},

    {"https://app.tavren.test:8443/a?q=1#f", false, "https://app.tavren.test:8443/a?q=1#f"},
    {"http://app.tavren.test/", false, "http://app.tavren.test/"},
    {"https://sub.app.tavren.test/", false, "https://sub.app.tavren.test/"},
    {"https://auth.example.com/sso?client=a%20b&x=%2F#frag", false,
     "https://auth.example.com/sso?client=a%20b&x=%2F#frag"},
    {"HTTPS://Other.Example/Path?Q=1#F", false, "https://other.example/Path?Q=1#F"},
    {"https://auth.example.com/a b?c d", false, "https://auth.example.com/a%20b?c%20d"},
    {"http://127.0.0.1:47310/", false, "http://127.0.0.1:47310/"},

    {"about:blank?x", false, nullptr},
    {"about:blank?", false, nullptr},
    {"about:blank/", false, nullptr},
    {"about:Blank", false, nullptr},
    {"about:config", false, nullptr},
    {"about:srcdoc?", false, nullptr},
    {"blob:https://other.example/6c1b0f6e", false, nullptr},
    {"blob:null/6c1b0f6e", false, nullptr},
    {"mailto:someone@example.com", false, nullptr},
    {"tel:+15555550100", false, nullptr},
    {"file:///etc/passwd", false, nullptr},
    {"data:text/html,<p>hi</p>", false, nullptr},
    {"javascript:alert(1)", false, nullptr},
    {"tavren-agent://open/threads/42", false, nullptr},
    {"ftp://app.tavren.test/", false, nullptr},
    {"ws://app.tavren.test/", false, nullptr},
    {"wss://app.tavren.test/", false, nullptr},
};

// For each URL, the predicate and the hook agree. The opener is called exactly once, with the
// serialized href (scheme and host lower-cased, spaces escaped as %20), and only for refused http
// or https links; other refused schemes are dropped.
TEST(NavigationPolicy, DecisionsAndWhatTheOpenerReceives) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    const url::Url target = parse(c.url);
    EXPECT_EQ(allows_internal_navigation(target, hosted()), c.proceeds);

    std::vector<std::string> opened;
    // The lambda appends to opened by reference, and the hook lives only for this iteration.
    NavigationHook hook{hosted(), [&](const std::string& href) { opened.push_back(href); }};
    EXPECT_EQ(hook(target), c.proceeds);
    if (c.opened) {
      EXPECT_EQ(opened, std::vector<std::string>{c.opened});
    } else {
      EXPECT_TRUE(opened.empty());
    }
  }
}

// "Open Link in Browser": the user asked for the browser, so a link on the hosted origin goes
// there too; only web links are ever handed on.
TEST(NavigationPolicy, OpenInBrowserHandsOnWebLinksOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://app.tavren.test/threads/42#x", "https://app.tavren.test/threads/42#x"},
      {"http://elsewhere.test/a?b=c", "http://elsewhere.test/a?b=c"},
      {"HTTPS://Elsewhere.test/", "https://elsewhere.test/"},
      {"tavren-agent://open/threads/42", nullptr},  // the link scheme would come straight back
      {"mailto:someone@example.com", nullptr},
      {"javascript:alert(1)", nullptr},
      {"file:///etc/passwd", nullptr},
      {"about:blank", nullptr},
  };
  for (const auto& [link, handed] : cases) {
    SCOPED_TRACE(link);
    std::vector<std::string> opened;
    NavigationHook hook{hosted(), [&](const std::string& href) { opened.push_back(href); }};
    // The result is true only when the link was handed on.
    EXPECT_EQ(hook.open_in_browser(parse(link)), handed != nullptr);
    if (handed) {
      EXPECT_EQ(opened, std::vector<std::string>{handed});
    } else {
      EXPECT_TRUE(opened.empty());
    }
  }
}

TEST(NavigationPolicy, HostedOnExplicitPortAndAddresses) {
  struct PortCase {
    const char* hosted;
    const char* url;
    bool proceeds;
  };
  const PortCase cases[] = {
      {"http://127.0.0.1:47310/", "http://127.0.0.1:47310/x", true},
      {"http://127.0.0.1:47310/", "http://127.0.0.1/", false},
      {"http://127.0.0.1:47310/", "http://localhost:47310/", false},  // a domain is no address
      {"http://127.0.0.1:47310/", "http://0x7f.0.0.1:47310/", true},  // same IPv4 address
      {"http://[::1]:8080/", "http://[0:0:0:0:0:0:0:1]:8080/a", true},
      {"http://app.tavren.test/", "http://app.tavren.test:80/", true},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(std::string(c.hosted) + " <- " + c.url);
    EXPECT_EQ(allows_internal_navigation(parse(c.url), parse(c.hosted)), c.proceeds);
  }
}

// The opener itself: a recording xdg-open first on PATH receives the exact URL, and the hook
// returns before the opener has even finished.
TEST(NavigationPolicy, RefusedWebLinkReachesTheDesktopOpener) {
  namespace fs = std::filesystem;
  // The process id in the name keeps concurrent test runs apart.
  const fs::path dir = fs::temp_directory_path() / ("nav-opener-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path record = dir / "argv";
  const fs::path opener = dir / "xdg-open";
  {
    std::ofstream script(opener);
    // The script sleeps one second, writes the argument count and the arguments to a .tmp file,
    // then renames it. The test therefore never reads a half-written record.
    script << "#!/bin/sh\nsleep 1\nprintf '%s\\n' \"$#\" \"$@\" > '" << record.string()
           << ".tmp'\nmv '" << record.string() << ".tmp' '" << record.string() << "'\n";
  }
  fs::permissions(opener, fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Prepending dir makes this xdg-open the first one found.
  setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);

  const std::string link = "https://auth.example.com/sso?client=a&state=b#frag";
  NavigationHook hook{hosted()};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(hook(parse(link)));
  // Returning within 500 ms while the script sleeps a full second shows the hook does not wait for
  // the opener.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

  std::string recorded;
  // Polls up to 100 times at 50 ms, about five seconds in all.
  for (int i = 0; i < 100 && recorded.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(record);
    std::stringstream s;
    s << in.rdbuf();
    recorded = s.str();
  }
  setenv("PATH", old_path.c_str(), 1);
  fs::remove_all(dir);
  // "1" is the argument count: the opener receives one argument, the link unchanged.
  EXPECT_EQ(recorded, "1\n" + link + "\n");
}

TEST(NavigationPolicy, MissingOpenerIsDropped) {
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // With no opener on PATH, the hook still refuses the link and returns promptly.
  setenv("PATH", "/nonexistent", 1);
  NavigationHook hook{hosted()};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(hook(parse("https://other.example/")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace tavren::navigation
