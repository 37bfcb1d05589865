/*
 * Checks the configuration and access documents compiled into the build, and how parse(config,
 * access) reads them. Most tests derive a variant of a shipped document with a JSON patch, parse
 * the pair, and then compare either the fields read or the exact error message and kind.
 * Parameterised tables list the refused configuration edits, the accepted ones, the refused access
 * edits, the admission cases and the semantic-version strings. The access rules are always checked
 * through admits(command, window, page).
 */
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"

namespace tavren::embedded {
// These views are only read. shipped() and access() copy them into strings before patching, and
// the demo view goes to parse unchanged.
extern const std::string_view config_document;
extern const std::string_view access_document;
extern const std::string_view demo_document;
}  // namespace tavren::embedded

namespace tavren::config {
namespace {

using nlohmann::json;

// The shipped configuration document, compiled into this test as the executable does.
std::string shipped() { return std::string(tavren::embedded::config_document); }

// Tests of the configuration side pair their document with this unpatched access text, so a
// refusal can only come from the configuration.
std::string access() { return std::string(tavren::embedded::access_document); }

// Applies an RFC 6902 patch to a document's text.
std::string patched(const std::string& document, const char* patch) {
  // json::parse throws on text that is not JSON, and patch throws when a replace or remove path
  // does not exist, so every patch in this file must be valid and must match the shipped layout.
  // dump writes compact text with object keys sorted, so a patched document also differs from the
  // shipped text in layout.
  return json::parse(document).patch(json::parse(patch)).dump();
}

// Decodes base64 by collecting 6 bits per character and emitting a byte whenever 8 or more are
// pending. It stops at the first '=', returns an empty string for any character outside the
// alphabet (including a line break), and drops leftover bits fewer than 8.
std::string base64_decode(std::string_view in) {
  // A character's index in this string is its 6-bit value.
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : in) {
    if (c == '=') break;
    auto at = alphabet.find(c);
    if (at == std::string::npos) return "";
    // Older high bits shift out of the 32-bit accumulator, but at most 12 pending bits are ever
    // read, so losing them changes no output.
    bits = (bits << 6) | uint32_t(at);
    // Trace for four characters: count goes 6 (no byte), 12 (byte from bits>>4, leaves 4), 10
    // (byte from bits>>2, leaves 2), 8 (byte from bits>>0, leaves 0). That gives three bytes per
    // four characters.
    if ((count += 6) >= 8) out.push_back(char((bits >> (count -= 8)) & 0xff));
  }
  return out;
}

// The full set of command names the shipped access rules must admit: exactly these by 296, and
// each one from the hosted origin by 703.
const std::set<std::string> eleven = {"notification_show",       "notification_test",
                                      "notification_pending",    "notification_configure",
                                      "notification_permission", "desktop_update_check",
                                      "desktop_update_install",  "event_listen",
                                      "event_unlisten",          "window_toggle_maximize",
                                      "window_start_dragging"};

TEST(ShellConfig, ShippedDocumentHoldsTheProductionValues) {
  auto c = embedded();
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->identity.product_name, "Tavren");
  EXPECT_EQ(c->identity.version.to_string(), "0.2.60");
  EXPECT_EQ(c->identity.identifier, "com.usetavren.agent");

  // href keeps the root path "/", while the origin string at 253 has no trailing slash.
  EXPECT_EQ(c->hosted_url.href(), "https://app.tavren.example/");
  EXPECT_EQ(c->hosted_url.pathname(), "/");
  EXPECT_EQ(c->hosted_origin, "https://app.tavren.example");
  EXPECT_EQ(c->release_archive_origin,
            "https://desktop-releases.tavren-agent.update.tavren.example");

  ASSERT_EQ(c->windows.size(), 1u);
  const WindowEntry& w = c->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Tavren");
  EXPECT_EQ(w.width, 1440);
  EXPECT_EQ(w.height, 900);
  EXPECT_EQ(w.min_width, 480);
  EXPECT_EQ(w.min_height, 560);
  // The optional bounds and position are all unset in the shipped window.
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
  EXPECT_TRUE(w.center && w.resizable && w.closable);
  EXPECT_TRUE(w.decorations && w.visible && w.focus && w.focusable);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_top || w.always_on_bottom ||
               w.visible_on_all_workspaces || w.skip_taskbar || w.javascript_disabled);

  EXPECT_EQ(c->deep_link_schemes, std::vector<std::string>{"tavren-agent"});
  ASSERT_EQ(c->updater.endpoints.size(), 1u);
  EXPECT_EQ(c->updater.endpoints[0].href(),
            "https://desktop-releases.tavren-agent.update.tavren.example/latest/updater.json");
  // Both updater switches default to off when the shipped document leaves them out.
  EXPECT_FALSE(c->updater.require_signed_version || c->updater.allow_downgrades);

  // A minisign public-key file: its comment line and the line holding "Ed", an 8-byte key id and
  // the 32-byte Ed25519 key.
  EXPECT_EQ(c->updater.pubkey.size(), 152u);
  // 152 base64 characters decode to at most 114 bytes, fewer if '=' padding ends the text early.
  std::string key_file = base64_decode(c->updater.pubkey);
  ASSERT_TRUE(key_file.starts_with("untrusted comment: minisign public key ")) << key_file;
  auto newline = key_file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  std::string key_line = key_file.substr(newline + 1);
  ASSERT_TRUE(key_line.ends_with("\n"));
  // The trailing line break is removed first, because the decoder returns an empty string on it.
  std::string key = base64_decode(key_line.substr(0, key_line.size() - 1));
  // 42 bytes is the 2-byte "Ed" tag, the 8-byte key id and the 32-byte key.
  EXPECT_EQ(key.size(), 42u);
  EXPECT_TRUE(key.starts_with("Ed"));

  std::set<std::string> admitted;
  for (const auto& rule : c->access.rules) {
    admitted.insert(rule.command);
    // Every shipped rule names only the main window.
    EXPECT_EQ(rule.windows, std::vector<std::string>{"main"}) << rule.command;
  }
  EXPECT_EQ(admitted, eleven);
  // The remote origin serialises without a trailing slash, matching hosted_origin rather than
  // hosted_url.
  EXPECT_EQ(c->access.remote_origin.serialize(), "https://app.tavren.example");

  // The default, 32 px, first; the 128 px one rides along for scaled screens.
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  for (const auto& icon : c->icons) {
    sizes.emplace_back(icon.width, icon.height);
    // Each icon's bytes must begin with the PNG signature.
    EXPECT_TRUE(icon.png.starts_with("\x89PNG"));
  }
  // The order is checked as well as the sizes, since the first icon is the default.
  EXPECT_EQ(sizes, (std::vector<std::pair<uint32_t, uint32_t>>{{32, 32}, {128, 128}}));
}

TEST(ShellConfig, DemoDocumentPointsAtTheDemoServer) {
  auto c = parse(tavren::embedded::demo_document, access());
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->hosted_url.href(), "http://127.0.0.1:47300/");
  EXPECT_EQ(c->hosted_origin, "http://127.0.0.1:47300");
  // The demo's updater endpoint is https, so it passes the https rule without any dangerous key,
  // even though the hosted URL is plain http.
  EXPECT_EQ(c->updater.endpoints[0].href(), "https://127.0.0.1:47301/latest/updater.json");
  EXPECT_TRUE(c->access.admits("notification_show", "main", "http://127.0.0.1:47300/inbox"));
  EXPECT_FALSE(c->access.admits("notification_show", "main", "https://app.tavren.example/"));
}

// Every deployment value moves with the document, the access pattern with it, and nothing else.
TEST(ShellConfig, AnotherDeploymentMovesEveryDeploymentValue) {
  // hostedOrigin must stay the origin of frontendDist, so both are moved together.
  const std::string other = patched(shipped(), R"([
    {"op": "replace", "path": "/frontendDist", "value": "https://agent.other.example:8443/"},
    {"op": "replace", "path": "/hostedOrigin", "value": "https://agent.other.example:8443"},
    {"op": "replace", "path": "/releaseArchiveOrigin", "value": "https://dl.other.example"},
    {"op": "replace", "path": "/plugins/updater/endpoints/0",
     "value": "https://dl.other.example/latest/updater.json"}])");
  auto a = parse(shipped(), access());
  auto b = parse(other, access());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->hosted_url.href(), "https://agent.other.example:8443/");
  EXPECT_EQ(b->hosted_origin, "https://agent.other.example:8443");
  EXPECT_EQ(b->release_archive_origin, "https://dl.other.example");
  EXPECT_EQ(b->updater.endpoints[0].href(), "https://dl.other.example/latest/updater.json");
  EXPECT_TRUE(
      b->access.admits("desktop_update_check", "main", "https://agent.other.example:8443/x"));
  // A port is part of the origin: 8443 is admitted and the default port is not, because it names
  // another origin.
  EXPECT_FALSE(b->access.admits("desktop_update_check", "main", "https://agent.other.example/x"));
  EXPECT_FALSE(b->access.admits("desktop_update_check", "main", "https://app.tavren.example/"));

  // Identity, window, deep-link, key and rule values must be unchanged by the deployment patch.
  EXPECT_EQ(a->identity.version.to_string(), b->identity.version.to_string());
  EXPECT_EQ(a->identity.identifier, b->identity.identifier);
  EXPECT_EQ(a->windows[0].width, b->windows[0].width);
  EXPECT_EQ(a->deep_link_schemes, b->deep_link_schemes);
  EXPECT_EQ(a->updater.pubkey, b->updater.pubkey);
  ASSERT_EQ(a->access.rules.size(), b->access.rules.size());
  // Rules are compared by index, so parsing must keep the document's rule order.
  for (size_t i = 0; i < a->access.rules.size(); ++i) {
    EXPECT_EQ(a->access.rules[i].command, b->access.rules[i].command);
    EXPECT_EQ(a->access.rules[i].windows, b->access.rules[i].windows);
  }
}

// One refused configuration edit: the patch, the exact message expected, and the error kind.
struct Broken {
  const char* patch;  // RFC 6902 patch of the shipped document
  const char* message;
  // Document covers faults in the text itself; Startup covers a sound document that start-up
  // cannot use.
  Error::Kind kind = Error::Kind::Document;
  // gtest prints a parameter with this when a case fails, so the failure shows the expected
  // message instead of raw bytes.
  friend void PrintTo(const Broken& b, std::ostream* os) { *os << b.message; }
};

constexpr Error::Kind kStartup = Error::Kind::Startup;

class BrokenDocument : public testing::TestWithParam<Broken> {};

TEST_P(BrokenDocument, NamesTheKey) {
  // The patch is applied to the shipped document, and the access side stays unpatched.
  auto c = parse(patched(shipped(), GetParam().patch), access());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, GetParam().message);
  EXPECT_EQ(c.error().kind, GetParam().kind);
}

// The cases with several faults fix the order of reporting. A missing window is named before a
// frontendDist that is not a URL. A document fault such as the missing pubkey, or a hostedOrigin
// with a path, is named before either startup fault. An explicit :443 on hostedOrigin is refused
// with the same message as a path.
INSTANTIATE_TEST_SUITE_P(
    Table, BrokenDocument,
    testing::Values(
        Broken{R"([{"op": "remove", "path": "/productName"}])", "productName: missing"},
        Broken{R"([{"op": "replace", "path": "/version", "value": 2}])",
               "version: must be a string"},
        // A leading "v" is a manifest habit, not a semantic version.
        Broken{R"([{"op": "replace", "path": "/version", "value": "v0.2.60"}])",
               "version: must be a semantic version such as 1.2.3"},
        Broken{R"([{"op": "replace", "path": "/version", "value": "0.2"}])",
               "version: must be a semantic version such as 1.2.3"},
        // The identifier becomes a bus name.
        Broken{R"([{"op": "replace", "path": "/identifier", "value": "tavren"}])",
               "identifier: must be a reverse-DNS name such as com.example.app"},
        Broken{R"([{"op": "replace", "path": "/identifier", "value": "com.1tavren.agent"}])",
               "identifier: must be a reverse-DNS name such as com.example.app"},
        Broken{R"([{"op": "replace", "path": "/package/authors", "value": 7}])",
               "package.authors: must be a string or an array of strings"},
        Broken{R"([{"op": "replace", "path": "/package/authors/0", "value": 7}])",
               "package.authors[0]: must be a string"},
        Broken{R"([{"op": "replace", "path": "/package/name", "value": 7}])",
               "package.name: must be a string"},
        Broken{R"([{"op": "replace", "path": "/package/description", "value": []}])",
               "package.description: must be a string"},
        Broken{R"([{"op": "replace", "path": "/devUrl", "value": 6001}])",
               "devUrl: must be a string"},
        Broken{R"([{"op": "replace", "path": "/frontendDist", "value": {"dir": "dist"}}])",
               "frontendDist: must be a string"},
        Broken{R"([{"op": "remove", "path": "/frontendDist"}])", "frontendDist: missing"},
        Broken{R"([{"op": "replace", "path": "/frontendDist", "value": ["index.html", 3]}])",
               "frontendDist[1]: must be a string"},
        // A frontendDist that is no web URL, or no window entry: a sound document that start-up
        // cannot use, refused in start-up's own words.
        Broken{R"([{"op": "replace", "path": "/frontendDist", "value": "../dist"}])",
               "frontendDist must be the hosted application URL", kStartup},
        Broken{R"([{"op": "replace", "path": "/frontendDist",
                    "value": "file:///opt/tavren/dist/"}])",
               "frontendDist must be the hosted application URL", kStartup},
        Broken{R"([{"op": "replace", "path": "/frontendDist",
                    "value": ["index.html", "app.js"]}])",
               "frontendDist must be the hosted application URL", kStartup},
        Broken{R"([{"op": "replace", "path": "/app/windows", "value": []}])",
               "expected the configuration to declare the main window, but app.windows is empty",
               kStartup},
        // The missing window is said first, and any fault of the document before either.
        Broken{R"([{"op": "replace", "path": "/app/windows", "value": []},
                   {"op": "replace", "path": "/frontendDist", "value": "../dist"}])",
               "expected the configuration to declare the main window, but app.windows is empty",
               kStartup},
        Broken{R"([{"op": "replace", "path": "/app/windows", "value": []},
                   {"op": "replace", "path": "/frontendDist", "value": "../dist"},
                   {"op": "remove", "path": "/plugins/updater/pubkey"}])",
               "plugins.updater.pubkey: missing"},
        Broken{R"([{"op": "replace", "path": "/frontendDist", "value": "../dist"},
                   {"op": "replace", "path": "/hostedOrigin", "value": "https://app.tavren.example/"}])",
               "hostedOrigin: must be an http(s) origin written as scheme://host[:port], no path"},
        Broken{R"([{"op": "replace", "path": "/hostedOrigin", "value": "https://other.example"}])",
               "hostedOrigin: must be the origin of frontendDist (https://app.tavren.example)"},
        Broken{R"([{"op": "replace", "path": "/hostedOrigin",
                    "value": "https://app.tavren.example/"}])",
               "hostedOrigin: must be an http(s) origin written as scheme://host[:port], no path"},
        Broken{R"([{"op": "replace", "path": "/hostedOrigin",
                    "value": "https://app.tavren.example:443"}])",
               "hostedOrigin: must be an http(s) origin written as scheme://host[:port], no path"},
        Broken{R"([{"op": "replace", "path": "/releaseArchiveOrigin",
                    "value": "https://dl.tavren.example/releases/"}])",
               "releaseArchiveOrigin: must be an origin written as https://host[:port], no path"},
        Broken{R"([{"op": "replace", "path": "/releaseArchiveOrigin",
                    "value": "http://dl.tavren.example"}])",
               "releaseArchiveOrigin: must be an https origin"},
        Broken{R"([{"op": "remove", "path": "/app"}])", "app: missing"},
        Broken{R"([{"op": "replace", "path": "/app/windows/0/width", "value": "wide"}])",
               "app.windows[0].width: must be a number"},
        Broken{R"([{"op": "replace", "path": "/app/windows/0/minHeight", "value": 0}])",
               "app.windows[0].minHeight: must be a positive number"},
        Broken{R"([{"op": "replace", "path": "/app/windows/0/center", "value": "yes"}])",
               "app.windows[0].center: must be true or false"},
        // Switches the main window has no use for are still checked.
        Broken{R"([{"op": "replace", "path": "/app/windows/0/create", "value": 0}])",
               "app.windows[0].create: must be true or false"},
        Broken{R"([{"op": "replace", "path": "/app/windows/0/shadow", "value": "yes"}])",
               "app.windows[0].shadow: must be true or false"},
        Broken{R"([{"op": "replace", "path": "/app/windows/0/allowLinkPreview", "value": 1}])",
               "app.windows[0].allowLinkPreview: must be true or false"},
        Broken{R"([{"op": "add", "path": "/app/windows/0/acceptFirstMouse", "value": "no"}])",
               "app.windows[0].acceptFirstMouse: must be true or false"},
        Broken{R"([{"op": "replace", "path": "/app/windows/0/titleBarStyle", "value": 1}])",
               "app.windows[0].titleBarStyle: must be a string"},
        Broken{R"([{"op": "replace", "path": "/app/windows/0/hiddenTitle", "value": "yes"}])",
               "app.windows[0].hiddenTitle: must be true or false"},
        Broken{R"([{"op": "replace", "path": "/app/windows/0/trafficLightPosition/x",
                    "value": "16"}])",
               "app.windows[0].trafficLightPosition.x: must be a number"},
        Broken{R"([{"op": "remove", "path": "/app/windows/0/label"}])",
               "app.windows[0].label: missing"},
        Broken{R"([{"op": "replace", "path": "/app/windows/0/label", "value": "other"}])",
               "app.windows[0].label: must be \"main\""},
        Broken{R"([{"op": "add", "path": "/app/windows/-", "value": {"label": "main"}}])",
               "app.windows[1].label: \"main\" is used twice"},
        Broken{R"([{"op": "remove", "path": "/app/windows/0/trafficLightPosition/y"}])",
               "app.windows[0].trafficLightPosition.y: missing"},
        Broken{R"([{"op": "remove", "path": "/plugins/deep-link"}])", "plugins.deep-link: missing"},
        Broken{R"([{"op": "replace", "path": "/plugins/deep-link/desktop/schemes", "value": []}])",
               "plugins.deep-link.desktop.schemes: must name at least one scheme"},
        Broken{R"([{"op": "replace", "path": "/plugins/deep-link/desktop/schemes/0",
                    "value": "Tavren Agent"}])",
               "plugins.deep-link.desktop.schemes[0]: must be a lower-case URL scheme such as "
               "my-app"},
        Broken{R"([{"op": "replace", "path": "/plugins/deep-link/desktop/schemes/0",
                    "value": "https"}])",
               "plugins.deep-link.desktop.schemes[0]: must not be a scheme of the web (https)"},
        Broken{R"([{"op": "remove", "path": "/plugins/updater/pubkey"}])",
               "plugins.updater.pubkey: missing"},
        Broken{R"([{"op": "replace", "path": "/plugins/updater/endpoints", "value": "x"}])",
               "plugins.updater.endpoints: must be an array"},
        Broken{R"([{"op": "replace", "path": "/plugins/updater/endpoints/0",
                    "value": "http://dl.tavren.example/latest/updater.json"}])",
               "plugins.updater.endpoints[0]: must be an https URL"},
        Broken{R"([{"op": "add", "path": "/plugins/updater/endpoints/-", "value": "/latest"}])",
               "plugins.updater.endpoints[1]: must be a URL"},
        Broken{R"([{"op": "add", "path": "/plugins/updater/require-signed-version",
                    "value": "yes"}])",
               "plugins.updater.require-signed-version: must be true or false"},
        Broken{R"([{"op": "add", "path": "/plugins/updater/dangerousAcceptInvalidCerts",
                    "value": 1}])",
               "plugins.updater.dangerousAcceptInvalidCerts: must be true or false"},
        Broken{R"([{"op": "add", "path": "/plugins/updater/dangerousInsecureTransportProtocol",
                    "value": true},
                   {"op": "add", "path": "/plugins/updater/dangerous-insecure-transport-protocol",
                    "value": true}])",
               "plugins.updater: give dangerousInsecureTransportProtocol or "
               "dangerous-insecure-transport-protocol, not both spellings of one key"},
        Broken{R"([{"op": "replace", "path": "/plugins/updater/windows/installMode",
                    "value": 1}])",
               "plugins.updater.windows.installMode: must be a string"},
        Broken{R"([{"op": "replace", "path": "/plugins/updater/windows", "value": "passive"}])",
               "plugins.updater.windows: must be an object"},
        Broken{R"([{"op": "add", "path": "/plugins/updater/allowDowngrades", "value": true},
                   {"op": "add", "path": "/plugins/updater/allow-downgrades", "value": true}])",
               "plugins.updater: give allowDowngrades or allow-downgrades, not both spellings of "
               "one key"}));

TEST(ShellConfig, NotJsonIsRefused) {
  for (const char* text : {"", "{", "{\"productName\": }"}) {
    auto c = parse(text, access());
    ASSERT_FALSE(c) << text;
    EXPECT_TRUE(c.error().message.starts_with("configuration: not JSON (parse error at line 1"))
        << c.error().message;
  }
  // Valid JSON that is not an object gets its own message.
  EXPECT_EQ(parse("[]", access()).error().message, "configuration: must be a JSON object");
  auto c = parse(shipped(), "{");
  ASSERT_FALSE(c);
  // Faults in the access text are prefixed with access: instead of configuration:.
  EXPECT_TRUE(c.error().message.starts_with("access: not JSON")) << c.error().message;
  // A number beyond any the reader holds is refused like any other unreadable text, not thrown.
  const std::string huge = "{\"x\": 1" + std::string(400, '0') + "}";
  // A 1 followed by 400 zeros is beyond the range of a double. The huge text is tried on each side
  // in turn, with the other side sound, and parse must return an error naming the overflow instead
  // of letting an exception escape.
  for (auto both : {std::pair{huge, access()}, std::pair{shipped(), huge}}) {
    auto refused = parse(both.first, both.second);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find(": not JSON (number overflow"), std::string::npos)
        << refused.error().message;
  }
}

// One edit that parse must accept, with the reason it must.
struct Accepted {
  const char* patch;
  const char* why;
  friend void PrintTo(const Accepted& a, std::ostream* os) { *os << a.why; }
};

class AcceptedDocument : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedDocument, Parses) {
  auto c = parse(patched(shipped(), GetParam().patch), access());
  // gtest evaluates the streamed message only when the check fails, so c.error() is read only when
  // c holds an error.
  EXPECT_TRUE(c) << GetParam().why << ": " << c.error().message;
}

// The first case needs all three edits together. The dangerous key lifts the https rule for both
// the endpoint and releaseArchiveOrigin, and it is added first only because patches apply in
// order; parsing sees the whole result.
INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedDocument,
    testing::Values(
        Accepted{R"([{"op": "add", "path": "/plugins/updater/dangerous-insecure-transport-protocol",
                      "value": true},
                     {"op": "replace", "path": "/plugins/updater/endpoints/0",
                      "value": "http://dl.tavren.example/latest/updater.json"},
                     {"op": "replace", "path": "/releaseArchiveOrigin",
                      "value": "http://dl.tavren.example"}])",
                 "a dangerous key lifts the https rule at reading time"},
        Accepted{R"([{"op": "replace", "path": "/plugins/updater/endpoints/0",
                      "value": "https://dl.tavren.example/{{target}}/{{arch}}/{{current_version}}"}])",
                 "placeholders are replaced by the check, not here"},
        Accepted{R"([{"op": "replace", "path": "/plugins/updater/endpoints", "value": []}])",
                 "no endpoints is the updater's own failure"},
        Accepted{R"([{"op": "add", "path": "/app/windows/0/maxWidth", "value": null}])",
                 "null is 'none given'"},
        Accepted{R"([{"op": "add", "path": "/somethingElse", "value": [1, 2]}])",
                 "keys not read are ignored"}));

TEST(ShellConfig, BothSpellingsOfUpdaterKeysAreRead) {
  // The camel and kebab sets do not name the same dangerous key. Only the two switches checked at
  // 576 and 577 are asserted, while the dangerous keys here only need to parse.
  auto camel = parse(patched(shipped(), R"([
    {"op": "add", "path": "/plugins/updater/requireSignedVersion", "value": true},
    {"op": "add", "path": "/plugins/updater/allowDowngrades", "value": true},
    {"op": "add", "path": "/plugins/updater/dangerousAcceptInvalidCerts", "value": true}])"),
                     access());
  auto kebab = parse(patched(shipped(), R"([
    {"op": "add", "path": "/plugins/updater/require-signed-version", "value": true},
    {"op": "add", "path": "/plugins/updater/allow-downgrades", "value": true},
    {"op": "add", "path": "/plugins/updater/dangerous-accept-invalid-hostnames", "value": true}])"),
                     access());
  ASSERT_TRUE(camel && kebab);
  EXPECT_TRUE(camel->updater.require_signed_version && camel->updater.allow_downgrades);
  EXPECT_TRUE(kebab->updater.require_signed_version && kebab->updater.allow_downgrades);
}

// A dangerous-* key under either spelling lifts the https rule on the addresses it reads.
TEST(ShellConfig, EitherSpellingOfADangerousKeyAdmitsHttpAddresses) {
  // Three dangerous keys, each in both spellings. Each iteration starts again from the shipped
  // text, so keys never carry over between iterations.
  for (const char* key :
       {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol",
        "dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs",
        "dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames"}) {
    auto doc = json::parse(shipped());
    doc["plugins"]["updater"]["endpoints"][0] = "http://dl.tavren.example/latest/updater.json";
    doc["releaseArchiveOrigin"] = "http://dl.tavren.example";
    auto refused = parse(doc.dump(), access());
    ASSERT_FALSE(refused) << key;
    // Both addresses are http here, yet the message names the endpoint, so the endpoint is checked
    // first.
    EXPECT_EQ(refused.error().message, "plugins.updater.endpoints[0]: must be an https URL");
    // A dangerous key set to false does not lift the rule; only true does.
    doc["plugins"]["updater"][key] = false;
    EXPECT_FALSE(parse(doc.dump(), access())) << key;
    doc["plugins"]["updater"][key] = true;
    auto c = parse(doc.dump(), access());
    ASSERT_TRUE(c) << key << ": " << c.error().message;
    EXPECT_EQ(c->updater.endpoints[0].href(), "http://dl.tavren.example/latest/updater.json");
    EXPECT_EQ(c->release_archive_origin, "http://dl.tavren.example");
  }
}

// One refused access edit. Its errors are checked by message only, not by kind.
struct BrokenAccess {
  const char* patch;  // RFC 6902 patch of the shipped access document
  const char* message;
  friend void PrintTo(const BrokenAccess& b, std::ostream* os) { *os << b.message; }
};

class BrokenAccessDocument : public testing::TestWithParam<BrokenAccess> {};

TEST_P(BrokenAccessDocument, NamesTheKey) {
  // The configuration side is the unpatched shipped text, so the fault lies in the access edit.
  auto c = parse(shipped(), patched(access(), GetParam().patch));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, GetParam().message);
}

// Appending with "/-" lands the duplicate at index 14, so the shipped access document holds 14
// permissions; likewise rule 0 holds seven. The remote origin must be the literal placeholder
// text, not the hosted origin it stands for.
INSTANTIATE_TEST_SUITE_P(
    Table, BrokenAccessDocument,
    testing::Values(
        BrokenAccess{R"([{"op": "remove", "path": "/rules"}])", "access.rules: missing"},
        BrokenAccess{R"([{"op": "replace", "path": "/permissions/0/identifier",
                          "value": "allow-notification-shows"}])",
                     "access.permissions[0].identifier: must be allow-notification-show"},
        BrokenAccess{R"([{"op": "replace", "path": "/permissions/1/identifier",
                          "value": "allow-notification-show"}])",
                     "access.permissions[1].commands: must allow exactly one command"},
        BrokenAccess{
            R"([{"op": "replace", "path": "/permissions/0/commands/allow", "value": "x"}])",
            "access.permissions[0].commands.allow: must be an array"},
        BrokenAccess{R"([{"op": "add", "path": "/permissions/-",
                          "value": {"identifier": "allow-notification-show",
                                    "commands": {"allow": ["notification_show"]}}}])",
                     "access.permissions[14].identifier: allow-notification-show is defined twice"},
        BrokenAccess{R"([{"op": "add", "path": "/rules/0/permissions/-", "value": "allow-tray"}])",
                     "access.rules[0].permissions[7]: unknown permission allow-tray"},
        BrokenAccess{R"([{"op": "replace", "path": "/rules/0/remote/origin",
                          "value": "https://app.tavren.example"}])",
                     "access.rules[0].remote.origin: must be {{hostedOrigin}} (the configured "
                     "hostedOrigin)"},
        BrokenAccess{
            R"([{"op": "replace", "path": "/rules/0/remote/pathname", "value": "/api/*"}])",
            "access.rules[0].remote.pathname: must be *"},
        BrokenAccess{R"([{"op": "replace", "path": "/rules/0/windows", "value": []}])",
                     "access.rules[0].windows: must name at least one window"}));

// A deny permission, were one ever named in a rule, takes its command away.
TEST(AccessRules, DenyPermissionRemovesItsCommand) {
  // The deny permission is appended to rule 0, next to the allow permission for the same command.
  auto c = parse(shipped(), patched(access(), R"([
    {"op": "add", "path": "/rules/0/permissions/-", "value": "deny-notification-test"}])"));
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_FALSE(c->access.admits("notification_test", "main", "https://app.tavren.example/"));
  // Only the denied command is removed; the other commands in the rule are still admitted.
  EXPECT_TRUE(c->access.admits("notification_show", "main", "https://app.tavren.example/"));
}

// One admission query and the expected answer. The command, window and page go to admits()
// unchanged.
struct Call {
  const char* command;
  const char* window;
  const char* page;
  bool admitted;
  friend void PrintTo(const Call& c, std::ostream* os) {
    *os << c.command << " from " << c.window << " at " << c.page;
  }
};

class Admits : public testing::TestWithParam<Call> {};

TEST_P(Admits, FollowsTheRules) {
  // The static local is parsed once and then shared by every row of the table.
  static const auto c = embedded();
  ASSERT_TRUE(c);
  const Call& k = GetParam();
  EXPECT_EQ(c->access.admits(k.command, k.window, k.page), k.admitted)
      << k.command << " " << k.window << " " << k.page;
}

// Host case, an explicit default port, userinfo and the path do not change the origin. Another
// port, another scheme, a blob URL, another window or an empty window do. Permission identifiers
// are not command names, and a command outside the eleven is refused even from the hosted origin.
INSTANTIATE_TEST_SUITE_P(
    Table, Admits,
    testing::Values(
        Call{"notification_show", "main", "https://app.tavren.example/", true},
        Call{"desktop_update_install", "main", "https://app.tavren.example/threads/42?a=1#x", true},
        Call{"event_listen", "main", "https://app.tavren.example:443/settings", true},
        // A trailing dot names another host to the URL standard.
        Call{"window_start_dragging", "main", "https://APP.Tavren.example./", false},
        Call{"window_toggle_maximize", "main", "https://APP.Tavren.example/", true},
        Call{"notification_show", "main", "https://user:pw@app.tavren.example/", true},
        Call{"notification_show", "main", "https://app.tavren.example:8443/", false},
        Call{"notification_show", "main", "http://app.tavren.example/", false},
        Call{"notification_show", "main", "wss://app.tavren.example/", false},
        Call{"notification_show", "main", "https://tavren.example/", false},
        Call{"notification_show", "main", "https://app.tavren.example.evil.example/", false},
        Call{"notification_show", "main", "https://app.tavren.example@evil.example/", false},
        // Same origin, but not a URL on the hosted origin's scheme.
        Call{"notification_show", "main", "blob:https://app.tavren.example/uuid", false},
        Call{"notification_show", "main", "about:blank", false},
        Call{"notification_show", "main", "not a url", false},
        Call{"notification_show", "main", "", false},
        Call{"notification_show", "other", "https://app.tavren.example/", false},
        Call{"notification_show", "", "https://app.tavren.example/", false},
        Call{"notification_request_permission", "main", "https://app.tavren.example/", false},
        Call{"event_emit", "main", "https://app.tavren.example/", false},
        Call{"deny-notification-show", "main", "https://app.tavren.example/", false},
        Call{"allow-notification-show", "main", "https://app.tavren.example/", false},
        Call{"", "main", "https://app.tavren.example/", false}));

TEST(AccessRules, EveryAdmittedCommandFromTheHostedOrigin) {
  auto c = embedded();
  ASSERT_TRUE(c);
  for (const auto& command : eleven)
    EXPECT_TRUE(c->access.admits(command, "main", "https://app.tavren.example/#/any")) << command;
}

// One version string, and whether the parser must accept it.
struct Version {
  const char* text;
  bool valid;
  friend void PrintTo(const Version& v, std::ostream* os) { *os << '"' << v.text << '"'; }
};

class SemVerParse : public testing::TestWithParam<Version> {};

TEST_P(SemVerParse, Strict) {
  auto v = SemVer::parse(GetParam().text);
  ASSERT_EQ(v.has_value(), GetParam().valid) << GetParam().text;
  if (v) {
    // An accepted version must serialise back to its input character for character, so parsing
    // does no normalising.
    EXPECT_EQ(v->to_string(), GetParam().text);
  }
}

// 18446744073709551615 is the largest unsigned 64-bit value. Leading zeros are refused in core and
// numeric pre-release parts but allowed in build metadata, and empty identifiers, underscores, a
// leading v and surrounding space are all refused.
INSTANTIATE_TEST_SUITE_P(
    Table, SemVerParse,
    testing::Values(Version{"0.2.60", true}, Version{"1.2.3-rc.1+build.007", true},
                    Version{"1.0.0-alpha-1.x", true}, Version{"18446744073709551615.0.0", true},
                    Version{"18446744073709551616.0.0", false},  // beyond 64 bits
                    Version{"1.2", false}, Version{"1.2.3.4", false}, Version{"01.2.3", false},
                    Version{"1.2.3-01", false},  // numeric pre-release with a leading zero
                    Version{"1.2.3+01", true},   // build metadata may have one
                    Version{"1.2.3-", false}, Version{"1.2.3-a..b", false},
                    Version{"1.2.3+", false}, Version{"v1.2.3", false}, Version{" 1.2.3", false},
                    Version{"1.2.3-a_b", false}, Version{"", false}));

}  // namespace
}  // namespace tavren::config
