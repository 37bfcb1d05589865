// The production InstallSystem: POSIX calls for files, GSubprocess for processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <system_error>

#include <gio/gio.h>
#include <sodium.h>

#include "shell/gobject.h"
#include "updates/updater/updater.h"

namespace tavren::updates {
namespace {

using shell::GErrorPtr;
using shell::GObjectPtr;

std::expected<void, int> check(int rc) {
  if (rc == 0) return {};
  return std::unexpected(errno);
}

std::string message(GError* error, std::string_view what) {
  return std::string(what) + (error ? std::string(": ") + error->message : "");
}

// Writes to a pipe whose reader may already be gone. SIGPIPE is blocked on this thread for the
// write, and one raised by it is taken off the thread before the mask is restored, so a package
// tool that exits early fails the write instead of ending the shell.
bool write_to_pipe(GOutputStream* stream, std::span<const char> bytes) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  const bool was_pending = pthread_sigmask(SIG_BLOCK, &pipe_only, &previous) == 0 &&
                           sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
  gsize written = 0;
  const bool ok = g_output_stream_write_all(stream, bytes.data(), bytes.size(), &written, nullptr,
                                            nullptr) != FALSE;
  if (!was_pending) {
    const timespec zero{};
    while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

#ifdef TAVREN_SANITIZER_BUILD
constexpr bool sanitizer_build = true;
#else
constexpr bool sanitizer_build = false;
#endif

// LD_PRELOAD without the sanitizer runtimes a sanitizer build is started with (for WebKit's
// processes, which load our instrumented extension). The package tools and password dialogs are
// not ours: with the runtime they would end through LeakSanitizer (status 23) and count as failed.
std::string without_sanitizer_runtimes(std::string_view preload) {
  std::string kept;
  while (!preload.empty()) {
    const std::size_t end = std::min(preload.find_first_of(" :"), preload.size());
    const std::string_view entry = preload.substr(0, end);
    preload.remove_prefix(std::min(end + 1, preload.size()));
    const std::string_view name = entry.substr(entry.rfind('/') + 1);
    if (entry.empty() || name.starts_with("libasan.") || name.starts_with("libubsan.") ||
        name.starts_with("liblsan.") || name.starts_with("libclang_rt."))
      continue;
    if (!kept.empty()) kept += ' ';
    kept += entry;
  }
  return kept;
}

// Reads standard output to its end, keeping what fits in `output` without growing it.
void read_output(GInputStream* stream, std::vector<char>& output) {
  std::array<char, 4096> chunk;
  for (;;) {
    const gssize n = g_input_stream_read(stream, chunk.data(), chunk.size(), nullptr, nullptr);
    if (n <= 0) break;
    const std::size_t room = output.capacity() - output.size();
    output.insert(output.end(), chunk.begin(), chunk.begin() + std::min<std::size_t>(room, n));
  }
  // The dialog's answer is a password: leave no copy of it on the stack.
  sodium_memzero(chunk.data(), chunk.size());
}

}  // namespace

std::expected<InstallSystem::FileInfo, int> InstallSystem::stat(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return FileInfo{uint64_t(st.st_dev), uint32_t(st.st_mode & 07777)};
}

std::expected<std::filesystem::path, int> InstallSystem::make_directory(std::string pattern) {
  if (!mkdtemp(pattern.data())) return std::unexpected(errno);
  return std::filesystem::path(pattern);
}

std::expected<InstallSystem::TempFile, int> InstallSystem::make_file(std::string pattern) {
  const int fd = pattern.ends_with("XXXXXX")
                     ? mkostemp(pattern.data(), O_CLOEXEC)
                     : ::open(pattern.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno);
  return TempFile{fd, pattern};
}

std::expected<void, int> InstallSystem::write(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(EIO);
    bytes = bytes.subspan(std::size_t(n));
  }
  return {};
}

std::expected<void, int> InstallSystem::flush(int fd) { return check(::fsync(fd)); }

void InstallSystem::close(int fd) { ::close(fd); }

std::expected<void, int> InstallSystem::chmod(const std::filesystem::path& path, uint32_t mode) {
  return check(::chmod(path.c_str(), mode_t(mode)));
}

std::expected<void, int> InstallSystem::link(const std::filesystem::path& from,
                                             const std::filesystem::path& to) {
  return check(::link(from.c_str(), to.c_str()));
}

std::expected<void, int> InstallSystem::rename(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
  return check(::rename(from.c_str(), to.c_str()));
}

void InstallSystem::remove(const std::filesystem::path& path) { ::unlink(path.c_str()); }

void InstallSystem::remove_all(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

void InstallSystem::flush_directory(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::expected<int, std::string> InstallSystem::run(const Command& command) {
  std::vector<const char*> argv;
  for (const auto& arg : command.argv) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  GSubprocessFlags flags = G_SUBPROCESS_FLAGS_NONE;
  switch (command.stdio) {
    case Stdio::Inherit:
      flags = G_SUBPROCESS_FLAGS_STDIN_INHERIT;
      break;
    case Stdio::CaptureOutput:
      flags = G_SUBPROCESS_FLAGS_STDOUT_PIPE;
      break;
    case Stdio::Input:
      // A chatty package tool must not stall on a full pipe nobody reads.
      flags = GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                               G_SUBPROCESS_FLAGS_STDERR_SILENCE);
      break;
  }
  GObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(flags));
  if (const char* preload = g_getenv("LD_PRELOAD"); sanitizer_build && preload) {
    const std::string kept = without_sanitizer_runtimes(preload);
    if (kept.empty())
      g_subprocess_launcher_unsetenv(launcher.get(), "LD_PRELOAD");
    else
      g_subprocess_launcher_setenv(launcher.get(), "LD_PRELOAD", kept.c_str(), TRUE);
  }
  GError* raw = nullptr;
  GObjectPtr<GSubprocess> process(g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &raw));
  GErrorPtr error(raw);
  if (!process) return std::unexpected(message(raw, "could not start " + command.argv.at(0)));

  if (command.stdio == Stdio::Input) {
    GOutputStream* in = g_subprocess_get_stdin_pipe(process.get());
    const bool written = write_to_pipe(in, command.input);
    const bool closed = g_output_stream_close(in, nullptr, nullptr) != FALSE;
    if (!written || !closed) {
      g_subprocess_force_exit(process.get());
      return std::unexpected("could not write to the standard input of " + command.argv.at(0));
    }
  } else if (command.stdio == Stdio::CaptureOutput && command.output) {
    read_output(g_subprocess_get_stdout_pipe(process.get()), *command.output);
  }

  raw = nullptr;
  if (!g_subprocess_wait(process.get(), nullptr, &raw)) {
    error.reset(raw);
    return std::unexpected(message(raw, "could not wait for " + command.argv.at(0)));
  }
  if (!g_subprocess_get_if_exited(process.get())) return -1;
  return g_subprocess_get_exit_status(process.get());
}

}  // namespace tavren::updates
