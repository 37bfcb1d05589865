// Website data: the folders named by the application's identifier, the web context over them, and
// letting WebKit's helper processes write what they hold before the process ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <glib/gstdio.h>

#include "shell/internal.h"

namespace tavren::shell {

namespace {

// An XDG base folder: the variable when it names an absolute path, else HOME's default.
std::string base_folder(const std::function<std::optional<std::string>(const char*)>& env,
                        const char* variable, const char* fallback) {
  if (auto value = env(variable); value && value->starts_with('/')) return *value;
  std::optional<std::string> home = env("HOME");
  std::string base = home && !home->empty() ? *home : g_get_home_dir();
  if (!base.ends_with('/')) base += '/';
  return base + fallback;
}

// Creates `path` (and missing parents) owner-only and proves it takes a file; the reason when not.
std::optional<std::string> make_usable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (g_mkdir_with_parents(path.c_str(), 0700) != 0) return g_strerror(errno);
    // The umask may have taken bits the owner needs.
    if (chmod(path.c_str(), 0700) != 0) return g_strerror(errno);
  } else if (!S_ISDIR(st.st_mode)) {
    return g_strerror(ENOTDIR);
  }
  std::string probe = path + "/.write-test-XXXXXX";
  int fd = g_mkstemp_full(probe.data(), O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return g_strerror(errno);
  close(fd);
  unlink(probe.c_str());
  return std::nullopt;
}

// Whether process `pid` is one of WebKit's helpers (web, network; in the sandbox, the bubblewrap
// and D-Bus proxy processes the web process runs under) and has not ended.
bool live_webkit_helper(long pid) {
  gchar* text = nullptr;
  if (!g_file_get_contents(("/proc/" + std::to_string(pid) + "/stat").c_str(), &text, nullptr,
                           nullptr))
    return false;
  GCharPtr owned(text);
  // "pid (name) state ...": the name may hold anything, the state follows its last ")".
  std::string_view line(text);
  size_t open = line.find('('), close = line.rfind(')');
  if (open == line.npos || close == line.npos || close + 2 >= line.size()) return false;
  const std::string_view name = line.substr(open + 1, close - open - 1);
  return (name.starts_with("WebKit") || name == "bwrap" || name == "xdg-dbus-proxy") &&
         line[close + 2] != 'Z';
}

// Whether a child of this process is a live WebKit helper. Children are listed per thread; a
// kernel without those lists reads as none, and then nothing is waited for.
bool webkit_helpers_running() {
  GDir* tasks = g_dir_open("/proc/self/task", 0, nullptr);
  if (!tasks) return false;
  bool running = false;
  for (const char* task; !running && (task = g_dir_read_name(tasks));) {
    gchar* text = nullptr;
    if (!g_file_get_contents((std::string("/proc/self/task/") + task + "/children").c_str(), &text,
                             nullptr, nullptr))
      continue;
    GCharPtr children(text);
    char* cursor = text;
    char* end = nullptr;
    for (long pid = std::strtol(cursor, &end, 10); !running && end != cursor;
         pid = std::strtol(cursor, &end, 10)) {
      running = live_webkit_helper(pid);
      cursor = end;
    }
  }
  g_dir_close(tasks);
  return running;
}

// Earlier versions kept website data where WebKit puts it by default, in a folder named after the
// program. Moved once into the identifier's folder, so local storage and IndexedDB survive the
// change; anything in the way leaves both where they are.
void adopt_program_folder(const std::string& data_home, const std::string& data) {
  const char* program = g_get_prgname();
  if (!program || !*program || std::strchr(program, '/')) return;
  const std::string old = data_home + "/" + program;
  if (old == data || g_file_test(data.c_str(), G_FILE_TEST_EXISTS) ||
      !g_file_test(old.c_str(), G_FILE_TEST_IS_DIR))
    return;
  (void)g_rename(old.c_str(), data.c_str());
}

struct PressureSettingsFree {
  void operator()(WebKitMemoryPressureSettings* s) const {
    webkit_memory_pressure_settings_free(s);
  }
};
using PressureSettings = std::unique_ptr<WebKitMemoryPressureSettings, PressureSettingsFree>;

// WebKit's own limit is the machine's memory up to 3 GiB, and its helpers start letting go of
// caches only past a third of it: on a desktop a long session grows by a gigabyte before anything
// is released. One hosted application needs far less. Past the conservative threshold a helper
// drops unused cache entries and collects garbage, past the strict one it releases all it can
// spare; it is never killed (the page may hold the user's unsent work). The footprint is read every
// 30 s, WebKit's own interval: each reading parses the process's whole memory map, 10 to 20 ms of
// CPU; measured on an idle window, its two helpers spent 240 ms a minute at 10 s, 90 ms at 30 s.
constexpr guint kMemoryLimitMiB = 1024;
constexpr double kConservativeThreshold = 0.25;
constexpr double kStrictThreshold = 0.5;
constexpr double kPollIntervalSeconds = 30;

PressureSettings pressure_settings() {
  PressureSettings settings(webkit_memory_pressure_settings_new());
  webkit_memory_pressure_settings_set_memory_limit(settings.get(), kMemoryLimitMiB);
  webkit_memory_pressure_settings_set_conservative_threshold(settings.get(),
                                                             kConservativeThreshold);
  webkit_memory_pressure_settings_set_strict_threshold(settings.get(), kStrictThreshold);
  webkit_memory_pressure_settings_set_kill_threshold(settings.get(), 0);
  webkit_memory_pressure_settings_set_poll_interval(settings.get(), kPollIntervalSeconds);
  return settings;
}

void initialize_web_extensions(WebKitWebContext* context, gpointer) {
  // Building the application has made sure it exists.
  if (auto dir = web_extension_directory())
    webkit_web_context_set_web_extensions_directory(context, dir->c_str());
}

}  // namespace

DataFolders data_folders(std::string_view identifier,
                         const std::function<std::optional<std::string>(const char*)>& env) {
  std::string name(identifier);
  return {base_folder(env, "XDG_DATA_HOME", ".local/share") + "/" + name,
          base_folder(env, "XDG_CACHE_HOME", ".cache") + "/" + name};
}

GObjectPtr<WebKitWebContext> make_web_context(const std::string& identifier, WebMemory memory,
                                              bool sandboxed) {
  DataFolders folders =
      data_folders(identifier, [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
      });
  adopt_program_folder(folders.data.substr(0, folders.data.rfind('/')), folders.data);
  PressureSettings pressure;
  if (memory == WebMemory::Bounded) {
    pressure = pressure_settings();
    // Network processes take it when they start, from whichever data manager starts them.
    webkit_website_data_manager_set_memory_pressure_settings(pressure.get());
  }
  GObjectPtr<WebKitWebsiteDataManager> manager;
  for (const std::string& folder : {folders.data, folders.cache}) {
    if (auto reason = make_usable(folder)) {
      std::fprintf(stderr,
                   "Could not use the data folder %s: %s; website data is kept in memory for "
                   "this run\n",
                   folder.c_str(), reason->c_str());
      manager = adopt(webkit_website_data_manager_new_ephemeral());
      break;
    }
  }
  if (!manager) {
    manager = adopt(webkit_website_data_manager_new("base-data-directory", folders.data.c_str(),
                                                    "base-cache-directory", folders.cache.c_str(),
                                                    nullptr));
    std::string cookies = folders.data + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager.get()), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  auto context = adopt(WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager.get(),
                   "memory-pressure-settings", pressure.get(), nullptr)));
  // One application in one window has no use for the web browser model's large memory cache. The
  // document viewer model would turn the HTTP disk cache off as well and fetch every script and
  // picture of the hosted application again at each launch (measured: all of them at every
  // launch, against none after the first), for a few MiB less.
  if (memory == WebMemory::Bounded)
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  // The web-process extension carries the command channel; it must be known before the first
  // webview starts a web process.
  g_signal_connect(context.get(), "initialize-web-extensions",
                   G_CALLBACK(initialize_web_extensions), nullptr);
  if (sandboxed) {
    webkit_web_context_set_sandbox_enabled(context.get(), TRUE);
    // WebKit mounts the system's library folders into the sandbox, not the build tree, the
    // AppImage's mount or its extraction folder, wherever the extension is found.
    if (auto dir = web_extension_directory())
      webkit_web_context_add_path_to_sandbox(context.get(), dir->c_str(), TRUE);
  }
  return context;
}

void release_web_context(AppCore& app) {
  // Without its last context WebKit closes its helper processes' connections; the network process
  // then writes the cookies, local storage and IndexedDB it holds, and ends. Wait for that, so the
  // data is on disk before this process goes (a session manager kills what it leaves behind) and
  // before a relaunched shell opens the same files. Measured: under a second on an idle machine,
  // under three on a heavily loaded one.
  app.web_context.reset();
  constexpr gint64 kLimit = 5 * G_USEC_PER_SEC;
  gint64 deadline = g_get_monotonic_time() + kLimit;
  while (webkit_helpers_running() && g_get_monotonic_time() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10'000);
  }
}

}  // namespace tavren::shell
