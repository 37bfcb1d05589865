// The clean-up of what killed installations left on disk, and the file calls it makes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "updates/updater/install.h"
#include "updates/updater/updater.h"

namespace tavren::updates {
namespace {

using Path = std::filesystem::path;
using Entry = InstallSystem::Entry;

// `prefix` followed by the six random characters of mkdtemp or mkstemp.
bool made_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + std::ptrdiff_t(prefix.size()), name.end(),
                     [](unsigned char c) { return std::isalnum(c); });
}

enum class Leftover { None, Staged, Backup, Package };

struct Names {
  std::string staged;  // empty when nothing is staged in this location
  std::string deb = package_directory_prefix(PackageKind::Deb);
  std::string rpm = package_directory_prefix(PackageKind::Rpm);
};

Leftover leftover(std::string_view name, const Names& names, PackageKind& kind) {
  if (!names.staged.empty() && made_name(name, names.staged)) return Leftover::Staged;
  if (made_name(name, kBackupPrefix)) return Leftover::Backup;
  kind = made_name(name, names.deb)   ? PackageKind::Deb
         : made_name(name, names.rpm) ? PackageKind::Rpm
                                      : PackageKind::Unknown;
  return kind == PackageKind::Unknown ? Leftover::None : Leftover::Package;
}

// A regular file of this user's, and, when `other_name` is asked, with a name outside this folder
// too (so removing this one loses nothing).
bool own_file(InstallSystem& system, const Path& path, uint32_t me, bool other_name) {
  const auto entry = system.inspect(path);
  return entry && entry->type == Entry::Type::File && entry->owner == me &&
         (!other_name || entry->links > 1);
}

// Whether a work directory holds only what installation puts there: nothing, or `file` alone.
bool only(InstallSystem& system, const Path& dir, std::string_view file, uint32_t me,
          bool other_name) {
  const auto names = system.list(dir);
  if (!names) return false;
  if (names->empty()) return true;
  return names->size() == 1 && names->front() == file &&
         own_file(system, dir / file, me, other_name);
}

}  // namespace

void remove_stale_leftovers(const Path& install_path, InstallSystem& system,
                            std::chrono::seconds grace) {
  const uint32_t me = geteuid();
  const auto now = std::chrono::system_clock::now();
  const auto installed = system.inspect(install_path);
  const Path beside = install_path.has_parent_path() ? install_path.parent_path() : Path();
  std::vector<Path> done;
  for (const Path& location : temporary_locations(install_path)) {
    const Path here = location.lexically_normal();
    if (std::find(done.begin(), done.end(), here) != done.end()) continue;
    done.push_back(here);
    const auto names = system.list(location);
    if (!names) continue;
    Names patterns;
    // Staged files lie beside the install path only.
    if (!beside.empty() && here == beside.lexically_normal())
      patterns.staged = staged_prefix(install_path);
    for (const std::string& name : *names) {
      PackageKind kind = PackageKind::Unknown;
      const Leftover what = leftover(name, patterns, kind);
      if (what == Leftover::None) continue;
      const Path path = location / name;
      const auto entry = system.inspect(path);
      if (!entry || entry->owner != me || now - entry->changed < grace) continue;
      if (installed && entry->device == installed->device && entry->inode == installed->inode)
        continue;
      const auto want = what == Leftover::Staged ? Entry::Type::File : Entry::Type::Directory;
      if (entry->type != want) continue;
      // Locked: a running installation's; not lockable: nothing tells, so it stays.
      const auto held = system.hold(path);
      if (!held) continue;
      switch (what) {
        case Leftover::Staged:
          system.remove(path);
          break;
        case Leftover::Backup:
          if (only(system, path, kBackupName, me, true)) system.remove_all(path);
          break;
        case Leftover::Package:
          if (only(system, path, package_file_name(kind), me, false)) system.remove_all(path);
          break;
        case Leftover::None:
          break;
      }
      system.close(*held);
    }
  }
}

std::expected<std::vector<std::string>, int> InstallSystem::list(const Path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(errno);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

std::expected<Entry, int> InstallSystem::inspect(const Path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  Entry entry;
  entry.type = S_ISREG(st.st_mode)   ? Entry::Type::File
               : S_ISDIR(st.st_mode) ? Entry::Type::Directory
                                     : Entry::Type::Other;
  entry.owner = st.st_uid;
  entry.links = st.st_nlink;
  entry.device = st.st_dev;
  entry.inode = st.st_ino;
  // Every write and every change of name, link or mode moves the status-change time.
  entry.changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  return entry;
}

std::expected<int, int> InstallSystem::hold(const Path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

}  // namespace tavren::updates
