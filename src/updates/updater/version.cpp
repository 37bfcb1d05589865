// Version order for releases, and the version text sent in request addresses.
#include <string>
#include <string_view>

#include "updates/updater/updater.h"

namespace tavren::updates {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Numbers of any length, by value: drop leading zeros, then the longer is larger.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  const auto strip = [](std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s;
  };
  const std::string_view x = strip(a), y = strip(b);
  if (x.size() != y.size()) return x.size() <=> y.size();
  return x.compare(y) <=> 0;
}

std::string_view next_identifier(std::string_view& rest) {
  const std::size_t dot = rest.find('.');
  std::string_view id = rest.substr(0, dot);
  rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  return id;
}

// Identifier lists compared one by one; a list that runs out first is lower. `build` adds the
// leading-zero tie break that build metadata needs for a total order.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b, bool build) {
  while (!a.empty() && !b.empty()) {
    const std::string_view x = next_identifier(a), y = next_identifier(b);
    const bool xn = all_digits(x), yn = all_digits(y);
    std::strong_ordering order = std::strong_ordering::equal;
    if (xn && yn) {
      order = compare_numbers(x, y);
      if (order == 0 && build) order = x.size() <=> y.size();
    } else if (xn != yn) {
      order = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = x.compare(y) <=> 0;
    }
    if (order != 0) return order;
  }
  return !a.empty() <=> !b.empty();
}

}  // namespace

std::strong_ordering compare_versions(const config::SemVer& a, const config::SemVer& b) {
  if (auto o = a.major <=> b.major; o != 0) return o;
  if (auto o = a.minor <=> b.minor; o != 0) return o;
  if (auto o = a.patch <=> b.patch; o != 0) return o;
  // A version without pre-release ranks above the same version with one.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto o = compare_identifiers(a.pre, b.pre, false); o != 0) return o;
  // No build metadata ranks below any.
  if (a.build.empty() != b.build.empty())
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_identifiers(a.build, b.build, true);
}

bool same_version(const config::SemVer& a, const config::SemVer& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre &&
         a.build == b.build;
}

std::optional<config::SemVer> parse_release_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return config::SemVer::parse(text);
}

bool is_offered(const config::SemVer& current, const config::SemVer& release,
                bool allow_downgrades) {
  if (allow_downgrades) return !same_version(current, release);
  return compare_versions(release, current) > 0;
}

std::string encode_version(const config::SemVer& version) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : version.to_string()) {
    if (c < 0x20 || c >= 0x7F || c == '+') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace tavren::updates
