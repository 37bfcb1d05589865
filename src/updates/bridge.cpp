#include "shell/page_commands.h"
#include "updates/updates.h"

namespace tavren::embedded {
extern const std::string_view update_bridge_js;
}

namespace tavren::updates {

std::string bridge(std::string_view origin) {
  // Top-level documents of the origin only: a frame, whatever its origin, gets no update object.
  return shell::origin_guarded(origin, embedded::update_bridge_js, true);
}

}  // namespace tavren::updates
