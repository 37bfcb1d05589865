// The package-kind marker. Packaging rewrites the last three bytes of this text inside the
// executable file, so the value must be read from memory at run time: the array is volatile and
// its length is recorded beside it, which keeps the compiler from folding either.
#include <cstddef>
#include <string>

#include "updates/updater/updater.h"

namespace tavren::updates {
namespace {

constexpr std::size_t kMarkerSize = 27;
constexpr std::size_t kPrefixSize = 24;

// The only copy of the fixed prefix in the program; packaging/set-package-kind looks for it.
const volatile char marker_text[kMarkerSize + 1] = "TAVREN-DESKTOP-PKG-KIND:---";

struct MarkerRef {
  const volatile char* data;
  std::size_t size;
};
const volatile MarkerRef marker{marker_text, kMarkerSize};

// Copies the marker out of memory byte by byte, through the recorded length.
std::string read_marker() {
  const std::size_t size = marker.size;
  const volatile char* data = marker.data;
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = data[i];
  return text;
}

}  // namespace

PackageKind package_kind_from_marker(std::string_view text) {
  if (text.size() != kMarkerSize) return PackageKind::Unknown;
  // The prefix is taken from the marker in memory so that no second copy of it exists.
  const std::string own = read_marker();
  if (own.size() < kPrefixSize || text.substr(0, kPrefixSize) != own.substr(0, kPrefixSize))
    return PackageKind::Unknown;
  const std::string_view tail = text.substr(kPrefixSize);
  if (tail == "DEB") return PackageKind::Deb;
  if (tail == "RPM") return PackageKind::Rpm;
  if (tail == "APP") return PackageKind::AppImage;
  return PackageKind::Unknown;
}

PackageKind package_kind() { return package_kind_from_marker(read_marker()); }

std::string_view package_kind_name(PackageKind kind) {
  switch (kind) {
    case PackageKind::AppImage:
      return "appimage";
    case PackageKind::Deb:
      return "deb";
    case PackageKind::Rpm:
      return "rpm";
    case PackageKind::Unknown:
      break;
  }
  return "unknown";
}

}  // namespace tavren::updates
