#include <glib.h>
#include <unistd.h>

#include <cstdio>

#include "facilities/single_instance/single_instance.h"

namespace tavren::facilities {

SingleInstance::SingleInstance(InstanceCallback callback) : callback_(std::move(callback)) {}

SingleInstance::SingleInstance(InstanceCallback callback, std::unique_ptr<InstanceGuard> claimed,
                               InstanceGuard::Outcome outcome)
    : callback_(std::move(callback)), guard_(std::move(claimed)), claimed_(outcome) {}

SingleInstance::~SingleInstance() = default;

shell::Result<void> SingleInstance::initialize(shell::Application& app) {
  // The guard's thread must not keep the application alive.
  std::weak_ptr<shell::AppCore> weak = app.core();
  ForwardHandler handler = [weak, callback = callback_](std::vector<std::string> argv,
                                                        std::string cwd) {
    auto core = weak.lock();
    if (!core || !callback) return;
    shell::Application running(core);
    callback(running, argv, cwd);
  };
  InstanceGuard::Outcome outcome = claimed_;
  if (guard_) {
    guard_->handle_with(std::move(handler));
  } else {
    guard_ = std::make_unique<InstanceGuard>(app.config().identity.identifier, std::move(handler));
    auto claimed = guard_->claim(app.args());
    if (!claimed) return std::unexpected(claimed.error());
    outcome = *claimed;
  }
  switch (outcome) {
    case InstanceGuard::Outcome::First:
      // Below the setup hook's priority: answering starts after the main window exists.
      g_idle_add_full(
          G_PRIORITY_DEFAULT_IDLE,
          [](gpointer guard) {
            static_cast<InstanceGuard*>(guard)->serve();
            return G_SOURCE_REMOVE;
          },
          guard_.get(), nullptr);
      break;
    case InstanceGuard::Outcome::Unguarded:
      // The diagnostic trace: silent unless GLib debug output is switched on.
      g_debug("%s", guard_->warning().c_str());
      break;
    case InstanceGuard::Outcome::Forwarded:
      // Nothing else exists yet: no window, no other facility. Leave without running anything.
      std::fflush(nullptr);
      _exit(0);
  }
  return {};
}

void SingleInstance::cleanup(shell::Application&) {
  if (guard_) guard_->release();
}

}  // namespace tavren::facilities
