// The shell's one UTF-8 decoder, on ICU: ill-formed input is replaced per maximal subpart, as the
// Encoding Standard's decoder does, so every module repairs and rejects the same bytes.
#include <unicode/utf8.h>

#include "url/url.h"

namespace tavren::url {

Utf8Step utf8_step(std::string_view s, size_t i) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  auto at = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(bytes, at, length, c);
  Utf8Step step{static_cast<size_t>(at) - i, std::nullopt};
  if (c >= 0) step.code_point = static_cast<char32_t>(c);
  return step;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Utf8Step step = utf8_step(s, i);
    if (!step.code_point) return false;
    i += step.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    Utf8Step step = utf8_step(s, i);
    if (step.code_point)
      out.append(s.substr(i, step.length));
    else
      out.append("\xEF\xBF\xBD");
    i += step.length;
  }
  return out;
}

}  // namespace tavren::url
