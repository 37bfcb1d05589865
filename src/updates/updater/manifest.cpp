// Reading the update manifest, choosing the target entry, and building request addresses.
#include <string>
#include <string_view>

#include "updates/updater/updater.h"

namespace tavren::updates {
namespace {

using Json = nlohmann::json;

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string wrong_type(std::string_view key, std::string_view expected) {
  return "invalid type for `" + std::string(key) + "`: expected " + std::string(expected);
}

// An optional string member: absent and null both mean none.
std::expected<std::optional<std::string>, std::string> optional_string(const Json& object,
                                                                       std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  // A present value of any other JSON type is an error rather than none, so a number given for
  // `notes` fails the manifest.
  if (!it->is_string()) return std::unexpected(wrong_type(key, "a string"));
  return it->get<std::string>();
}

// A url/signature pair; `where` prefixes the key names in errors.
std::expected<PlatformEntry, std::string> read_entry(const Json& object, const std::string& where) {
  // Presence and type of both fields are checked before the URL text is parsed, so a manifest
  // lacking `signature` reports that even when its URL is also unparsable.
  auto url_text = optional_string(object, "url");
  if (!url_text) return std::unexpected(where + url_text.error());
  if (!*url_text) return std::unexpected(missing(where + "url"));
  auto signature = optional_string(object, "signature");
  if (!signature) return std::unexpected(where + signature.error());
  if (!*signature) return std::unexpected(missing(where + "signature"));
  auto url = url::Url::parse(**url_text);
  if (!url) return std::unexpected("`" + where + "url` is not a URL: " + **url_text);
  return PlatformEntry{std::move(*url), std::move(**signature)};
}

// The bounds check comes first, so callers may probe positions past the end: digits("12a", 0, 2)
// is true, digits("12a", 0, 3) is false and digits("12", 1, 2) is false.
bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Does no checking of its own; callers run digits over the same range first. Example: "09" gives
// 0, then 0 * 10 + 9 = 9.
int number(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// month must already be 1 to 12, as it indexes the table. Years divisible by 100 are leap only
// when divisible by 400, so month 2 has 28 days in year 100 and 29 in year 400.
int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

// Once s holds at least 20 characters, every index this test reads (up to 18) exists; digits
// checks its own bounds, so testing it before the length is harmless. Twenty is the shortest
// accepted form: seconds followed by Z.
bool is_rfc3339(std::string_view s) {
  // full-date "T" full-time: YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
      !digits(s, 8, 2) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2) || s[13] != ':' ||
      !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2))
    return false;
  const int year = number(s, 0, 4), month = number(s, 5, 2), day = number(s, 8, 2);
  // The day is checked against its own month, so day 31 of month 4, or day 29 of month 2 in a
  // non-leap year, is refused.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  // Second 60 is a leap second.
  if (number(s, 11, 2) > 23 || number(s, 14, 2) > 59 || number(s, 17, 2) > 60) return false;
  std::size_t at = 19;
  if (s[at] == '.') {
    const std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return false;
  }
  // A fraction may run to the end of the string, leaving no zone, which is refused.
  if (at >= s.size()) return false;
  if (s[at] == 'Z' || s[at] == 'z') return at + 1 == s.size();
  if (s[at] != '+' && s[at] != '-') return false;
  // A numeric offset is exactly six characters ending the string: with no fraction at is 19, so
  // the whole text must be 25 characters long.
  return at + 6 == s.size() && digits(s, at + 1, 2) && s[at + 3] == ':' && digits(s, at + 4, 2) &&
         number(s, at + 1, 2) <= 23 && number(s, at + 4, 2) <= 59;
}

std::expected<Manifest, std::string> read_manifest(const Json& value) {
  if (!value.is_object()) return std::unexpected("the manifest is not a JSON object");
  Manifest m;
  m.raw = value;

  // `name` stands in for `version`; both at once is ambiguous and refused.
  const bool has_version = value.contains("version"), has_name = value.contains("name");
  if (has_version && has_name) return std::unexpected("duplicate field `version` (and `name`)");
  if (!has_version && !has_name) return std::unexpected(missing("version"));
  // Only one of the two keys is present here, so whichever it is names the value in later error
  // texts.
  const char* version_key = has_version ? "version" : "name";
  const Json& version = value.at(version_key);
  if (!version.is_string()) return std::unexpected(wrong_type(version_key, "a string"));
  auto parsed = parse_release_version(version.get<std::string>());
  if (!parsed)
    return std::unexpected("`" + std::string(version_key) +
                           "` is not a semantic version: " + version.get<std::string>());
  m.version = std::move(*parsed);

  auto notes = optional_string(value, "notes");
  if (!notes) return std::unexpected(notes.error());
  m.notes = std::move(*notes);

  auto pub_date = optional_string(value, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  // Absent or null passes with no check; only a present string must be a valid date-time.
  if (*pub_date && !is_rfc3339(**pub_date))
    return std::unexpected("`pub_date` is not an RFC 3339 date-time: " + **pub_date);
  m.pub_date = std::move(*pub_date);

  const auto platforms = value.find("platforms");
  // A null `platforms` counts as absent and falls through to the top-level pair below.
  if (platforms != value.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return std::unexpected(wrong_type("platforms", "an object"));
    m.has_platforms = true;
    // One bad entry fails the whole manifest, even one for a target this program never asks for.
    for (const auto& [key, entry] : platforms->items()) {
      const std::string where = "platforms." + key + ".";
      if (!entry.is_object()) return std::unexpected(wrong_type("platforms." + key, "an object"));
      auto read = read_entry(entry, where);
      if (!read) return std::unexpected(read.error());
      m.platforms.emplace_back(key, std::move(*read));
    }
  } else {
    // Without `platforms` the top-level pair serves every target and is required.
    auto read = read_entry(value, "");
    if (!read) return std::unexpected(read.error());
    // choose_target reads this pair only when has_platforms is false.
    m.top_level = std::move(*read);
  }
  return m;
}

// Most specific first: Deb gives {"linux-x86_64-deb", "linux-x86_64"}, and Unknown gives the
// generic key alone.
std::vector<std::string> target_keys(PackageKind kind) {
  const std::string base = "linux-x86_64";
  if (kind == PackageKind::Unknown) return {base};
  return {base + "-" + std::string(package_kind_name(kind)), base};
}

std::optional<std::pair<std::string, PlatformEntry>> choose_target(
    const Manifest& manifest, const std::vector<std::string>& keys) {
  if (keys.empty()) return std::nullopt;
  if (!manifest.has_platforms) {
    if (!manifest.top_level) return std::nullopt;
    // The top-level pair is reported under the first, most specific key.
    return std::pair{keys.front(), *manifest.top_level};
  }
  // Keys are tried in their order and the first with an entry wins, so a kind-specific entry beats
  // the generic one; entries that match no key yield nullopt.
  for (const std::string& key : keys)
    for (const auto& [name, entry] : manifest.platforms)
      if (name == key) return std::pair{key, entry};
  return std::nullopt;
}

std::string request_address(const url::Url& endpoint, const config::SemVer& current,
                            PackageKind kind) {
  // Values line up with the placeholders below by index; bundle_type comes from package_kind_name,
  // so Unknown gives "unknown".
  const std::string values[] = {encode_version(current), "linux", "x86_64",
                                std::string(package_kind_name(kind))};
  static constexpr std::string_view encoded[] = {"%7B%7Bcurrent_version%7D%7D",
                                                 "%7B%7Btarget%7D%7D", "%7B%7Barch%7D%7D",
                                                 "%7B%7Bbundle_type%7D%7D"};
  static constexpr std::string_view plain[] = {"{{current_version}}", "{{target}}", "{{arch}}",
                                               "{{bundle_type}}"};
  std::string text = endpoint.href();
  // Searching resumes after the inserted text, so a value that itself contains a placeholder is
  // not expanded again; replacing "{{arch}}" with "x86_64" moves the search six characters on.
  const auto replace_all = [&text](std::string_view from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  };
  // Both the percent-encoded and the plain spellings are replaced, so the placeholders are found
  // whether or not href() left the braces encoded.
  for (int i = 0; i < 4; ++i) replace_all(encoded[i], values[i]);
  for (int i = 0; i < 4; ++i) replace_all(plain[i], values[i]);
  return text;
}

}  // namespace tavren::updates
