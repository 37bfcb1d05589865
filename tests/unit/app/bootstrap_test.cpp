/*
 * Pins the exact text of the two bootstrap scripts, one built from a loopback port and one from a
 * parsed semantic version, and checks that loopback socket binds each get a port of their own. The
 * expected strings are compared whole, so any change to spacing, quoting or punctuation fails the
 * tests.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "signin/signin.h"

namespace tavren::app {
namespace {

TEST(BootstrapScripts, RedirectUriIsTheFixedTemplateWithTheDecimalPort) {
  // No semicolon and no line break after the closing quote.
  EXPECT_EQ(redirect_uri_script(1),
            "window.__TAVREN_WORKOS_REDIRECT_URI__ = 'http://127.0.0.1:1/'");
  // 65535 is the largest port that fits in 16 bits; together with 1 it shows the port is written
  // as plain decimal at both ends of the range.
  EXPECT_EQ(redirect_uri_script(65535),
            "window.__TAVREN_WORKOS_REDIRECT_URI__ = 'http://127.0.0.1:65535/'");
}

TEST(BootstrapScripts, TagsCarryTheFullSemanticVersion) {
  struct Case {
    const char* version;
  } cases[] = {{"0.2.60"}, {"1.0.0-beta.1"}, {"1.0.0+build.7"}, {"10.20.30-rc.1+sha.abc"}};
  for (const auto& c : cases) {
    // The version goes through the parser first, so the tag must echo the parsed value's text
    // unchanged, pre-release and build parts included.
    auto v = config::SemVer::parse(c.version);
    ASSERT_TRUE(v) << c.version;
    EXPECT_EQ(tags_script(*v),
              std::string("window.__TAVREN_SENTRY_TAGS__ = {distribution: 'desktop', "
                          "shell_version: '") +
                  c.version + "'};");
  }
}

TEST(LoopbackSocket, EachBindGetsItsOwnSystemChosenPort) {
  // Both sockets stay open together, so the system cannot give them the same port.
  auto a = signin::LoopbackSocket::bind();
  auto b = signin::LoopbackSocket::bind();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->port(), 0);
  EXPECT_NE(a->port(), b->port());
}

}  // namespace
}  // namespace tavren::app
