// The updater facility: what the running shell tells the updater, read once at start-up.
#include "facilities/updater/updater.h"

namespace tavren::facilities::updater {

shell::Result<void> Updater::initialize(shell::Application& app) {
  context_ = running_context(app.config());
  return {};
}

}  // namespace tavren::facilities::updater
