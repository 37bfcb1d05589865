// Installation: the format tests, the temporary locations and the AppImage way.
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>

#include "updates/updater/install.h"
#include "updates/updater/updater.h"

namespace tavren::updates {
namespace {

using Path = std::filesystem::path;

// Writes go out in pieces this large, so the only copy of a package in memory is the caller's.
constexpr std::size_t write_piece = std::size_t(1) << 20;

std::unexpected<InstallError> file_error(std::string_view what, const Path& path, int error) {
  return fail(InstallErrorKind::FileError, std::string(what) + " " + path.string() + ": " +
                                               std::generic_category().message(error));
}

bool starts_with(std::span<const uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The first regular, non-empty file of a gzip-compressed tar whose name has the extension
// "AppImage", in archive order, written to `fd`; its rwx bits without write for group and others.
// An unreadable entry ends the search.
// The archive is in memory (`bytes`) or, when `bytes` is empty, in the open file `source`, read
// from its start a block at a time.
std::expected<uint32_t, InstallError> extract_appimage(InstallSystem& system,
                                                       std::span<const uint8_t> bytes, int source,
                                                       int fd, const Path& path) {
  std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
  if (!reader) return fail(InstallErrorKind::FileError, "could not create an archive reader");
  archive* a = reader.get();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  const bool from_file = bytes.empty() && source >= 0;
  if (from_file && ::lseek(source, 0, SEEK_SET) != 0)
    return file_error("could not read", path, errno);
  if ((from_file ? archive_read_open_fd(a, source, 1 << 16)
                 : archive_read_open_memory(a, bytes.data(), bytes.size())) != ARCHIVE_OK)
    return fail(InstallErrorKind::NoAppImageInArchive,
                std::string("unreadable archive: ") + archive_error_string(a));
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a, &entry);
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) break;
    const Path name = Path(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "");
    const Path file = name.filename();
    if (file.extension() != ".AppImage" || file.stem().empty()) continue;
    // A link, device or directory would install something other than its own bytes, and an empty
    // file is no program; none is taken for the new AppImage. A pax hard link may carry a body,
    // but it stands for another entry's file.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
        archive_entry_size(entry) <= 0)
      continue;

    bool first = true;
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int got = archive_read_data_block(a, &block, &size, &offset);
      if (got == ARCHIVE_EOF) break;
      if (got != ARCHIVE_OK && got != ARCHIVE_WARN)
        return fail(InstallErrorKind::FileError,
                    "could not extract " + name.string() + ": " + archive_error_string(a));
      if (auto written = system.write(fd, {static_cast<const uint8_t*>(block), size}); !written)
        return file_error("could not write", path, written.error());
      if (std::exchange(first, false)) system.reached(InstallStep::PartWritten);
    }
    // Whoever else may write the file could change the program the next start runs.
    return uint32_t(archive_entry_mode(entry) & 0777 & ~022);
  }
  return fail(InstallErrorKind::NoAppImageInArchive,
              "no regular file with the extension AppImage in the archive");
}

std::expected<void, InstallError> write_all(InstallSystem& system, std::span<const uint8_t> bytes,
                                            int fd, const Path& path) {
  for (bool first = true; !bytes.empty(); first = false) {
    const std::size_t n = std::min(bytes.size(), write_piece);
    if (auto written = system.write(fd, bytes.first(n)); !written)
      return file_error("could not write", path, written.error());
    bytes = bytes.subspan(n);
    if (first) system.reached(InstallStep::PartWritten);
  }
  return {};
}

// The new AppImage, whole and flushed, in an owner-only file beside `target` (so the final rename
// stays on one file system), with the permission bits it is to have. A compressed one comes from
// `bytes`, or from the open file `source` when `bytes` is empty.
std::expected<Path, InstallError> stage(InstallSystem& system, const Path& target,
                                        std::span<const uint8_t> bytes, PackageFormat format,
                                        uint32_t mode, int source = -1) {
  const Path dir = target.has_parent_path() ? target.parent_path() : Path(".");
  auto file = system.make_file(dir / (staged_prefix(target) + "XXXXXX"));
  if (!file) return file_error("could not create a file in", dir, file.error());
  const Path& path = file->path;
  const Held held(system, path);
  std::expected<uint32_t, InstallError> written = mode;
  if (format == PackageFormat::AppImage) {
    if (auto whole = write_all(system, bytes, file->fd, path); !whole)
      written = std::unexpected(whole.error());
  } else {
    written = extract_appimage(system, bytes, source, file->fd, path);
  }
  if (written) {
    if (auto flushed = system.flush(file->fd); !flushed)
      written = file_error("could not flush", path, flushed.error());
  }
  system.close(file->fd);
  if (written) {
    if (auto set = system.chmod(path, *written); !set)
      written = file_error("could not set the permissions of", path, set.error());
  }
  if (!written) {
    system.remove(path);
    return std::unexpected(written.error());
  }
  system.reached(InstallStep::Staged);
  return path;
}

// Hard links fail with these where the file system has none (or refuses one to this file).
bool no_hard_links(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOTSUP || error == EMLINK ||
         error == ENOSYS;
}

// The AppImage way once the package is known to be one: `prepare` makes the new file beside the
// install path with the given permission bits (or finishes the one already there) and answers its
// path; `discard` removes what exists of the package before that.
std::expected<void, InstallError> replace_appimage(
    const Path& target, const InstallSystem::FileInfo& info,
    const std::function<std::expected<Path, InstallError>(uint32_t mode)>& prepare,
    const std::function<void()>& discard, InstallSystem& system) {
  std::optional<Path> staged;
  const auto drop_staged = [&] {
    if (staged)
      system.remove(*staged);
    else
      discard();
  };
  for (const Path& location : temporary_locations(target)) {
    auto made = system.make_directory((location / kBackupPrefix).string() + "XXXXXX");
    if (!made) continue;
    const Path backup_dir = *made;
    const Held held(system, backup_dir);
    const Path backup = backup_dir / kBackupName;
    const auto abandon = [&](auto failure) {
      drop_staged();
      system.remove_all(backup_dir);
      return failure;
    };
    const auto dir_info = system.stat(backup_dir);
    if (!dir_info || dir_info->device != info.device) {
      system.remove_all(backup_dir);
      continue;
    }
    if (auto owner_only = system.chmod(backup_dir, 0700); !owner_only)
      return abandon(file_error("could not restrict", backup_dir, owner_only.error()));
    const auto now = system.stat(target);
    if (!now) return abandon(file_error("could not read", target, now.error()));

    // The previous AppImage stays at the install path until the new one replaces it in one
    // rename; the backup is a second name for it. Only where hard links are refused is it moved
    // away first, after the new file is whole.
    bool moved = false;
    if (auto linked = system.link(target, backup); !linked) {
      if (linked.error() == EXDEV) {
        system.remove_all(backup_dir);
        continue;
      }
      if (!no_hard_links(linked.error()))
        return abandon(file_error("could not keep", target, linked.error()));
      moved = true;
    } else {
      system.reached(InstallStep::BackupKept);
    }

    if (!staged) {
      auto made_file = prepare(now->mode);
      if (!made_file) return abandon(std::unexpected(made_file.error()));
      staged = *made_file;
    }
    if (moved) {
      if (auto away = system.rename(target, backup); !away) {
        if (away.error() == EXDEV) {
          system.remove_all(backup_dir);
          continue;
        }
        return abandon(file_error("could not move", target, away.error()));
      }
      system.reached(InstallStep::BackupKept);
    }

    if (auto replaced = system.rename(*staged, target); !replaced) {
      const auto why = file_error("could not replace", target, replaced.error());
      if (!moved) return abandon(why);
      drop_staged();
      if (auto back = system.rename(backup, target); !back)
        return fail(InstallErrorKind::RestoreFailed, "the previous AppImage was left at " +
                                                         backup.string() + " (" +
                                                         why.error().detail + ")");
      system.remove_all(backup_dir);
      return why;
    }
    // The rename itself reaches the disk with the directory.
    system.flush_directory(target.has_parent_path() ? target.parent_path() : Path("."));
    system.reached(InstallStep::Replaced);
    system.remove_all(backup_dir);
    return {};
  }
  drop_staged();
  return fail(InstallErrorKind::NoLocationOnDevice,
              "no temporary location lies on the device of " + target.string());
}

bool appimage_format(PackageFormat format) {
  return format == PackageFormat::AppImage || format == PackageFormat::CompressedAppImage;
}

std::unexpected<InstallError> not_an_appimage() {
  return fail(InstallErrorKind::InvalidPackageFormat,
              "neither an AppImage nor a gzip-compressed archive");
}

}  // namespace

std::string staged_prefix(const Path& target) {
  return "." + target.filename().string() + ".update-";
}

std::string package_directory_prefix(PackageKind kind) {
  return "tavren-update-" + std::string(package_kind_name(kind)) + "-";
}

std::string package_file_name(PackageKind kind) {
  return "package." + std::string(package_kind_name(kind));
}

PackageFormat package_format(std::span<const uint8_t> bytes) {
  if (bytes.size() >= 53 && starts_with(bytes,
                                        "\x7f"
                                        "ELF"))
    return PackageFormat::AppImage;
  if (starts_with(bytes, "\x1f\x8b\x08")) return PackageFormat::CompressedAppImage;
  if (bytes.size() > 20 && starts_with(bytes, "!<arch>\ndebian-binary")) return PackageFormat::Deb;
  if (bytes.size() >= 97 && starts_with(bytes, "\xed\xab\xee\xdb")) return PackageFormat::Rpm;
  return PackageFormat::Unknown;
}

std::vector<Path> temporary_locations(const Path& install_path) {
  std::vector<Path> locations;
  const char* tmpdir = std::getenv("TMPDIR");
  locations.emplace_back(tmpdir && *tmpdir ? tmpdir : "/tmp");
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (cache && Path(cache).is_absolute())
    locations.emplace_back(cache);
  else if (home && *home)
    locations.push_back(Path(home) / ".cache");
  if (install_path.has_parent_path()) locations.push_back(install_path.parent_path());
  return locations;
}

std::expected<void, InstallError> install_appimage(const Path& target,
                                                   std::span<const uint8_t> bytes,
                                                   InstallSystem& system) {
  const auto info = system.stat(target);
  if (!info) return file_error("could not read", target, info.error());
  const PackageFormat format = package_format(bytes);
  if (!appimage_format(format)) return not_an_appimage();
  return replace_appimage(
      target, *info, [&](uint32_t mode) { return stage(system, target, bytes, format, mode); },
      [] {}, system);
}

std::expected<void, InstallError> install_appimage(const Path& target, StagedPackage& package,
                                                   InstallSystem& system) {
  const auto discard = [&] {
    if (package.fd() >= 0) system.close(package.fd());
    if (!package.file().empty()) system.remove(package.file());
    package.release();
  };
  const auto info = system.stat(target);
  if (!info) {
    discard();
    return file_error("could not read", target, info.error());
  }
  const PackageFormat format = package_format(package.head(97));
  if (!appimage_format(format)) {
    discard();
    return not_an_appimage();
  }
  const auto prepare = [&](uint32_t mode) -> std::expected<Path, InstallError> {
    if (format == PackageFormat::CompressedAppImage) {
      // The archive gives way to the AppImage it holds, extracted beside it.
      auto made = stage(system, target, {}, format, mode, package.fd());
      discard();
      return made;
    }
    // The download is the new file already: it only needs to reach the disk with its bits.
    const Path path = package.file();
    std::expected<Path, InstallError> done = path;
    if (auto flushed = system.flush(package.fd()); !flushed)
      done = file_error("could not flush", path, flushed.error());
    system.close(package.fd());
    if (done) {
      if (auto set = system.chmod(path, mode); !set)
        done = file_error("could not set the permissions of", path, set.error());
    }
    if (!done) {
      system.remove(path);
      package.release();
      return done;
    }
    package.release();
    system.reached(InstallStep::Staged);
    return done;
  };
  return replace_appimage(target, *info, prepare, discard, system);
}

std::expected<void, InstallError> install(const UpdateOffer& offer, std::span<const uint8_t> bytes,
                                          InstallSystem& system) {
  switch (offer.package_kind) {
    case PackageKind::Deb:
    case PackageKind::Rpm:
      return install_system_package(offer.package_kind, offer.install_path, bytes, system);
    case PackageKind::AppImage:
    case PackageKind::Unknown:
      break;
  }
  return install_appimage(offer.install_path, bytes, system);
}

std::expected<void, InstallError> install(const UpdateOffer& offer,
                                          std::span<const uint8_t> bytes) {
  InstallSystem system;
  return install(offer, bytes, system);
}

std::expected<void, InstallError> install(const UpdateOffer& offer, StagedPackage& package,
                                          InstallSystem& system) {
  switch (offer.package_kind) {
    case PackageKind::Deb:
    case PackageKind::Rpm:
      return install_system_package(offer.package_kind, package, system);
    case PackageKind::AppImage:
    case PackageKind::Unknown:
      break;
  }
  return install_appimage(offer.install_path, package, system);
}

std::expected<void, InstallError> install(const UpdateOffer& offer, StagedPackage& package) {
  InstallSystem system;
  return install(offer, package, system);
}

}  // namespace tavren::updates
