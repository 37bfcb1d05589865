// Pure parts of the updater: version order, manifests, target choice, request addresses, the
// package-kind marker.
#include <gtest/gtest.h>

#include "updates/updater/updater.h"

namespace upd = tavren::updates;
using tavren::config::SemVer;

namespace {

// A parse failure counts as a test failure but returns a default SemVer, so the calling test keeps
// running.
SemVer v(std::string_view text) {
  auto parsed = SemVer::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(SemVer{});
}

// Without downgrades a release is offered only when it is strictly higher than the current
// version. With downgrades any difference at all is offered, and equal versions never are. Build
// metadata takes part in the ordering here: 1.2.3+7 against 1.2.3+007 compares equal values, so
// the form with more leading zeros counts as higher and is offered.
TEST(UpdaterVersions, OfferRule) {
  struct Case {
    const char* current;
    const char* release;
    bool allow_downgrades;
    bool offered;
  } cases[] = {
      {"0.2.60", "0.2.61", false, true},
      {"0.2.60", "0.2.60", false, false},
      {"0.2.60", "0.2.59", false, false},
      {"1.9.0", "1.10.0", false, true},  // numbers, not text
      {"2.0.0-beta.1", "2.0.0", false, true},
      {"2.0.0", "2.0.0-rc.1", false, false},
      {"1.2.3", "1.2.3+2", false, true},  // no build metadata is lowest
      {"1.2.3+10", "1.2.3+9", false, false},
      {"1.2.3+9", "1.2.3+10", false, true},
      {"1.2.3+7", "1.2.3+007", false, true},  // equal value: more leading zeros is higher
      {"1.2.3+007", "1.2.3+7", false, false},
      {"1.2.3+1", "1.2.3+a", false, true},    // numeric below alphanumeric
      {"1.2.3+a", "1.2.3+a.b", false, true},  // a prefix is lower
      {"1.2.3+abc", "1.2.3+abd", false, true},
      {"1.2.3+1.2", "1.2.3+1.10", false, true},
      {"1.2.3", "1.2.2", true, true},    // downgrades: any difference
      {"1.2.3", "1.2.3+1", true, true},  // build metadata counts as a difference
      {"1.2.3+1", "1.2.3+1", true, false},
      {"1.2.3", "1.2.3", true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(upd::is_offered(v(c.current), v(c.release), c.allow_downgrades), c.offered)
        << c.current << " -> " << c.release << " downgrades=" << c.allow_downgrades;
}

// The list is in ascending order, so every pair i, j (12 × 12 = 144 comparisons) must compare
// exactly as their positions do. This checks each ordering in both directions and shows that
// numeric identifiers compare as numbers, with beta.2 below beta.11.
TEST(UpdaterVersions, PreReleasePrecedenceIsAChain) {
  const char* chain[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                         "1.0.0+0",      "1.0.0+00",      "1.0.0+1",          "1.0.0+x"};
  for (size_t i = 0; i < std::size(chain); ++i)
    for (size_t j = 0; j < std::size(chain); ++j)
      EXPECT_EQ(upd::compare_versions(v(chain[i]), v(chain[j])), i <=> j)
          << chain[i] << " vs " << chain[j];
}

// Only lowercase v's at the very start are dropped, in any number. An uppercase V, a leading space
// or a version with two components fails to parse.
TEST(UpdaterVersions, LeadingVsAreDropped) {
  EXPECT_EQ(upd::parse_release_version("v1.4.0")->to_string(), "1.4.0");
  EXPECT_EQ(upd::parse_release_version("vvv1.4.0-rc.1+5")->to_string(), "1.4.0-rc.1+5");
  EXPECT_FALSE(upd::parse_release_version("1.4"));
  EXPECT_FALSE(upd::parse_release_version("V1.4.0"));
  EXPECT_FALSE(upd::parse_release_version(" v1.4.0"));
}

// Each error is matched as a substring of the message. "name" may stand in for "version" but not
// alongside it. A null notes field is accepted but a number is not. With platforms present, every
// entry is checked, the top-level url and signature are skipped even when invalid, and an empty
// platforms object is valid.
TEST(UpdaterManifest, Reading) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: valid
  } cases[] = {
      {R"({"version":"v1.4.0","url":"https://h.example/a","signature":"s"})", nullptr},
      {R"({"name":"1.4.0","url":"https://h.example/a","signature":"s"})", nullptr},
      {R"({"version":"1.4","url":"https://h.example/a","signature":"s"})", "semantic version"},
      {R"({"version":14,"url":"https://h.example/a","signature":"s"})", "`version`"},
      {R"({"url":"https://h.example/a","signature":"s"})", "missing field `version`"},
      {R"({"version":"1.4.0","name":"1.4.0","url":"https://h.example/a","signature":"s"})",
       "duplicate"},
      {R"({"version":"1.4.0"})", "missing field `url`"},  // neither platforms nor url
      {R"({"version":"1.4.0","url":"https://h.example/a"})", "missing field `signature`"},
      {R"({"version":"1.4.0","url":"/relative","signature":"s"})", "not a URL"},
      {R"({"version":"1.4.0","url":"https://h.example/a","signature":5})", "`signature`"},
      {R"({"version":"1.4.0","notes":7,"url":"https://h.example/a","signature":"s"})", "`notes`"},
      {R"({"version":"1.4.0","notes":null,"url":"https://h.example/a","signature":"s"})", nullptr},
      {R"({"version":"1.4.0","pub_date":"2024-05-01","url":"https://h.example/a","signature":"s"})",
       "RFC 3339"},
      {R"({"version":"1.4.0","pub_date":"2024-05-01T12:00:00Z","url":"https://h.example/a","signature":"s"})",
       nullptr},
      {R"({"version":"1.4.0","platforms":{}})", nullptr},
      {R"({"version":"1.4.0","platforms":[]})", "`platforms`"},
      {R"({"version":"1.4.0","platforms":{"linux-x86_64":{"url":"https://h.example/a"}}})",
       "missing field `platforms.linux-x86_64.signature`"},
      {R"({"version":"1.4.0","platforms":{"other":{"url":"nope","signature":"s"}}})",
       "not a URL"},  // every entry is read, used or not
      {R"({"version":"1.4.0","platforms":{"linux-x86_64":"x"}})", "platforms.linux-x86_64"},
      // With platforms the top-level pair is not needed and not read.
      {R"({"version":"1.4.0","url":5,"platforms":{"linux-x86_64":{"url":"https://h.example/a","signature":"s"}}})",
       nullptr},
      {R"([1,2])", "not a JSON object"},
  };
  for (const Case& c : cases) {
    const auto m = upd::read_manifest(nlohmann::json::parse(c.json));
    if (!c.error) {
      EXPECT_TRUE(m) << c.json << ": " << m.error();
    } else {
      ASSERT_FALSE(m) << c.json;
      EXPECT_NE(m.error().find(c.error), std::string::npos) << c.json << ": " << m.error();
    }
  }
  // A valid manifest keeps the version without its leading v's but with its build metadata.
  // pub_date is kept as written, and unknown fields stay readable through `raw`.
  const auto m = upd::read_manifest(nlohmann::json::parse(
      R"({"version":"vv1.4.0+7","notes":"n","pub_date":"2024-05-01T12:00:00.5+02:00","x":1,
          "url":"https://h.example/a","signature":"s"})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version.to_string(), "1.4.0+7");
  EXPECT_EQ(m->notes, "n");
  EXPECT_EQ(m->pub_date, "2024-05-01T12:00:00.5+02:00");
  EXPECT_EQ(m->raw["x"], 1);
}

// The cases cover these rules: a lowercase t and z are accepted; a fraction needs at least one
// digit; an offset needs its colon and an hour below 24; second 60 is accepted; February 29 is
// checked against the year (2024 valid, 2023 not). Month and day need two digits, and nothing may
// follow the time.
TEST(UpdaterManifest, Rfc3339) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"2024-05-01T12:00:00Z", true},
      {"2024-05-01t12:00:00z", true},
      {"2024-05-01T12:00:00.123456Z", true},
      {"2024-05-01T12:00:00-07:30", true},
      {"2024-02-29T00:00:00Z", true},
      {"2016-12-31T23:59:60Z", true},  // leap second
      {"2024-05-01", false},
      {"2024-05-01T12:00Z", false},
      {"2024-05-01T12:00:00", false},
      {"2024-05-01 12:00:00Z", false},
      {"2023-02-29T00:00:00Z", false},
      {"2024-13-01T00:00:00Z", false},
      {"2024-05-01T24:00:00Z", false},
      {"2024-05-01T12:00:00.Z", false},
      {"2024-05-01T12:00:00+0200", false},
      {"2024-05-01T12:00:00Z ", false},
      {"2024-5-01T12:00:00Z", false},
      {"2024-05-01T12:00:00+24:00", false},
  };
  for (const Case& c : cases) EXPECT_EQ(upd::is_rfc3339(c.text), c.valid) << c.text;
}

// target_keys lists the kind's own key first and the generic key after it, and choose_target takes
// the first key found under platforms. For example, AppImage on `generic` misses
// linux-x86_64-appimage and finds linux-x86_64. With no platforms at all, the top-level pair is
// used and reported under the first key, as with linux-x86_64-rpm. With platforms but no matching
// key, nothing is chosen.
TEST(UpdaterManifest, TargetChoice) {
  const std::string both =
      R"({"version":"1.4.0","url":"https://h.example/top","signature":"top","platforms":{
        "linux-x86_64":{"url":"https://h.example/generic","signature":"g"},
        "linux-x86_64-appimage":{"url":"https://h.example/appimage","signature":"a"}}})";
  const std::string generic =
      R"({"version":"1.4.0","platforms":{"linux-x86_64":{"url":"https://h.example/generic","signature":"g"}}})";
  const std::string others =
      R"({"version":"1.4.0","url":"https://h.example/top","signature":"top","platforms":{
        "darwin-aarch64":{"url":"https://h.example/mac","signature":"m"}}})";
  const std::string top = R"({"version":"1.4.0","url":"https://h.example/top","signature":"top"})";
  struct Case {
    const std::string* manifest;
    upd::PackageKind kind;
    const char* key;  // nullptr: no match
    const char* url;
  } cases[] = {
      {&both, upd::PackageKind::AppImage, "linux-x86_64-appimage", "https://h.example/appimage"},
      {&both, upd::PackageKind::Deb, "linux-x86_64", "https://h.example/generic"},
      {&both, upd::PackageKind::Unknown, "linux-x86_64", "https://h.example/generic"},
      {&generic, upd::PackageKind::AppImage, "linux-x86_64", "https://h.example/generic"},
      {&others, upd::PackageKind::AppImage, nullptr, nullptr},  // top level ignored
      {&top, upd::PackageKind::Rpm, "linux-x86_64-rpm", "https://h.example/top"},
      {&top, upd::PackageKind::Unknown, "linux-x86_64", "https://h.example/top"},
  };
  for (const Case& c : cases) {
    const auto m = upd::read_manifest(nlohmann::json::parse(*c.manifest));
    ASSERT_TRUE(m);
    const auto chosen = upd::choose_target(*m, upd::target_keys(c.kind));
    if (!c.key) {
      EXPECT_FALSE(chosen) << *c.manifest;
      continue;
    }
    ASSERT_TRUE(chosen) << *c.manifest;
    EXPECT_EQ(chosen->first, c.key);
    EXPECT_EQ(chosen->second.url.href(), c.url);
  }
  EXPECT_EQ(upd::target_keys(upd::PackageKind::AppImage),
            (std::vector<std::string>{"linux-x86_64-appimage", "linux-x86_64"}));
  EXPECT_EQ(upd::target_keys(upd::PackageKind::Unknown),
            (std::vector<std::string>{"linux-x86_64"}));
}

// Placeholders are replaced both in the percent-encoded form the parser gives in a path and in the
// literal form kept in a query. A literal %7B%7Barch%7D%7D in the endpoint is replaced too, as is
// every repeat. An unknown placeholder stays, still encoded. The '+' of the version is sent as
// %2B.
TEST(UpdaterAddress, Placeholders) {
  struct Case {
    const char* endpoint;
    upd::PackageKind kind;
    const char* address;
  } cases[] = {
      {"https://u.example/latest/updater.json", upd::PackageKind::AppImage,
       "https://u.example/latest/updater.json"},
      // In a path the parser has already encoded the braces.
      {"https://u.example/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}.json",
       upd::PackageKind::Deb, "https://u.example/linux/x86_64/1.2.3-rc.1%2B7/deb.json"},
      // In a query they stay as written.
      {"https://u.example/u?v={{current_version}}&k={{bundle_type}}&t={{target}}-{{arch}}",
       upd::PackageKind::Unknown, "https://u.example/u?v=1.2.3-rc.1%2B7&k=unknown&t=linux-x86_64"},
      {"https://u.example/%7B%7Barch%7D%7D/{{arch}}?a={{arch}}{{arch}}", upd::PackageKind::Rpm,
       "https://u.example/x86_64/x86_64?a=x86_64x86_64"},
      {"https://u.example/{{other}}", upd::PackageKind::Rpm, "https://u.example/%7B%7Bother%7D%7D"},
  };
  for (const Case& c : cases) {
    const auto endpoint = tavren::url::Url::parse(c.endpoint);
    ASSERT_TRUE(endpoint) << c.endpoint;
    EXPECT_EQ(upd::request_address(*endpoint, v("1.2.3-rc.1+7"), c.kind), c.address);
  }
  // In these examples only the '+' changes; dots, hyphens and letters pass through.
  EXPECT_EQ(upd::encode_version(v("0.2.60")), "0.2.60");
  EXPECT_EQ(upd::encode_version(v("1.0.0-a.b+c.7")), "1.0.0-a.b%2Bc.7");
}

// A kind is recognised only when the exact prefix is followed by exactly three letters in
// uppercase. Lowercase, a fourth or missing letter, or a one-letter change in the prefix all give
// Unknown.
TEST(UpdaterPackageKind, Marker) {
  const std::string prefix = std::string("TAVREN-DESKTOP-") + "PKG-KIND:";
  struct Case {
    std::string marker;
    upd::PackageKind kind;
  } cases[] = {
      {prefix + "DEB", upd::PackageKind::Deb},
      {prefix + "RPM", upd::PackageKind::Rpm},
      {prefix + "APP", upd::PackageKind::AppImage},
      {prefix + "---", upd::PackageKind::Unknown},
      {prefix + "deb", upd::PackageKind::Unknown},
      {prefix + "DEBX", upd::PackageKind::Unknown},  // another length
      {prefix + "DE", upd::PackageKind::Unknown},
      {std::string("TAVREN-DESKTOP-PKG-KINE:") + "DEB", upd::PackageKind::Unknown},
  };
  for (const Case& c : cases)
    EXPECT_EQ(upd::package_kind_from_marker(c.marker), c.kind) << c.marker;
  // This test program was never packaged.
  EXPECT_EQ(upd::package_kind(), upd::PackageKind::Unknown);
  EXPECT_EQ(upd::package_kind_name(upd::PackageKind::AppImage), "appimage");
  EXPECT_EQ(upd::package_kind_name(upd::PackageKind::Unknown), "unknown");
}

// The download buffer: sized ahead from Content-Length, or grown while the body arrives.
TEST(UpdaterPackageBytes, GrowsWithoutLosingBytes) {
  std::string expected;
  upd::PackageBytes grown;
  std::string piece(64 * 1024 + 3, '\0');
  // Each piece is 64 KiB + 3 bytes, not a power of two, and its contents depend on i. A lost,
  // repeated or reordered piece therefore shows up in the final comparison.
  for (int i = 0; i < 60; ++i) {  // about 3.8 MiB, past several doublings
    for (size_t k = 0; k < piece.size(); ++k) piece[k] = char(i * 31 + k);
    ASSERT_TRUE(grown.append(piece.data(), piece.size()));
    expected += piece;
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(grown.data()), grown.size()), expected);

  upd::PackageBytes sized;
  // After reserving 10 bytes, appending exactly 10 keeps the same storage. One more byte is still
  // accepted, and a move carries all 11 bytes into the new object.
  ASSERT_TRUE(sized.reserve(10));
  const uint8_t* start = sized.data();
  ASSERT_TRUE(sized.append("0123456789", 10));
  EXPECT_EQ(sized.data(), start);     // no move while the announced size holds
  ASSERT_TRUE(sized.append("x", 1));  // more than announced is still taken
  upd::PackageBytes moved = std::move(sized);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(moved.data()), moved.size()), "0123456789x");
}

}  // namespace
