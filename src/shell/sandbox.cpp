// Whether WebKit's web-process sandbox can start here. Where bubblewrap cannot make its namespaces
// (user namespaces refused by a sysctl, an AppArmor rule or a container; no bwrap), WebKit starts
// no web process at all and the window stays blank, so this is tried once, up front, with the same
// bwrap and the namespaces WebKit asks for.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "shell/internal.h"

namespace tavren::shell {

namespace {

// WebKit runs these from where they were when it was built, never from PATH.
constexpr const char* kBwrap = "/usr/bin/bwrap";
constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";
// A trial takes tens of milliseconds; one that hangs is as good as a refusal.
constexpr int kTrialLimitMs = 3000;
// Enough of bwrap's message for the one line that reports it.
constexpr size_t kKeptBytes = 1024;

// WebKit mounts what exists of the user's font and configuration folders into the sandbox, and
// bubblewrap gives up on the whole sandbox when a folder it looks in is a file: where one of these
// bases is not a folder, no web process could start.
std::optional<std::string> base_folder_not_a_folder() {
  for (const char* base : {g_get_home_dir(), g_get_user_data_dir(), g_get_user_config_dir(),
                           g_get_user_cache_dir(), g_get_user_runtime_dir()}) {
    struct stat st {};
    if (stat(base, &st) == 0 ? !S_ISDIR(st.st_mode) : errno == ENOTDIR)
      return std::string(base) + " is not a folder";
  }
  return std::nullopt;
}

// WebKit's sandbox reaches the session bus through a proxy that bubblewrap starts with the bus's
// socket mounted: a socket path that does not exist ends the whole program, an address that is not
// one leaves the proxy complaining on standard error. Either way the bus is unusable to the shell
// too, so web content runs unsandboxed instead, saying why.
struct StrvFree {
  void operator()(gchar** v) const { g_strfreev(v); }
};
using Strv = std::unique_ptr<gchar*, StrvFree>;

std::optional<std::string> unusable_session_bus() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return std::nullopt;
  if (!g_dbus_is_address(address))
    return std::string("the session bus address \"") + address + "\" is not valid";
  Strv entries(g_strsplit(address, ";", -1));
  for (gchar** entry = entries.get(); *entry; ++entry) {
    if (!g_str_has_prefix(*entry, "unix:")) continue;
    Strv pairs(g_strsplit(*entry + std::strlen("unix:"), ",", -1));
    for (gchar** pair = pairs.get(); *pair; ++pair) {
      if (!g_str_has_prefix(*pair, "path=")) continue;
      GCharPtr path(g_uri_unescape_string(*pair + std::strlen("path="), nullptr));
      if (path && access(path.get(), F_OK) != 0)
        return std::string("the session bus socket ") + path.get() + " is missing";
    }
  }
  return std::nullopt;
}

std::string first_line(std::string text) {
  if (auto end = text.find('\n'); end != std::string::npos) text.resize(end);
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

bool sandbox_wanted_by(const char* value) { return !value || std::string_view(value) != "off"; }

SandboxTrial SandboxTrial::start() {
  SandboxTrial trial;
  for (const char* program : {kBwrap, kDbusProxy}) {
    if (access(program, X_OK) != 0) {
      trial.refusal_ = std::string(program) + " is missing: " + g_strerror(errno);
      return trial;
    }
  }
  if ((trial.refusal_ = base_folder_not_a_folder())) return trial;
  if ((trial.refusal_ = unusable_session_bus())) return trial;
  // Namespaces as WebKit's launcher asks for them; bwrap adds a user namespace by itself where it
  // runs unprivileged. /proc and /dev are mounted too: a container may refuse exactly those.
  const char* argv[] = {kBwrap,
                        "--ro-bind",
                        "/",
                        "/",
                        "--proc",
                        "/proc",
                        "--dev",
                        "/dev",
                        "--unshare-pid",
                        "--unshare-net",
                        "--unshare-ipc",
                        "--unshare-uts",
                        "--die-with-parent",
                        "/bin/true",
                        nullptr};
  GError* error = nullptr;
  GPid pid = 0;
  int err = -1;
  if (!g_spawn_async_with_pipes(
          "/", const_cast<char**>(argv), nullptr,
          static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
          nullptr, &pid, nullptr, nullptr, &err, &error)) {
    GErrorPtr owned(error);
    trial.refusal_ = std::string("cannot run ") + kBwrap + ": " + error->message;
    return trial;
  }
  trial.pid_ = pid;
  trial.stderr_fd_ = err;
  return trial;
}

SandboxTrial::SandboxTrial(SandboxTrial&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      refusal_(std::move(other.refusal_)) {}

SandboxTrial::~SandboxTrial() {
  if (stderr_fd_ >= 0) close(stderr_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<std::string> SandboxTrial::refusal() {
  if (pid_ <= 0) return refusal_;
  std::string said;
  const gint64 deadline = g_get_monotonic_time() + kTrialLimitMs * 1000;
  bool timed_out = false;
  // Standard error ends when bwrap and what it ran have ended.
  while (true) {
    const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
    if (left_ms <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{stderr_fd_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left_ms));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char buffer[512];
    ssize_t n = read(stderr_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (said.size() < kKeptBytes)
      said.append(buffer, std::min<size_t>(n, kKeptBytes - said.size()));
  }
  close(std::exchange(stderr_fd_, -1));
  if (timed_out) kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = 0;
  if (timed_out) {
    refusal_ = std::string(kBwrap) + " did not finish a trial run within " +
               std::to_string(kTrialLimitMs / 1000) + " s";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string reason = first_line(said);
    if (reason.empty())
      reason =
          WIFEXITED(status)
              ? std::string(kBwrap) + " exited with status " + std::to_string(WEXITSTATUS(status))
              : std::string(kBwrap) + " ended by signal " + std::to_string(WTERMSIG(status));
    refusal_ = reason;
  }
  return refusal_;
}

}  // namespace tavren::shell
