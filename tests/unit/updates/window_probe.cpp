// A small shell for the update window tests: the e2e test configuration (hosted app on
// 127.0.0.1:47310), the main window with the update object's script, the update commands behind
// the real dispatcher and channel, and a scripted updater that prints what it is asked on stdout.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "config/config.h"
#include "shell/shell.h"
#include "updates/updates.h"

using namespace tavren;
using namespace tavren::shell;

namespace {

void say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// Offers 1.4.0 from the release archive (PROBE_OFFER_URL replaces its download URL); downloads,
// verifies and installs without fail; restarting only says so, so the page stays to be asked.
updates::Actions scripted(std::string archive) {
  return {
      .check = [archive](const Application&,
                         std::chrono::milliseconds timeout) -> updates::Actions::CheckResult {
        say("check " + std::to_string(timeout.count()));
        const char* url = std::getenv("PROBE_OFFER_URL");
        updates::UpdateOffer offer;
        offer.version = "1.4.0";
        offer.download_url = *url::Url::parse(url ? url : archive + "/releases/tavren.AppImage");
        return offer;
      },
      .download_and_verify =
          [](const updates::UpdateOffer& offer) -> updates::Actions::DownloadResult {
        say("download " + offer.download_url.href());
        char path[] = "/tmp/tavren-probe-package-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0 || write(fd, "pkg", 3) != 3)
          return std::unexpected(
              updates::DownloadError{updates::DownloadErrorKind::Staging, "cannot stage"});
        updates::StagedPackage staged(fd, path);
        staged.set_size(3);
        return staged;
      },
      .install = [](const updates::UpdateOffer& offer,
                    updates::StagedPackage& staged) -> updates::Actions::InstallResult {
        say("install " + offer.version + " " + std::to_string(staged.size()));
        return {};
      },
      .restart = [](Application&) { say("restart"); },
  };
}

Result<void> setup(Application& app) {
  WindowBuilder builder(app, app.config().windows.at(0));
  if (app.args().size() > 1) builder.start_url(app.args()[1]);
  builder.add_document_start_script(updates::bridge(app.config().hosted_origin));
  auto window = builder.build();
  if (!window) return std::unexpected(window.error());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  auto config = config::embedded();
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().message.c_str());
    return 2;
  }
  const std::string archive = config->release_archive_origin;
  auto app = Builder()
                 .manage(updates::Updates(scripted(archive)))
                 .commands(updates::dispatch)
                 .setup(setup)
                 .build(std::move(*config), argc, argv);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 2;
  }
  app->run([](Application&, RunEvent) {});
}
