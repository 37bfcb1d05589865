#include "launcher/launch.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavren::launcher {
namespace {

// As every start-up failure ends: one line on standard error, status 101.
[[noreturn]] void fatal(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(nullptr);
  _exit(101);
}

std::string executable_folder() {
  std::string path(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return {};
  path.resize(std::size_t(n));
  // After an update replaced the file, the link names the old inode.
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The window part needs WebKitGTK 4.1 from the system; an AppImage cannot bring it along (its
// helper processes live at paths fixed when it was built). When the loader cannot find it, say
// what to install rather than the loader's own line, with the loader's status for a missing
// library.
constexpr std::string_view kWebKit = "libwebkit2gtk-4.1.so.0";
constexpr std::string_view kMissingWebKit =
    "Tavren needs WebKitGTK 4.1 (libwebkit2gtk-4.1.so.0), which this system lacks. Install it, "
    "then start Tavren again:\n"
    "  Debian, Ubuntu:  sudo apt install libwebkit2gtk-4.1-0\n"
    "  Fedora:          sudo dnf install webkit2gtk4.1\n"
    "  openSUSE:        sudo zypper install libwebkit2gtk-4_1-0\n"
    "  Arch:            sudo pacman -S webkit2gtk-4.1\n";

// The loader names a dependency it cannot find first: "<soname>: cannot open shared object file".
bool webkit_missing(std::string_view loader_error) {
  return loader_error.starts_with(kWebKit) && loader_error.substr(kWebKit.size()).starts_with(": ");
}

Entry load_window_part() {
  const std::string folder = executable_folder();
  if (folder.empty()) fatal("Failed to build the application: cannot find the running executable");
  const std::string path =
      folder + "/" + std::string(kWindowLibraryDir) + "/" + std::string(kWindowLibrary);
  // Lazy, as the executable's own libraries were bound before: start-up binds only what it calls.
  void* library = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!library) {
    const std::string error = dlerror();
    if (webkit_missing(error)) {
      std::fwrite(kMissingWebKit.data(), 1, kMissingWebKit.size(), stderr);
      std::fflush(nullptr);
      _exit(127);
    }
    fatal("Failed to build the application: " + error);
  }
  auto entry = reinterpret_cast<Entry>(dlsym(library, kEntrySymbol));
  if (!entry)
    fatal("Failed to build the application: " + path + " has no " + std::string(kEntrySymbol));
  return entry;
}

}  // namespace

std::string identifier_of(std::string_view config_document) {
  const auto doc = nlohmann::json::parse(config_document, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return {};
  const auto id = doc.find("identifier");
  if (id == doc.end() || !id->is_string()) return {};
  return id->get<std::string>();
}

void start(int argc, char** argv, std::string_view config_document, bool webkit_memory) {
  Launch launch{.argc = argc,
                .argv = argv,
                .config_document = config_document,
                .guard = nullptr,
                .outcome = facilities::InstanceGuard::Outcome::Unguarded,
                .webkit_memory = webkit_memory};
  std::unique_ptr<facilities::InstanceGuard> guard;
  // Forgetting the remembered permission answers is this process's own work: never forwarded.
  const bool forget = std::any_of(argv + std::min(argc, 1), argv + argc, [](const char* arg) {
    return std::string_view(arg) == "--forget-permissions";
  });
  if (const std::string identifier = identifier_of(config_document);
      !forget && !identifier.empty()) {
    guard = std::make_unique<facilities::InstanceGuard>(identifier, nullptr);
    const auto outcome = guard->claim(std::vector<std::string>(argv, argv + argc));
    if (!outcome) fatal("Failed to build the application: " + outcome.error());
    if (*outcome == facilities::InstanceGuard::Outcome::Forwarded) {
      std::fflush(nullptr);
      _exit(0);
    }
    launch.outcome = *outcome;
  }
  const Entry entry = load_window_part();
  launch.guard = guard.release();
  entry(&launch);
  _exit(101);  // the window part never returns
}

}  // namespace tavren::launcher
