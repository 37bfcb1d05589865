// Installs a package file over an AppImage, stopping for good at one step so the test can kill it
// there: install_probe <install path> <package file> <step number or -1> [streamed].
// "streamed" stages the package beside the install path a piece at a time, as a download does,
// and installs it from there.
// Prints "paused" when it reaches the step, "done" or "failed: ..." when it runs to its end.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "updates/updater/updater.h"

namespace upd = tavren::updates;

namespace {

class PausingSystem : public upd::InstallSystem {
 public:
  explicit PausingSystem(int step) : step_(step) {}
  void reached(upd::InstallStep step) override {
    if (int(step) != step_) return;
    std::printf("paused\n");
    std::fflush(stdout);
    for (;;) pause();
  }

 private:
  int step_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  std::ifstream in(argv[2], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  upd::UpdateOffer offer;
  offer.install_path = argv[1];
  offer.package_kind = upd::PackageKind::AppImage;
  PausingSystem system(std::atoi(argv[3]));
  const std::span<const uint8_t> all(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::expected<void, upd::InstallError> done;
  if (argc == 5) {
    upd::Stager stager(offer, system);
    for (std::size_t at = 0; done && at < all.size(); at += 1 << 20)
      done = stager.write(all.subspan(at, std::min<std::size_t>(1 << 20, all.size() - at)));
    auto staged = stager.finish();
    if (done && !staged) done = std::unexpected(staged.error());
    if (done) done = upd::install(offer, *staged, system);
  } else {
    done = upd::install(offer, all, system);
  }
  std::printf(done ? "done\n" : "failed: %s\n", done ? "" : done.error().detail.c_str());
  return done ? 0 : 1;
}
