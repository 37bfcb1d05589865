// The production actions: the updater facility for the check, the download and the installation,
// and the shell's restart.
#include "updater/updater.h"

namespace tavren::updater {
namespace {

namespace fu = facilities::updater;

Actions production_actions() {
  return Actions{
      .check = [](const Application& app,
                  std::chrono::milliseconds timeout) -> Actions::CheckResult {
        const auto* facility = app.facility<fu::Updater>();
        // Start-up always registers it; without it there is no updater to create.
        if (!facility)
          return std::unexpected(
              fu::CheckError{fu::CheckErrorKind::NoEndpoints, "the updater is not registered"});
        return facility->check(timeout);
      },
      .download_and_verify =
          [](const UpdateOffer& offer) { return fu::download_and_verify(offer); },
      .install = [](const UpdateOffer& offer,
                    std::span<const uint8_t> bytes) { return fu::install(offer, bytes); },
      .restart = [](Application& app) { app.request_restart(); },
  };
}

}  // namespace

Updates::Updates() : Updates(production_actions()) {}

}  // namespace tavren::updater
