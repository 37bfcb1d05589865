// The bridge guard of page_commands.h; the rest of it is templates.
#include "shell/page_commands.h"

namespace tavren::shell {

std::string origin_guarded(std::string_view origin, std::string_view script, bool top_level_only) {
  std::string body(script);
  if (!body.ends_with('\n')) body += '\n';
  return std::string("\nif (") + (top_level_only ? "window === window.top && " : "") +
         "window.location.origin === " + Json(std::string(origin)).dump() + ") {\n" + body + "}\n";
}

}  // namespace tavren::shell
