#include <nlohmann/json.hpp>

#include "notifications/notifications.h"

namespace tavren::embedded {
extern const std::string_view notification_bridge_js;
}

namespace tavren::notifications {

std::string bridge(std::string_view origin) {
  // The object exists only in documents of the hosted origin; the origin goes in as a JSON
  // string literal so no origin text can break out of the comparison.
  std::string body(embedded::notification_bridge_js);
  if (!body.ends_with('\n')) body += '\n';
  return "\nif (window.location.origin === " + Json(std::string(origin)).dump() + ") {\n" + body +
         "}\n";
}

}  // namespace tavren::notifications
