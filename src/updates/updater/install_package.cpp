// The system-package way: the package tool through pkexec, or sudo with a password asked by a
// dialog, or plain sudo.
#include <glib.h>
#include <sodium.h>

#include <system_error>

#include "updates/updater/install.h"

namespace tavren::updates {
namespace {

using Path = std::filesystem::path;
using Stdio = InstallSystem::Stdio;

constexpr std::size_t max_dialog_output = 4096;

// Memory for a password: reserved once so it never moves (no stray copies), wiped when it ends.
class Secret {
 public:
  explicit Secret(std::size_t capacity) { bytes_.reserve(capacity); }
  ~Secret() {
    bytes_.resize(bytes_.capacity());
    sodium_memzero(bytes_.data(), bytes_.size());
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  std::vector<char>& bytes() { return bytes_; }

 private:
  std::vector<char> bytes_;
};

// `raw` as UTF-8 with each invalid byte replaced by U+FFFD and white space trimmed at both ends,
// into `out` (room for three bytes per raw byte, plus one).
void decode_password(std::span<const char> raw, std::vector<char>& out) {
  static constexpr char replacement[] = "\xef\xbf\xbd";
  while (!raw.empty()) {
    const gchar* end = nullptr;
    const bool valid = g_utf8_validate_len(raw.data(), raw.size(), &end);
    out.insert(out.end(), raw.data(), end);
    if (valid) break;
    // A NUL is valid UTF-8 that GLib's check refuses; keep it as it is.
    if (*end == '\0')
      out.push_back('\0');
    else
      out.insert(out.end(), replacement, replacement + 3);
    raw = raw.subspan(std::size_t(end - raw.data()) + 1);
  }
  std::size_t begin = 0, stop = out.size();
  while (begin < stop && g_unichar_isspace(g_utf8_get_char(out.data() + begin)))
    begin = std::size_t(g_utf8_next_char(out.data() + begin) - out.data());
  while (stop > begin) {
    const char* last = g_utf8_find_prev_char(out.data() + begin, out.data() + stop);
    if (!last) last = out.data() + begin;
    if (!g_unichar_isspace(g_utf8_get_char(last))) break;
    stop = std::size_t(last - out.data());
  }
  out.erase(out.begin() + std::ptrdiff_t(stop), out.end());
  out.erase(out.begin(), out.begin() + std::ptrdiff_t(begin));
}

// Asks zenity, then kdialog; true with the password in `password` when one of them answered.
bool ask_password(InstallSystem& system, Secret& password) {
  static const std::vector<std::vector<std::string>> dialogs = {
      {"zenity", "--password", "--title=Authentication Required",
       "--text=Enter your password to install the update:"},
      {"kdialog", "--password", "Enter your password to install the update:"},
  };
  Secret raw(max_dialog_output);
  for (const auto& argv : dialogs) {
    raw.bytes().clear();
    const auto status = system.run(
        {.argv = argv, .stdio = Stdio::CaptureOutput, .input = {}, .output = &raw.bytes()});
    if (status && *status == 0) {
      decode_password(raw.bytes(), password.bytes());
      return true;
    }
  }
  return false;
}

std::expected<void, InstallError> run_installer(InstallSystem& system, const std::string& tool,
                                                const std::string& option, const Path& package) {
  const auto pkexec = system.run({.argv = {"pkexec", tool, option, package},
                                  .stdio = Stdio::Inherit,
                                  .input = {},
                                  .output = nullptr});
  if (pkexec && *pkexec == 0) return {};

  {
    Secret password(max_dialog_output * 3 + 2);
    if (ask_password(system, password)) {
      password.bytes().push_back('\n');
      const auto sudo = system.run({.argv = {"sudo", "-S", tool, option, package},
                                    .stdio = Stdio::Input,
                                    .input = password.bytes(),
                                    .output = nullptr});
      if (!sudo) return fail(InstallErrorKind::FileError, sudo.error());
      if (*sudo == 0) return {};
    }
  }

  const auto sudo = system.run({.argv = {"sudo", tool, option, package},
                                .stdio = Stdio::Inherit,
                                .input = {},
                                .output = nullptr});
  if (!sudo) return fail(InstallErrorKind::FileError, sudo.error());
  if (*sudo != 0)
    return fail(InstallErrorKind::InstallerFailed,
                "sudo " + tool + " exited with status " + std::to_string(*sudo));
  return {};
}

bool write_package(InstallSystem& system, const Path& path, std::span<const uint8_t> bytes) {
  auto file = system.make_file(path.string());
  if (!file) return false;
  const bool written = system.write(file->fd, bytes).has_value();
  system.close(file->fd);
  return written;
}

}  // namespace

std::expected<void, InstallError> install_system_package(PackageKind kind, const Path& install_path,
                                                         std::span<const uint8_t> bytes,
                                                         InstallSystem& system) {
  const bool deb = kind == PackageKind::Deb;
  if (package_format(bytes) != (deb ? PackageFormat::Deb : PackageFormat::Rpm))
    return fail(InstallErrorKind::InvalidPackageFormat,
                deb ? "not a Debian package" : "not an RPM package");
  std::optional<Path> work;
  // Held until the work directory is gone, through the wait for the user's password too.
  std::optional<Held> held;
  Path package;
  for (const Path& location : temporary_locations(install_path)) {
    auto dir =
        system.make_directory((location / package_directory_prefix(kind)).string() + "XXXXXX");
    if (!dir) continue;
    held.emplace(system, *dir);
    package = *dir / package_file_name(kind);
    if (write_package(system, package, bytes)) {
      work = *dir;
      break;
    }
    system.remove_all(*dir);
    held.reset();
  }
  if (!work)
    return fail(InstallErrorKind::NoWorkDirectory,
                "no temporary location took the package work directory");

  auto installed = run_installer(system, deb ? "dpkg" : "rpm", deb ? "-i" : "-U", package);
  system.remove_all(*work);
  return installed;
}

std::expected<void, InstallError> install_system_package(PackageKind kind, StagedPackage& package,
                                                         InstallSystem& system) {
  const bool deb = kind == PackageKind::Deb;
  const Path file = package.file();
  const std::optional<Path> work = package.work_dir();
  const PackageFormat format = package_format(package.head(97));
  // The package tool reads the file by its name; this process has no more use for it. The work
  // directory stays locked through the wait for the user's password, until it is removed.
  const int lock = package.take_lock();
  if (package.fd() >= 0) system.close(package.fd());
  package.release();
  const auto remove = [&] {
    if (work)
      system.remove_all(*work);
    else if (!file.empty())
      system.remove(file);
  };
  if (!work || file.empty()) {
    remove();
    if (lock >= 0) system.close(lock);
    return fail(InstallErrorKind::NoWorkDirectory, "the package has no work directory");
  }
  std::expected<void, InstallError> installed;
  if (format != (deb ? PackageFormat::Deb : PackageFormat::Rpm))
    installed = fail(InstallErrorKind::InvalidPackageFormat,
                     deb ? "not a Debian package" : "not an RPM package");
  else
    installed = run_installer(system, deb ? "dpkg" : "rpm", deb ? "-i" : "-U", file);
  remove();
  if (lock >= 0) system.close(lock);
  return installed;
}

}  // namespace tavren::updates
