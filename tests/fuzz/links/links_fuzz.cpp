// Link intake from a command line, on any arguments: what the shell takes as a link when it is
// started (or another launch forwards its command line). What must hold: nothing crashes; a link
// is taken only from a single UTF-8 argument with a configured scheme; the link taken serialises to
// a URL that is taken again, as itself.
//
// Input: the arguments after the program name, separated by NUL bytes.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "links/links.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, int(detail.size()), detail.data());
  std::abort();
}

const std::vector<std::string> kSchemes = {"tavren-agent", "web+tavren"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> argv{"tavren-desktop"};
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (true) {
    const size_t nul = rest.find('\0');
    argv.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  auto link = tavren::links::command_line_link(kSchemes, argv);
  if (!link) return 0;
  if (argv.size() != 2 || !g_utf8_validate(argv[1].data(), gssize(argv[1].size()), nullptr))
    fail("a link taken from a command line that carries none", argv.back());
  bool known = false;
  for (const std::string& scheme : kSchemes) known = known || link->scheme() == scheme;
  if (!known) fail("a link of another scheme", link->href());
  const std::string href = link->href();
  auto again = tavren::links::command_line_link(kSchemes, {"tavren-desktop", href});
  if (!again || again->href() != href) fail("a taken link is not taken again as itself", href);
  return 0;
}
