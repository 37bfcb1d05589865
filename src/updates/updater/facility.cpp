// The updater facility: what the running shell tells the updater, read once at start-up.
#include "updates/updater/updater.h"

namespace tavren::updates {

shell::Result<void> Updater::initialize(shell::Application& app) {
  context_ = running_context(app.config());
  return {};
}

}  // namespace tavren::updates
