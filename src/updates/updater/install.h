// The two ways of installing, behind install(). Private to the updater.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "updates/updater/updater.h"

namespace tavren::updates {

std::expected<void, InstallError> install_appimage(const std::filesystem::path& target,
                                                   std::span<const uint8_t> bytes,
                                                   InstallSystem& system);

// The same for a package staged beside the install path by the download; used up on every path.
std::expected<void, InstallError> install_appimage(const std::filesystem::path& target,
                                                   StagedPackage& package, InstallSystem& system);

// `kind` is Deb or Rpm.
std::expected<void, InstallError> install_system_package(PackageKind kind,
                                                         const std::filesystem::path& install_path,
                                                         std::span<const uint8_t> bytes,
                                                         InstallSystem& system);
// The same for a package staged in its work directory by the download; the work directory is
// removed on every path.
std::expected<void, InstallError> install_system_package(PackageKind kind, StagedPackage& package,
                                                         InstallSystem& system);

}  // namespace tavren::updates
