#include "updates/updates.h"

namespace tavren::embedded {
extern const std::string_view update_bridge_js;
}

namespace tavren::updates {

std::string bridge(std::string_view origin) {
  // Top-level documents of the origin only: a frame, whatever its origin, gets no update object.
  // The origin goes in as a JSON string literal so no origin text can break out of the guard.
  std::string body(embedded::update_bridge_js);
  if (!body.ends_with('\n')) body += '\n';
  return "\nif (window === window.top && window.location.origin === " +
         Json(std::string(origin)).dump() + ") {\n" + body + "}\n";
}

}  // namespace tavren::updates
