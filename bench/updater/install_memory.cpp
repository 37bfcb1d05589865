// Peak resident memory of installing one AppImage package, in a fresh process.
// Usage: updater_install_memory <package file> [<MiB of filler to make it first>]
// With a size, first writes that many MiB as an AppImage (<file>) and as a gzip-compressed tar
// holding it (<file>.tgz) and exits. Without, installs <file> over a copy of the same size in a
// temporary folder and prints: <package bytes> <VmHWM KiB before reading> <VmHWM KiB after>.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "updates/updater/updater.h"

namespace fs = std::filesystem;
namespace upd = tavren::updates;

namespace {

long vm_hwm_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Incompressible filler, so the compressed package is as large as the plain one.
int make(const fs::path& file, std::size_t mib) {
  std::ofstream out(file, std::ios::binary);
  out.write(
      "\x7f"
      "ELF",
      4);
  uint64_t x = 88172645463325252ull;
  std::string block(1 << 20, '\0');
  for (std::size_t m = 0; m < mib; ++m) {
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    out.write(block.data(), std::streamsize(block.size()));
  }
  out.close();
  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  const std::string command = "tar -czf '" + file.string() + ".tgz' -C '" + dir.string() + "' '" +
                              file.filename().string() + "'";
  return std::system(command.c_str()) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) return make(argv[1], std::size_t(std::atol(argv[2])));
  if (argc != 2) return 2;
  char pattern[] = "/tmp/tavren-install-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  const fs::path app = dir / "Tavren.AppImage";
  fs::copy_file(argv[1], app);
  fs::permissions(app, fs::perms::owner_all);

  const long before = vm_hwm_kib();
  // Held the way the download holds it.
  upd::PackageBytes bytes;
  std::ifstream in(argv[1], std::ios::binary);
  bytes.reserve(std::size_t(fs::file_size(argv[1])));
  char chunk[1 << 16];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
    bytes.append(chunk, std::size_t(in.gcount()));

  upd::UpdateOffer offer;
  offer.install_path = app;
  offer.package_kind = upd::PackageKind::AppImage;
  setenv("TMPDIR", dir.c_str(), 1);
  const auto done = upd::install(offer, bytes.bytes());
  const long after = vm_hwm_kib();
  fs::remove_all(dir);
  if (!done) {
    std::fprintf(stderr, "install failed: %s\n", done.error().detail.c_str());
    return 1;
  }
  std::printf("%zu %ld %ld\n", bytes.size(), before, after);
  return 0;
}
