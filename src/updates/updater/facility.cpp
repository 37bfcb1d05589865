// The updater facility: what the running shell tells the updater, read once at start-up.
#include <glib.h>

#include "updates/updater/updater.h"

namespace tavren::updates {
namespace {

// Late enough that the clean-up never competes with start-up for the disk or a core.
constexpr guint leftover_delay_seconds = 10;

struct Sweep {
  shell::Application app;
  std::filesystem::path install_path;
};

}  // namespace

shell::Result<void> Updater::initialize(shell::Application& app) {
  context_ = running_context(app.config());
  if (context_.install_path)
    g_timeout_add_seconds_full(
        G_PRIORITY_LOW, leftover_delay_seconds,
        [](gpointer data) -> gboolean {
          auto* sweep = static_cast<Sweep*>(data);
          sweep->app.spawn_blocking([path = sweep->install_path] {
            InstallSystem system;
            remove_stale_leftovers(path, system);
          });
          return G_SOURCE_REMOVE;
        },
        new Sweep{app, *context_.install_path},
        [](gpointer data) { delete static_cast<Sweep*>(data); });
  return {};
}

}  // namespace tavren::updates
