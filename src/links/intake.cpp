#include <glib.h>

#include <algorithm>

#include "links/links.h"

namespace tavren::links {

std::optional<url::Url> command_line_link(const std::vector<std::string>& schemes,
                                          const std::vector<std::string>& argv) {
  if (schemes.empty() || argv.size() != 2) return std::nullopt;
  const std::string& argument = argv[1];
  // A start-up argument that is not UTF-8 cannot be a link (forwarded ones arrive repaired).
  if (!g_utf8_validate(argument.data(), static_cast<gssize>(argument.size()), nullptr))
    return std::nullopt;
  auto link = url::Url::parse(argument);
  if (!link || std::find(schemes.begin(), schemes.end(), link->scheme()) == schemes.end())
    return std::nullopt;
  return link;
}

}  // namespace tavren::links
