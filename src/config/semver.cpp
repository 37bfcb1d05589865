/*
 * Turns strict semantic-version text into a SemVer and back. parse first strips the build suffix
 * after the first "+", then the pre-release after the first "-" of what remains. The rest must be
 * exactly three numeric parts, each checked by number(). to_string rebuilds the text and leaves
 * out any empty pre-release or build part.
 */
#include <charconv>

#include "config/config.h"

namespace tavren::config {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// A numeric identifier: digits, no leading zero, within 64 bits.
std::optional<uint64_t> number(std::string_view s) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  // from_chars reports result_out_of_range above 2^64-1, so "18446744073709551616" is refused, not
  // wrapped.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Dot-separated identifiers; pre-release numbers may not carry leading zeros, build ones may.
bool identifiers(std::string_view s, bool pre_release) {
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return false;
    for (char c : id)
      if (!is_identifier_char(c)) return false;
    // "01" is refused here, but "0" and "0a" pass, since only all-digit identifiers longer than
    // one character count.
    if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  if (size_t plus = text.find('+'); plus != text.npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // The build part is already gone, so in "1.0.0+a-b" the dash in the build is not read as a
  // pre-release.
  if (size_t dash = text.find('-'); dash != text.npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    size_t dot = text.find('.');
    if ((i < 2) == (dot == text.npos)) return std::nullopt;  // exactly two dots
    auto value = number(text.substr(0, dot));
    if (!value) return std::nullopt;
    *parts[i] = *value;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

}  // namespace tavren::config
