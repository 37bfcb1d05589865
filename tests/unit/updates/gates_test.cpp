// The two trust gates: which calling window may use updates, and which download URL is accepted.
#include <gtest/gtest.h>

#include <string>

#include "updates/updates.h"

namespace tavren::updates {
namespace {

// The hosted origin that the main window's address must match.
const std::string kHosted = "https://app.tavren.example";
const std::string kArchive = "https://releases.tavren.example";

// trusted_window compares the origin of the parsed address with the hosted one and needs the label
// to be exactly "main". An unreadable or empty address gives kCannotIdentifyWindow even for
// another label.
TEST(TrustedWindow, MainWindowOnTheHostedOriginOnly) {
  struct Case {
    std::string origin, label;
    // An error here means the window's address could not be read.
    Result<std::string> address;
    std::string_view refusal;  // empty: trusted
    const char* why = "";
  };
  // Any error will do. Only its presence is judged.
  const Result<std::string> unreadable = std::unexpected(std::string("the window is closed"));
  const std::string_view production = kNotProductionWindow, unknown = kCannotIdentifyWindow;
  const Case cases[] = {
      {kHosted, "main", "https://app.tavren.example/", ""},
      {kHosted, "main", "https://app.tavren.example/threads/42?a=1#x", "", "any path and query"},
      {kHosted, "main", "https://app.tavren.example:443/", "", "the default port is no port"},
      {kHosted, "main", "https://APP.Tavren.example/", "", "hosts compare as parsed"},
      {kHosted, "main", "blob:https://app.tavren.example/0b9e", "",
       "a blob has its maker's origin"},
      {kHosted, "settings", "https://app.tavren.example/", production, "another window"},
      {kHosted, "", "https://app.tavren.example/", production},
      {kHosted, "Main", "https://app.tavren.example/", production, "labels are exact"},
      {kHosted, "main", "http://app.tavren.example/", production, "another scheme"},
      {kHosted, "main", "https://app.tavren.example:8443/", production, "another port"},
      {kHosted, "main", "https://tavren.example/", production, "a parent domain"},
      {kHosted, "main", "https://app.tavren.example.evil.example/", production, "a longer host"},
      {kHosted, "main", "about:blank", production, "opaque origin"},
      {kHosted, "main", "data:text/html,hi", production, "opaque origin"},
      {kHosted, "main", unreadable, unknown},
      {kHosted, "main", "", unknown, "the webview has no address yet"},
      {kHosted, "settings", unreadable, unknown, "the address is judged first"},
      {"http://127.0.0.1:47300", "main", "http://127.0.0.1:47300/x", ""},
      {"http://127.0.0.1:47300", "main", "http://127.0.0.1:47301/x", production, "another port"},
      {"http://127.0.0.1:47300", "main", "http://localhost:47300/x", production, "another host"},
  };
  for (const Case& c : cases) {
    // The verdict is a Result<void>: success means trusted, otherwise the refusal text.
    const auto verdict = trusted_window(c.label, c.address, c.origin);
    const std::string shown = c.address ? *c.address : "(unreadable)";
    if (c.refusal.empty()) {
      EXPECT_TRUE(verdict.has_value()) << c.label << " " << shown << ": " << c.why;
    } else {
      ASSERT_FALSE(verdict.has_value()) << c.label << " " << shown << ": " << c.why;
      EXPECT_EQ(verdict.error(), c.refusal) << c.label << " " << shown << ": " << c.why;
    }
  }
}

// A default shell::Window has no webview to read an address from, so it is refused as
// unidentifiable.
TEST(TrustedWindow, AWindowWithoutWebviewCannotBeIdentified) {
  const auto verdict = trusted_window(shell::Window{}, kHosted);
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(verdict.error(), kCannotIdentifyWindow);
}

// A URL is accepted only with https, the archive's host and port, and a path under "/releases/"
// after dot segments are resolved. It must carry no query, fragment or credentials. For example,
// "/releases/a/../app" becomes "/releases/app" and passes, while "/releases/../secret" becomes
// "/secret" and fails.
TEST(TrustedDownload, OnlyPackagesInTheReleaseArchive) {
  struct Case {
    std::string url;
    bool trusted;
    const char* why = "";
  };
  const Case cases[] = {
      {"https://releases.tavren.example/releases/app.tar.gz", true},
      {"https://releases.tavren.example:443/releases/app.tar.gz", true, "explicit default port"},
      {"https://RELEASES.tavren.example/releases/1.4.0/Tavren.AppImage", true, "host case, depth"},
      {"https://releases.tavren.example/releases/a/../app", true, "normalised to /releases/app"},
      {"https://releases.tavren.example:8443/releases/app.tar.gz", false, "another port"},
      {"http://releases.tavren.example/releases/app.tar.gz", false, "plain http"},
      {"https://releases.tavren.example/release/app", false},
      {"https://releases.tavren.example/download/releases/app", false, "prefix not at the start"},
      {"https://releases.tavren.example/releases", false, "no slash after the prefix"},
      {"https://releases.tavren.example/Releases/app", false, "paths are case-sensitive"},
      {"https://releases.tavren.example/releases/../secret", false, "normalised to /secret"},
      {"https://releases.tavren.example/%72eleases/app", false, "percent-encoding is kept"},
      {"https://releases.tavren.example/releases/app.tar.gz?x", false, "a query"},
      {"https://releases.tavren.example/releases/app.tar.gz?", false, "an empty query"},
      {"https://releases.tavren.example/releases/app.tar.gz#f", false, "a fragment"},
      {"https://releases.tavren.example/releases/app.tar.gz#", false, "an empty fragment"},
      {"https://user@releases.tavren.example/releases/app.tar.gz", false, "a user name"},
      {"https://:pw@releases.tavren.example/releases/app.tar.gz", false, "a password alone"},
      {"https://releases.tavren.example.evil.example/releases/app", false, "a longer host"},
      {"https://evil.releases.tavren.example/releases/app", false, "a subdomain"},
      {"https://app.tavren.example/releases/app.tar.gz", false, "the hosted origin"},
  };
  for (const Case& c : cases) {
    // Every URL must parse, so each verdict comes from trusted_download and not from the parser.
    const auto parsed = url::Url::parse(c.url);
    ASSERT_TRUE(parsed) << c.url;
    EXPECT_EQ(trusted_download(*parsed, kArchive), c.trusted) << c.url << ": " << c.why;
  }
}

}  // namespace
}  // namespace tavren::updates
