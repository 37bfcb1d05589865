// The production actions: the updater facility for the check, the download and the installation,
// and the shell's restart.
#include "updates/updates.h"

namespace tavren::updates {
namespace {

Actions production_actions() {
  return Actions{
      .check = [](const Application& app,
                  std::chrono::milliseconds timeout) -> Actions::CheckResult {
        const auto* facility = app.facility<Updater>();
        // Start-up always registers it; without it there is no updater to create.
        if (!facility)
          return std::unexpected(
              CheckError{CheckErrorKind::NoEndpoints, "the updater is not registered"});
        return facility->check(timeout);
      },
      .download_and_verify = [](const UpdateOffer& offer) { return download_and_verify(offer); },
      .install = [](const UpdateOffer& offer,
                    StagedPackage& package) { return install(offer, package); },
      .restart = [](Application& app) { app.request_restart(); },
  };
}

}  // namespace

Updates::Updates() : Updates(production_actions()) {}

}  // namespace tavren::updates
