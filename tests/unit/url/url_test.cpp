// The URL module against the Web Platform Tests vectors (tests/fixtures/url) and the cases the
// shell itself relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "url/host.h"
#include "url/url.h"

using tavren::url::form_serialize;
using tavren::url::form_urlencode;
using tavren::url::Origin;
using tavren::url::same_origin;
using tavren::url::Url;
using tavren::url::utf8_lossy;
using tavren::url::valid_utf8;
using json = nlohmann::json;
using namespace std::string_literals;

namespace {

bool is_high_surrogate_escape(const std::string& s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
  char a = static_cast<char>(std::tolower(s[i + 2])), b = static_cast<char>(std::tolower(s[i + 3]));
  return a == 'd' && (b == '8' || b == '9' || b == 'a' || b == 'b');
}

bool is_low_surrogate_escape(const std::string& s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
  char a = static_cast<char>(std::tolower(s[i + 2])), b = static_cast<char>(std::tolower(s[i + 3]));
  return a == 'd' && (b == 'c' || b == 'd' || b == 'e' || b == 'f');
}

// The vectors are written for JavaScript strings and contain lone surrogates, which a URL
// constructor turns into U+FFFD before parsing. Do the same in the JSON text, so the C++ side
// receives the UTF-8 that a browser would parse.
std::string replace_lone_surrogates(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // The index advances by hand because each branch consumes a different width: 1, 2, 6 or 12
  // characters.
  for (size_t i = 0; i < text.size();) {
    // Any byte outside an escape, including raw UTF-8 bytes, is copied unchanged.
    if (text[i] != '\\') {
      out.push_back(text[i++]);
      continue;
    }
    // A high escape followed directly by a low escape is a valid pair, so all 12 characters are
    // kept as they are.
    if (is_high_surrogate_escape(text, i) && is_low_surrogate_escape(text, i + 6)) {
      out.append(text, i, 12);
      i += 12;
    } else if (is_high_surrogate_escape(text, i) || is_low_surrogate_escape(text, i)) {
      out.append("\\uFFFD");
      i += 6;
    } else {
      out.append(text, i, 2);
      i += 2;
    }
  }
  return out;
}

// Reads a fixture from the directory in the TAVREN_URL_FIXTURES macro. EXPECT_TRUE records a
// missing file without returning, so parsing still runs on whatever text was read.
json load(const std::string& name) {
  std::ifstream file(std::string(TAVREN_URL_FIXTURES) + "/" + name);
  EXPECT_TRUE(file) << name;
  std::stringstream text;
  text << file.rdbuf();
  return json::parse(replace_lone_surrogates(text.str()));
}

// IDNA vectors the host parser is not measured against: input -> reason. (With the Unicode data
// of the ICU we link, every other vector passes.)
const std::map<std::string, std::string>& idna_skips() {
  // Inputs listed here are neither run nor counted, and the IdnaTestV2 test adds this map's size
  // back when it checks the fixture's total of 2032 entries.
  static const std::map<std::string, std::string> skips = {
      {"",
       "plain ToASCII maps the empty string to itself, but a URL host is never empty: domain "
       "to ASCII fails on an empty result and the URL parser rejects an empty special host "
       "before it"},
  };
  return skips;
}

// Vectors that the current rules answer differently: the patch replaces the vector's fields and
// the reason says why. Keyed by the input (for the pathname setter: by the value set).
struct VectorOverride {
  // The patch is merged with json::update: each key in the patch replaces the vector's key of the
  // same name, and every other field is left as the vector has it.
  json patch;
  // The reason is pushed as a SCOPED_TRACE so that a failure on an overridden vector shows why it
  // differs.
  const char* reason;
};

// An "http://<host>/" vector with no base that now parses.
json parsed_http_host(const std::string& host) {
  // The record includes "failure": false, so after the patch the loop compares fields instead of
  // expecting a rejection. The host must already be lowercase, because uppercase XN-- inputs map
  // onto it.
  return {{"failure", false},
          {"href", "http://" + host + "/"},
          {"origin", "http://" + host},
          {"protocol", "http:"},
          {"username", ""},
          {"password", ""},
          {"host", host},
          {"hostname", host},
          {"port", ""},
          {"pathname", "/"},
          {"search", ""},
          {"hash", ""}};
}

// Keys are matched exactly. The third key uses the s suffix so that its leading \0 stays inside
// the std::string, since a plain literal would end at the NUL. UrlTestData looks entries up by
// input and the pathname setter tests by the value set, and their final counts of 8 and 1 must
// change along with this table.
const std::map<std::string, VectorOverride>& vector_overrides() {
  static const char* caret = "\"^\" in a path is now percent-encoded";
  static const char* ascii_host = "an ASCII host is only lowercased, malformed xn-- label or not";
  // A function-local static, built once on first use and shared by every lookup.
  static const std::map<std::string, VectorOverride> overrides = {
      {"foo://host/ !\"$%&'()*+,-./:;<=>@[\\]^_`{|}~",
       {{{"href", "foo://host/%20!%22$%&'()*+,-./:;%3C=%3E@[\\]%5E_%60%7B|%7D~"},
         {"pathname", "/%20!%22$%&'()*+,-./:;%3C=%3E@[\\]%5E_%60%7B|%7D~"}},
        caret}},
      {"wss://host/ !\"$%&'()*+,-./:;<=>@[\\]^_`{|}~",
       {{{"href", "wss://host/%20!%22$%&'()*+,-./:;%3C=%3E@[/]%5E_%60%7B|%7D~"},
         {"pathname", "/%20!%22$%&'()*+,-./:;%3C=%3E@[/]%5E_%60%7B|%7D~"}},
        caret}},
      {"\0\x01\t\n\r\x1F !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~\x7F\xC2\x80\xC2\x81"
       "\xC3\x89\xC3\xA9"s,
       {{{"href",
          "a:/%00%01%1F%20!%22%23$%&'()*+,-./09:;%3C=%3E%3F@AZ[\\]%5E_%60az%7B|%7D~%7F%C2%80%C2%81"
          "%C3%89%C3%A9"},
         {"pathname",
          "/%00%01%1F%20!%22%23$%&'()*+,-./09:;%3C=%3E%3F@AZ[\\]%5E_%60az%7B|%7D~%7F%C2%80%C2%81"
          "%C3%89%C3%A9"}},
        caret}},
      {"http://a.b.c.xn--pokxncvks", {parsed_http_host("a.b.c.xn--pokxncvks"), ascii_host}},
      {"http://a.b.c.XN--pokxncvks", {parsed_http_host("a.b.c.xn--pokxncvks"), ascii_host}},
      {"http://a.b.c.Xn--pokxncvks", {parsed_http_host("a.b.c.xn--pokxncvks"), ascii_host}},
      {"http://10.0.0.xn--pokxncvks", {parsed_http_host("10.0.0.xn--pokxncvks"), ascii_host}},
      {"http://10.0.0.XN--pokxncvks", {parsed_http_host("10.0.0.xn--pokxncvks"), ascii_host}},
      {"http://10.0.0.xN--pokxncvks", {parsed_http_host("10.0.0.xn--pokxncvks"), ascii_host}},
  };
  return overrides;
}

// Applies the override for `key` to `fields`; returns its reason, or nullptr for none.
const char* apply_override(const std::string& key, json& fields) {
  // Both calls return the same static map, so comparing against end() is valid.
  auto it = vector_overrides().find(key);
  if (it == vector_overrides().end()) return nullptr;
  // The fields are patched in place, so callers pass a copy of the vector or its "expected"
  // object.
  fields.update(it->second.patch);
  // Callers count a non-null reason as one override and trace it.
  return it->second.reason;
}

// IDNA vectors holding a code point whose UTS #46 status changed after those vectors were made:
// input -> the host (nullptr: failure), with the change.
struct IdnaOverride {
  // Every entry in the table below gives a string, so each override currently expects the host to
  // parse.
  const char* output;
  const char* reason;
};

// The test requires that the number of overrides applied equals this map's size. A key that
// matches no fixture input, or matches one twice, breaks that equality.
const std::map<std::string, IdnaOverride>& idna_overrides() {
  // Reason strings are shared by many entries, and each is shown through SCOPED_TRACE when its
  // entry applies.
  static const char* kGeorgian = "Georgian capitals map to small letters";
  static const char* kU2183 = "U+2183 maps to U+2184";
  static const char* kU04C0 = "U+04C0 maps to U+04CF";
  static const char* kHangulFiller = "Hangul fillers are ignored";
  static const char* kMusicalFormat = "musical format controls are ignored";
  static const char* kKhmerVowel = "Khmer inherent vowels are ignored";
  static const std::map<std::string, IdnaOverride> overrides = {
      {"\U0001E925\U000E016E\uFF0E\u1844\u10AE", {"xn--de6h.xn--37e857h", kGeorgian}},
      {"\U0001E925\U000E016E.\u1844\u10AE", {"xn--de6h.xn--37e857h", kGeorgian}},
      {"\U0001E903\U000E016E.\u1844\u10AE", {"xn--de6h.xn--37e857h", kGeorgian}},
      {"\U0001E903.\u1844\u10AE", {"xn--de6h.xn--37e857h", kGeorgian}},
      {"\U0001E903\U000E016E\uFF0E\u1844\u10AE", {"xn--de6h.xn--37e857h", kGeorgian}},
      {"\U0001E925.\u1844\u10AE", {"xn--de6h.xn--37e857h", kGeorgian}},
      {"\u00DF\uFF61\U000102F3\u10AC\u0FB8", {"xn--zca.xn--lgd921mvv0m", kGeorgian}},
      {"\u00DF\u3002\U000102F3\u10AC\u0FB8", {"xn--zca.xn--lgd921mvv0m", kGeorgian}},
      {"SS\u3002\U000102F3\u10AC\u0FB8", {"ss.xn--lgd921mvv0m", kGeorgian}},
      {"Ss\u3002\U000102F3\u10AC\u0FB8", {"ss.xn--lgd921mvv0m", kGeorgian}},
      {"SS.\U000102F3\u10AC\u0FB8", {"ss.xn--lgd921mvv0m", kGeorgian}},
      {"Ss.\U000102F3\u10AC\u0FB8", {"ss.xn--lgd921mvv0m", kGeorgian}},
      {"SS\uFF61\U000102F3\u10AC\u0FB8", {"ss.xn--lgd921mvv0m", kGeorgian}},
      {"Ss\uFF61\U000102F3\u10AC\u0FB8", {"ss.xn--lgd921mvv0m", kGeorgian}},
      {"\u10BA\U000102F8\U000E0104\u3002\U0001D7DD\uD7F6\u103A",
       {"xn--ilj2659d.xn--5-dug9054m", kGeorgian}},
      {"\u10BA\U000102F8\U000E0104\u30025\uD7F6\u103A", {"xn--ilj2659d.xn--5-dug9054m", kGeorgian}},
      {"\u10BA\U000102F8.5\uD7F6\u103A", {"xn--ilj2659d.xn--5-dug9054m", kGeorgian}},
      {"\uA846\u3002\u2183\u0FB5\uB1AE-", {"xn--fc9a.xn----qmg097k469k", kU2183}},
      {"\uA846\u3002\u2183\u0FB5\u1102\u116A\u11C1-", {"xn--fc9a.xn----qmg097k469k", kU2183}},
      {"\uA9D0\u04C0\u1BAA\u08F6\uFF0E\uB235", {"xn--s5a04sn4u297k.xn--2e1b", kU04C0}},
      {"\uA9D0\u04C0\u1BAA\u08F6\uFF0E\u1102\u116F\u11BC", {"xn--s5a04sn4u297k.xn--2e1b", kU04C0}},
      {"\uA9D0\u04C0\u1BAA\u08F6.\uB235", {"xn--s5a04sn4u297k.xn--2e1b", kU04C0}},
      {"\uA9D0\u04C0\u1BAA\u08F6.\u1102\u116F\u11BC", {"xn--s5a04sn4u297k.xn--2e1b", kU04C0}},
      {"\u06B9\uFF0E\u1873\u115F", {"xn--skb.xn--g9e", kHangulFiller}},
      {"\u06B9.\u1873\u115F", {"xn--skb.xn--g9e", kHangulFiller}},
      {"SS\uAAF6\u18A5.\u22B6\u10C1\u10B6", {"xn--ss-4epx629f.xn--ifh802b6a", kGeorgian}},
      {"Ss\uAAF6\u18A5.\u22B6\u10C1\u2D16", {"xn--ss-4epx629f.xn--ifh802b6a", kGeorgian}},
      {"\u10BA.\u03A3", {"xn--ilj.xn--4xa", kGeorgian}},
      {"\u10BA.\u03C2", {"xn--ilj.xn--3xa", kGeorgian}},
      {"\u10BA.\u03C3", {"xn--ilj.xn--4xa", kGeorgian}},
      {"\U0001F57C\uFF0E\uFFA0", {"xn--my8h.", kHangulFiller}},
      {"\U0001F57C.\u1160", {"xn--my8h.", kHangulFiller}},
      {"\u03C2\u10C5\u3002\u075A", {"xn--3xa403s.xn--epb", kGeorgian}},
      {"\u03A3\u10C5\u3002\u075A", {"xn--4xa203s.xn--epb", kGeorgian}},
      {"\u03A3\u10C5.\u075A", {"xn--4xa203s.xn--epb", kGeorgian}},
      {"\U00010A57.\u10A9\u10B5", {"xn--pt9c.xn--0kjya", kGeorgian}},
      {"\U00010A57.\u10A9\u2D15", {"xn--pt9c.xn--0kjya", kGeorgian}},
      {"\u10B6\u0366.", {"xn--hva754s.", kGeorgian}},
      {"\u08BB.\u10A3\U0001E012", {"xn--hzb.xn--ukj4430l", kGeorgian}},
      {"\u650C\uABED.\u1896-\u10B8", {"xn--p9ut19m.xn----mck373i", kGeorgian}},
      {"\U0001D175\u30029\U0001E008\u4B3A1.", {".xn--91-030c1650n.", kMusicalFormat}},
      {"\u17B4.\uCB87-", {".xn----938f", kKhmerVowel}},
      {"\u17B4.\u110D\u1170\u11AE-", {".xn----938f", kKhmerVowel}},
      {"\u10C1\u10B16\u0318\u3002\u00DF\u1B03", {"xn--6-8cb7433a2ba.xn--zca894k", kGeorgian}},
      {"\u10C1\u10B16\u0318\u3002SS\u1B03", {"xn--6-8cb7433a2ba.xn--ss-2vq", kGeorgian}},
      {"\u10C1\u2D116\u0318\u3002Ss\u1B03", {"xn--6-8cb7433a2ba.xn--ss-2vq", kGeorgian}},
      {"\u10C1\u10B16\u0318.SS\u1B03", {"xn--6-8cb7433a2ba.xn--ss-2vq", kGeorgian}},
      {"\u10C1\u2D116\u0318.Ss\u1B03", {"xn--6-8cb7433a2ba.xn--ss-2vq", kGeorgian}},
  };
  return overrides;
}

// The cast to unsigned char keeps bytes 0x80 and above from comparing as negative; any such byte
// makes the string non-ASCII.
bool is_ascii(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Works byte by byte: control bytes and space (0x20 and below), DEL, and the listed delimiters
// count as forbidden. An ASCII vector containing any of them, for example "a b", keeps its
// expected failure.
bool has_forbidden_domain_code_point(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7F ||
           std::string_view("#%/:<>?@[\\]^|").find(ch) != std::string_view::npos;
  });
}

// Lowercases byte by byte through an unsigned char cast. In the default C locale only A to Z
// change, so "XN--A.b" becomes "xn--a.b".
std::string ascii_lowercase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Each expected output spells out the number of replacement characters the lossy decoder must
// produce for the malformed input named in why.
TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  // r is the three-byte UTF-8 encoding of U+FFFD, which is repeated once per replaced subpart.
  const std::string r = "\xEF\xBF\xBD";
  // Some literals are split after a hex escape, as in "a\xFF" "b", because a \x escape would
  // otherwise absorb the following hex digit b.
  struct Case {
    std::string in, out;
    const char* why;
  } cases[] = {
      {"tavren-agent://open/x", "tavren-agent://open/x", "ASCII"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "valid multi-byte"},
      {"a\xFF"
       "b",
       "a" + r + "b", "a byte that never occurs"},
      {"a\xE2\x82"
       "b",
       "a" + r + "b", "a truncated sequence is one subpart"},
      {"\xF0\x9F\x98", r, "truncated at the end"},
      {"\xC0\xAF", r + r, "overlong lead byte"},
      {"\xED\xA0\x80", r + r + r, "surrogate"},
      {"\xF4\x90\x80\x80", r + r + r + r, "above U+10FFFF"},
      {"\x80\x80", r + r, "lone continuation bytes"},
  };
  // The why text is streamed into the message, so a failure names the case.
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.why;
}

TEST(Utf8, Validity) {
  struct Case {
    // Built with an explicit length in the NUL case, because std::string from a bare literal would
    // stop at the embedded \0.
    std::string in;
    bool valid;
    const char* why;
  } cases[] = {
      {"", true, "empty"},
      {std::string("a\0b", 3), true, "NUL is a character"},
      {"\xF4\x8F\xBF\xBF", true, "U+10FFFF"},
      {"\xEF\xBB\xBF", true, "a byte order mark is a character"},
      {"\xED\x9F\xBF", true, "the last scalar value before the surrogates"},
      {"\xED\xA0\x80", false, "a surrogate"},
      {"\xE0\x80\xAF", false, "overlong three-byte form"},
      {"\xF4\x90\x80\x80", false, "above U+10FFFF"},
      {"abc\xC3", false, "truncated at the end"},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_utf8(c.in), c.valid) << c.why;
}

}  // namespace

// Runs every object in urltestdata.json, with a base where one is given. The final counts pin the
// fixture, so editing the fixture or the override table means updating 601 and 8.
TEST(UrlTestData, EveryEntryParsesAsExpected) {
  json data = load("urltestdata.json");
  int checked = 0;
  int overridden = 0;
  // Each entry is taken by value, so apply_override patches a copy and not the loaded data.
  for (auto entry : data) {
    // Non-object entries are skipped and do not count toward checked.
    if (!entry.is_object()) continue;
    const std::string input = entry["input"].get<std::string>();
    SCOPED_TRACE("input: " + input);
    // The override is applied before anything is read from the entry, so a patched "failure" or
    // field decides what is expected.
    const char* override_reason = apply_override(input, entry);
    if (override_reason) ++overridden;
    SCOPED_TRACE(override_reason ? override_reason : "as the vector says");
    std::optional<Url> base;
    // A base that is absent, or present but not a string, means the input is parsed with no base.
    if (entry.contains("base") && entry["base"].is_string()) {
      base = Url::parse(entry["base"].get<std::string>());
      // A base that fails to parse must belong to a vector marked as failure. It counts as
      // checked, and the input itself is not parsed.
      if (!base) {
        EXPECT_TRUE(entry.value("failure", false)) << "base did not parse";
        ++checked;
        continue;
      }
    }
    // The pointer refers to the optional's contents, which stay alive for the whole call.
    auto url = Url::parse(input, base ? &*base : nullptr);
    ++checked;
    if (entry.value("failure", false)) {
      // gtest evaluates the streamed message only when the expectation fails, and that happens
      // only when url holds a value, so href() is reached only then.
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    // ASSERT ends the whole test on the first expected success that fails to parse, so later
    // entries go unchecked and the count check never runs.
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), entry["href"]);
    EXPECT_EQ(url->protocol(), entry["protocol"]);
    EXPECT_EQ(url->username(), entry["username"]);
    EXPECT_EQ(url->password(), entry["password"]);
    EXPECT_EQ(url->host(), entry["host"]);
    EXPECT_EQ(url->hostname(), entry["hostname"]);
    EXPECT_EQ(url->port(), entry["port"]);
    EXPECT_EQ(url->pathname(), entry["pathname"]);
    EXPECT_EQ(url->search(), entry["search"]);
    EXPECT_EQ(url->hash(), entry["hash"]);
    // Only vectors that carry an origin have it compared.
    if (entry.contains("origin")) {
      EXPECT_EQ(url->origin().serialize(), entry["origin"]);
    }
    // The serialisation parses back to the same record.
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *url);
  }
  // checked includes entries whose base failed; overridden counts every table key found among the
  // inputs.
  EXPECT_EQ(checked, 601);
  EXPECT_EQ(overridden, 8);
}

// The expected value is worked out in order: the vector's output (failure if there is none), then
// a table override, then the ASCII rule. For example, the ASCII input "XN--A.b" with no forbidden
// byte is expected to give "xn--a.b" even where the vector expects failure.
TEST(IdnaTestV2, HostParserGivesEveryExpectedResult) {
  json data = load("IdnaTestV2.json");
  int checked = 0, ascii_overridden = 0, unicode_overridden = 0;
  for (const auto& entry : data) {
    if (!entry.is_object()) continue;
    const std::string input = entry["input"].get<std::string>();
    // Skipped inputs are left out before counting, and the total at the end adds them back.
    if (idna_skips().contains(input)) continue;
    SCOPED_TRACE("input: " + input);
    ++checked;
    std::optional<std::string> expected;
    // A missing or non-string output leaves expected empty, which means failure.
    if (entry["output"].is_string()) expected = entry["output"].get<std::string>();
    // An override wins over the ASCII rule, because the rule sits in the else branch.
    if (auto it = idna_overrides().find(input); it != idna_overrides().end()) {
      SCOPED_TRACE(it->second.reason);
      expected = it->second.output ? std::optional<std::string>(it->second.output) : std::nullopt;
      ++unicode_overridden;
    } else if (!expected && is_ascii(input) && !has_forbidden_domain_code_point(input)) {
      // The vector's failure comes from UTS #46, which an ASCII host no longer goes through.
      expected = ascii_lowercase(input);
      // Only vectors that expect failure are rewritten. An ASCII input that the vector accepts
      // keeps the vector's output.
      ++ascii_overridden;
    }
    // false selects the mode in which the empty input fails, as the checks at the end of this test
    // show.
    auto host = tavren::url::detail::parse_host(input, false);
    // Both success and failure are mapped onto strings, so one comparison covers expected hosts
    // and expected failures alike.
    EXPECT_EQ(host.value_or("<failure>"), expected.value_or("<failure>"));
    // Where the input holds no URL delimiter, a whole URL around it must agree.
    if (input.find_first_of("/\\?#@:") != std::string::npos) continue;
    auto url = Url::parse("https://" + input + "/x");
    EXPECT_EQ(url.has_value(), host.has_value());
    if (url && host) {
      EXPECT_EQ(url->host(), *host);
      EXPECT_EQ(url->href(), "https://" + *host + "/x");
    }
  }
  // 2032 is the number of fixture entries checked plus those skipped; 593 is the number of failing
  // ASCII vectors that the ASCII rule rewrites.
  EXPECT_EQ(checked + static_cast<int>(idna_skips().size()), 2032);
  EXPECT_EQ(ascii_overridden, 593);
  EXPECT_EQ(unicode_overridden, static_cast<int>(idna_overrides().size()));
  // The skipped empty input: a domain fails, an opaque host may be empty.
  EXPECT_FALSE(tavren::url::detail::parse_host("", false).has_value());
  EXPECT_EQ(tavren::url::detail::parse_host("", true), std::optional<std::string>(""));
}

TEST(SettersTests, PathnameSearchAndHash) {
  json data = load("setters_tests.json");
  int checked = 0, overridden = 0;
  // Each const char* is turned into a std::string, so attribute can be joined with + in the trace.
  for (const std::string attribute : {"pathname", "search", "hash"}) {
    // test is a copy, so the override patch on its "expected" object leaves data unchanged.
    for (auto test : data[attribute]) {
      const std::string href = test["href"];
      const std::string value = test["new_value"];
      SCOPED_TRACE(attribute + " of " + href + " set to " + value);
      auto url = Url::parse(href);
      // Every href in the fixture must parse; a single failure stops the whole test.
      ASSERT_TRUE(url.has_value());
      // The URL API's setters in terms of ours: an empty search or hash removes the component,
      // otherwise one leading "?" or "#" is dropped.
      if (attribute == "pathname") {
        // The path setter takes the value as it is, with no prefix stripped.
        url->set_path(value);
      } else if (attribute == "search") {
        if (value.empty()) {
          url->set_query(std::nullopt);
        } else {
          // The value "?" becomes set_query("") and so keeps an empty query ("?" stays in href),
          // while "" removes the query, matching the difference tested in
          // Setters.NoneAndEmptyDiffer.
          url->set_query(std::string_view(value).substr(value[0] == '?' ? 1 : 0));
        }
      } else {
        if (value.empty()) {
          url->set_fragment(std::nullopt);
        } else {
          url->set_fragment(std::string_view(value).substr(value[0] == '#' ? 1 : 0));
        }
      }
      // Overrides apply only to the pathname setter and are keyed by the value set. They patch the
      // expected object after the setter has run but before it is read.
      const char* override_reason =
          attribute == "pathname" ? apply_override(value, test["expected"]) : nullptr;
      if (override_reason) ++overridden;
      SCOPED_TRACE(override_reason ? override_reason : "as the vector says");
      const json& expected = test["expected"];
      // Each field is compared only when the vector lists it.
      if (expected.contains("href")) {
        EXPECT_EQ(url->href(), expected["href"]);
      }
      if (expected.contains("pathname")) {
        EXPECT_EQ(url->pathname(), expected["pathname"]);
      }
      if (expected.contains("search")) {
        EXPECT_EQ(url->search(), expected["search"]);
      }
      if (expected.contains("hash")) {
        EXPECT_EQ(url->hash(), expected["hash"]);
      }
      ++checked;
    }
  }
  // 46 is the total across the three attributes; exactly one pathname value has an override.
  EXPECT_EQ(checked, 46);
  EXPECT_EQ(overridden, 1);
}

struct OriginCase {
  const char* a;
  const char* b;
  bool same;
};

// Each pair is compared in both orders to check that same_origin is symmetric, and any URL that
// fails to parse stops the test.
TEST(Origins, TupleEqualityAndOpaqueOrigins) {
  const OriginCase cases[] = {
      {"https://app.example/", "https://app.example:443/x?y#z", true},
      {"https://app.example/", "HTTPS://APP.EXAMPLE/", true},
      {"https://app.example/", "https://app.example:8443/", false},
      {"https://app.example/", "http://app.example/", false},
      {"https://app.example/", "https://other.example/", false},
      {"https://app.example/", "https://user:pw@app.example/", true},
      {"http://127.0.0.1/", "http://0x7f.1/", true},
      {"http://127.0.0.1/", "http://localhost/", false},
      {"http://[::1]/", "http://[0:0::1]:80/", true},
      {"https://app.example/", "blob:https://app.example/uuid", true},
      {"about:blank", "about:blank", false},
      {"data:text/plain,x", "data:text/plain,x", false},
      {"file:///tmp/a", "file:///tmp/a", false},
      {"tavren-agent://open/x", "tavren-agent://open/x", false},
      {"blob:tavren-agent://open/x", "blob:tavren-agent://open/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = Url::parse(c.a);
    auto b = Url::parse(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(same_origin(a->origin(), b->origin()), c.same);
    EXPECT_EQ(same_origin(b->origin(), a->origin()), c.same);
  }
  // An opaque origin does not even equal itself.
  Origin opaque = Url::parse("about:blank")->origin();
  EXPECT_TRUE(opaque.opaque);
  EXPECT_FALSE(same_origin(opaque, opaque));
  EXPECT_EQ(opaque.serialize(), "null");
  // An explicit default port in a hand-made origin is the same port.
  Origin explicit_port{false, "https", "app.example", 443};
  EXPECT_TRUE(same_origin(explicit_port, Url::parse("https://app.example")->origin()));
}

// Default ports are dropped, non-ASCII hosts appear in their xn-- form, and a URL without a tuple
// origin serialises as "null".
TEST(Origins, Serialisation) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://app.example/", "https://app.example"},
      {"https://app.example:443/a", "https://app.example"},
      {"http://127.0.0.1:47310/", "http://127.0.0.1:47310"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example"},
      {"https://b\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example"},
      {"mailto:a@b.example", "null"},
  };
  for (const auto& [input, origin] : cases) {
    auto url = Url::parse(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->origin().serialize(), origin) << input;
  }
}

TEST(FormUrlencoded, BytesAndPairs) {
  // A space becomes +, while + and the other listed delimiters are percent-encoded.
  EXPECT_EQ(form_urlencode(" +=&%/"), "+%2B%3D%26%25%2F");
  // Only alphanumerics and *-._ pass unencoded; ~ ! ' ( ) are encoded.
  EXPECT_EQ(form_urlencode("AZaz09*-._~!'()"), "AZaz09*-._%7E%21%27%28%29");
  EXPECT_EQ(form_urlencode("/threads/42?x=1#y"), "%2Fthreads%2F42%3Fx%3D1%23y");
  // Passed as a bare char pointer, the input ends at the embedded \0, so the NUL is not encoded.
  // The next line keeps it by giving a length of 3.
  EXPECT_EQ(form_urlencode("\xC3\xA9\x00"), "%C3%A9");
  EXPECT_EQ(form_urlencode(std::string_view("\xC3\xA9\x00", 3)), "%C3%A9%00");
  // Pairs are joined with &, and an empty name and value still produce "=".
  EXPECT_EQ(form_serialize({{"path", "/a b"}, {"", ""}, {"k", "v&w"}}), "path=%2Fa+b&=&k=v%26w");
  EXPECT_EQ(form_serialize({}), "");
}

TEST(Setters, NoneAndEmptyDiffer) {
  // An empty query and a missing query serialise differently: "" leaves a bare "?", while nullopt
  // removes it.
  auto url = Url::parse("https://app.example/start?x=1#top");
  ASSERT_TRUE(url);
  url->set_path("/threads/42");
  url->set_query("");
  url->set_fragment("path=%2Fthreads");
  EXPECT_EQ(url->href(), "https://app.example/threads/42?#path=%2Fthreads");
  url->set_query(std::nullopt);
  url->set_fragment(std::nullopt);
  EXPECT_EQ(url->href(), "https://app.example/threads/42");
  // Within a query, a space, ' and # are percent-encoded, while ^ is kept.
  url->set_query("desktop-open 'q'#");
  EXPECT_EQ(url->href(), "https://app.example/threads/42?desktop-open%20%27q%27%23");
  url->set_path("/a^b");
  EXPECT_EQ(url->pathname(), "/a%5Eb");
  // A URL with an opaque path keeps it.
  auto mail = Url::parse("mailto:a@b.example");
  mail->set_path("/x");
  EXPECT_EQ(mail->href(), "mailto:a@b.example");
}

TEST(Parse, InputThatIsNotUtf8IsReadAsReplacementCharacters) {
  // Invalid bytes are replaced as in the Utf8 cases above, one replacement character per maximal
  // subpart, and each replacement is then percent-encoded as its three UTF-8 bytes.
  auto url = Url::parse("https://app.example/\xFF\xC3?\xED\xA0\x80");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://app.example/%EF%BF%BD%EF%BF%BD?%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  // The same kind of byte in the host makes the whole parse fail instead of being replaced.
  EXPECT_FALSE(Url::parse("https://b\xFF.example/"));
}

struct HrefCase {
  const char* input;
  // A base that fails to parse leaves base empty, so the input is parsed with no base.
  const char* base;  // nullptr: none
  const char* href;  // nullptr: failure
};

// Behaviour that the vector files in tests/fixtures/url do not reach: file URLs with drive
// letters, dot segments in non-special paths, and spaces before the query of an opaque path.
TEST(Parse, CasesBeyondTheVectors) {
  const HrefCase cases[] = {
      {"file://localhost/a", nullptr, "file:///a"},
      {"file://LOCALHOST", nullptr, "file:///"},
      {"file:///C|/foo", nullptr, "file:///C:/foo"},
      {"file://C|", nullptr, "file:///C:"},
      {"file:///C:/../..", nullptr, "file:///C:/"},
      {"file://example.net/C:/", nullptr, "file://example.net/C:/"},
      {"file:\\\\server\\share", nullptr, "file://server/share"},
      {"file:..", "http://www.example.com/test", "file:///"},
      {"file:C|/m/", "file://host/dir/file", "file://host/C:/m/"},
      {"..", "file:///C:", "file:///C:/"},
      {"/c:/foo/bar", "file:///c:/baz/qux", "file:///c:/foo/bar"},
      {"//C|/x", "file://host/a", "file:///C:/x"},
      {"?x", "file://h/a?b", "file://h/a?x"},
      {"sc://h/..", nullptr, "sc://h/"},
      {"/..?q", "non-std:/a/b", "non-std:/?q"},
      {"x:/..//p", nullptr, "x:/.//p"},
      {"data:space  ?q", nullptr, "data:space %20?q"},
      {"data:space  #f", nullptr, "data:space %20#f"},
      {"data:space  ", nullptr, "data:space"},
      {"a", "about:blank", nullptr},
      {"#frag", "about:blank", "about:blank#frag"},
      {"https://a\xD7\x90/", nullptr, nullptr},  // mixes directions in one label
      {"http://[1:0:0:2::3:0]", nullptr, "http://[1::2:0:0:3:0]/"},
      {"http://0x7f.000.0.1:0080/", nullptr, "http://127.0.0.1/"},
      {"http://4294967296/", nullptr, nullptr},
      // An ASCII host is only lowercased, so malformed xn-- labels pass; it still fails on a
      // forbidden code point (also once percent-decoded) and on a bad IPv4 ending.
      {"file://xn--/", nullptr, "file://xn--/"},
      {"https://xn--z-/", nullptr, "https://xn--z-/"},
      {"https://XN--A.b/", nullptr, "https://xn--a.b/"},
      {"https://xn--a.1/", nullptr, nullptr},
      {"https://xn--%3F/", nullptr, nullptr},
      {"https://\u10A0.xn--/", nullptr, nullptr},  // not ASCII: the xn-- label is checked
      {"sc://XN--/", nullptr, "sc://XN--/"},
      // Code points the UTS #46 table maps or ignores since Unicode 15.1.
      {"https://\u10A0/", nullptr, "https://xn--rkj/"},
      {"https://%E1%82%A0/", nullptr, "https://xn--rkj/"},
      {"https://\u1E9E/", nullptr, "https://xn--zca/"},
      {"https://a\u180Eb.\u00FC/", nullptr, "https://ab.xn--tda/"},
      {"https://a\U0001D173b/", nullptr, "https://ab/"},
      {"https://\u3164/", nullptr, nullptr},     // nothing left
      {"https://%E0%93%80/", nullptr, nullptr},  // an overlong U+04C0 stays invalid
      // "^" is encoded in paths and credentials, but not in queries, fragments or opaque paths.
      {"https://h/a^b?c^d#e^f", nullptr, "https://h/a%5Eb?c^d#e^f"},
      {"sc://h/a^b", nullptr, "sc://h/a%5Eb"},
      {"file:///C:/a^b", nullptr, "file:///C:/a%5Eb"},
      {"x^y", "https://h/d/", "https://h/d/x%5Ey"},
      {"https://u^:p^@h/", nullptr, "https://u%5E:p%5E@h/"},
      {"mailto:a^b", nullptr, "mailto:a^b"},
  };
  // A nullptr href means the parse must fail; otherwise the href must match exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input) + (c.base ? std::string(" against ") + c.base : ""));
    std::optional<Url> base;
    if (c.base) base = Url::parse(c.base);
    auto url = Url::parse(c.input, base ? &*base : nullptr);
    if (c.href == nullptr) {
      EXPECT_FALSE(url.has_value());
    } else {
      ASSERT_TRUE(url.has_value());
      EXPECT_EQ(url->href(), c.href);
    }
  }
  // The encoded space keeps the path stable when the query goes away.
  auto url = Url::parse("data:space  ?q");
  url->set_query(std::nullopt);
  EXPECT_EQ(url->href(), "data:space %20");
  // Reparsing must give the same href. A plain trailing space would be dropped, as the case
  // "data:space  " shows, so the comparison would catch a path that had not been encoded.
  EXPECT_EQ(Url::parse(url->href())->href(), url->href());
}
