#include <nlohmann/json.hpp>

#include "notifications/notifications.h"
#include "shell/page_commands.h"

namespace tavren::embedded {
extern const std::string_view notification_bridge_js;
}

namespace tavren::notifications {

std::string bridge(std::string_view origin) {
  // The object exists only in documents of the hosted origin.
  return shell::origin_guarded(origin, embedded::notification_bridge_js, false);
}

}  // namespace tavren::notifications
