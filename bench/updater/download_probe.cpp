// Downloads and verifies one package in a fresh process and reports its peak resident memory.
// The package is staged beside $TMPDIR/Tavren.AppImage and removed when the probe ends.
// Usage: updater_download_probe <url> <pubkey base64> <signature base64> <version>
// Prints: <package bytes> <VmHWM KiB before> <VmHWM KiB after>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "updates/updater/updater.h"

namespace upd = tavren::updates;

static long vm_hwm_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  upd::UpdateOffer offer;
  auto url = tavren::url::Url::parse(argv[1]);
  if (!url) return 2;
  offer.download_url = *url;
  offer.request.pubkey = argv[2];
  offer.signature = argv[3];
  offer.version = argv[4];
  offer.current_version = "0.2.60";
  offer.timeout = std::chrono::seconds(300);
  const char* tmp = std::getenv("TMPDIR");
  offer.install_path = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "Tavren.AppImage";
  const long before = vm_hwm_kib();
  const auto bytes = upd::download_and_verify(offer);
  if (!bytes) {
    std::fprintf(stderr, "download failed: %s\n", bytes.error().detail.c_str());
    return 1;
  }
  std::printf("%zu %ld %ld\n", bytes->size(), before, vm_hwm_kib());
  return 0;
}
