#include <cstdint>

#include "facilities/single_instance/single_instance.h"

namespace tavren::facilities {

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  while (i < n) {
    uint8_t b = byte(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Length and the permitted range of the second byte (rules out overlongs, surrogates and
    // code points above U+10FFFF).
    size_t len = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF)
      len = 2;
    else if (b == 0xE0)
      len = 3, lo = 0xA0;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF)
      len = 3;
    else if (b == 0xED)
      len = 3, hi = 0x9F;
    else if (b == 0xF0)
      len = 4, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3)
      len = 4;
    else if (b == 0xF4)
      len = 4, hi = 0x8F;
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t k = i + 1;
    bool ok = true;
    for (size_t j = 1; j < len; ++j, ++k) {
      uint8_t lower = j == 1 ? lo : 0x80, upper = j == 1 ? hi : 0xBF;
      if (k >= n || byte(k) < lower || byte(k) > upper) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // The maximal subpart up to the offending byte becomes one replacement character.
      out += kReplacement;
      i = k;
    }
  }
  return out;
}

std::string instance_bus_name(std::string_view identifier) {
  return std::string(identifier) + ".SingleInstance";
}

std::string instance_object_path(std::string_view bus_name) {
  std::string path(bus_name);
  for (char& c : path)
    if (c == '.') c = '/';
  for (char& c : path)
    if (c == '-') c = '_';
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

}  // namespace tavren::facilities
