// The configuration document and the access-rule document, on any bytes, each beside the shipped
// other; and the access rules of the shipped documents judging any command, window and page URL.
// What must hold: nothing crashes or throws; a configuration that parses has a main window and an
// http(s) hosted application URL that parses to itself, and rules that find their own commands;
// a call is admitted only for a command with a rule, from one of its windows, by a page of the
// hosted origin.
//
// Input: one selector byte, then the document; for the rules, "<command>\n<window>\n<page URL>".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "../read_file.h"
#include "config/config.h"

namespace {

namespace config = tavren::config;

const std::string& shipped_config() {
  static const std::string text = read_file(TAVREN_SOURCE_DIR "/config/tavren.json");
  return text;
}
const std::string& shipped_access() {
  static const std::string text = read_file(TAVREN_SOURCE_DIR "/config/access.json");
  return text;
}

void check(const std::expected<config::ShellConfig, config::Error>& parsed) {
  if (!parsed) {
    if (parsed.error().message.empty()) fail("a refusal without a reason", "");
    return;
  }
  const config::ShellConfig& c = *parsed;
  if (c.windows.empty()) fail("a configuration without a main window", "");
  const std::string href = c.hosted_url.href();
  if (c.hosted_url.scheme() != "http" && c.hosted_url.scheme() != "https")
    fail("a hosted application URL that is not http(s)", href);
  auto again = tavren::url::Url::parse(href);
  if (!again || again->href() != href) fail("a hosted URL that does not parse to itself", href);
  for (const config::AccessRule& rule : c.access.rules) {
    const config::AccessRule* found = c.access.find(rule.command);
    if (!found || found->command != rule.command)
      fail("a rule that does not find itself", rule.command);
  }
}

void admits(std::string_view text) {
  static const config::ShellConfig shipped = [] {
    auto parsed = config::parse(shipped_config(), shipped_access());
    if (!parsed) fail("the shipped documents do not parse", parsed.error().message);
    return *parsed;
  }();
  const size_t first = text.find('\n');
  if (first == std::string_view::npos) return;
  const size_t second = text.find('\n', first + 1);
  if (second == std::string_view::npos) return;
  const std::string_view command = text.substr(0, first);
  const std::string_view window = text.substr(first + 1, second - first - 1);
  const std::string_view page = text.substr(second + 1);
  if (!shipped.access.admits(command, window, page)) return;
  const config::AccessRule* rule = shipped.access.find(command);
  if (!rule || rule->command != command) fail("admitted a command without a rule", command);
  bool from_window = false;
  for (const std::string& w : rule->windows) from_window = from_window || w == window;
  if (!from_window) fail("admitted a call from another window", window);
  auto url = tavren::url::Url::parse(page);
  if (!url || url->origin().serialize() != shipped.hosted_origin)
    fail("admitted a page of another origin", page);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    switch (data[0] % 3) {
      case 0:
        check(config::parse(text, shipped_access()));
        break;
      case 1:
        check(config::parse(shipped_config(), text));
        break;
      default:
        admits(text);
    }
  } catch (const std::exception& e) {
    fail("an exception escaped", e.what());
  }
  return 0;
}
