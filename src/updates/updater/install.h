// The two ways of installing, behind install(). Private to the updater.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "updates/updater/updater.h"

namespace tavren::updates {

// An installation failure of `kind`, in the form the installer's functions return it.
inline std::unexpected<InstallError> fail(InstallErrorKind kind, std::string detail) {
  return std::unexpected(InstallError{kind, std::move(detail)});
}

// The names installation gives what it leaves on disk while it runs; the clean-up of leftovers
// finds them by the same names. Each made name ends in six random characters (mkdtemp, mkstemp).
inline constexpr std::string_view kBackupPrefix = "tavren-update-backup-";
inline constexpr std::string_view kBackupName = "current_app.AppImage";
// The new AppImage while it is written beside `target`: "." + its file name + ".update-".
std::string staged_prefix(const std::filesystem::path& target);
// "tavren-update-deb-" or "tavren-update-rpm-"; the package in it is package_file_name(kind).
std::string package_directory_prefix(PackageKind kind);
std::string package_file_name(PackageKind kind);

// A lock taken with InstallSystem::hold for as long as this lives; none when it could not be
// taken (installation goes on unprotected rather than fail).
class Held {
 public:
  Held(InstallSystem& system, const std::filesystem::path& path)
      : system_(system), fd_(system.hold(path).value_or(-1)) {}
  ~Held() {
    if (fd_ >= 0) system_.close(fd_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  InstallSystem& system_;
  int fd_;
};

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
