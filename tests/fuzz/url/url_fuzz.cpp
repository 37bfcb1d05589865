// The URL parser with and without a base, and the host parser, on any bytes. What must hold:
// nothing crashes or reads out of bounds, a parsed URL's serialisation parses to itself, and a
// parsed host's serialisation parses to itself.
//
// Input: one selector byte, then the text; for a parse against a base, the text is
// "<base>\n<input>".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/host.h"
#include "url/url.h"

namespace {

using tavren::url::Url;

void fail(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s\n  first:  %.*s\n  second: %.*s\n", what, int(a.size()), a.data(),
               int(b.size()), b.data());
  std::abort();
}

void check_round_trip(const Url& url) {
  const std::string href = url.href();
  auto again = Url::parse(href);
  if (!again) fail("a serialised URL does not parse", href, "");
  if (again->href() != href) fail("a serialised URL parses to another", href, again->href());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (selector % 4) {
    case 0: {
      if (auto url = Url::parse(text)) check_round_trip(*url);
      break;
    }
    case 1: {
      const size_t cut = text.find('\n');
      if (cut == std::string_view::npos) break;
      auto base = Url::parse(text.substr(0, cut));
      if (!base) break;
      if (auto url = Url::parse(text.substr(cut + 1), &*base)) check_round_trip(*url);
      break;
    }
    default: {
      const bool opaque = selector % 4 == 3;
      if (auto host = tavren::url::detail::parse_host(text, opaque)) {
        auto again = tavren::url::detail::parse_host(*host, opaque);
        if (!again) fail("a serialised host does not parse", *host, "");
        if (*again != *host) fail("a serialised host parses to another", *host, *again);
      }
      break;
    }
  }
  return 0;
}
