// The program's entry: a small executable on GLib/GIO alone. It claims the single-instance name
// first; a later launch forwards its command line there and ends, so it never loads GTK, WebKit
// or the rest of the shell and never touches the data folders. Only the first instance (or one
// without a usable session bus) loads the window part, a private shared library installed beside
// the executable (../lib/tavren-desktop/), and runs the shell from it. Where the system lacks
// WebKitGTK 4.1 that load fails, and the entry says what to install and exits with status 127;
// the check costs a launch nothing when WebKitGTK is there.
//
// Threads: everything here belongs to the main thread, before the shell exists.
#pragma once

#include <string_view>

#include "facilities/single_instance/guard.h"

namespace tavren::launcher {

// What the entry hands the window part: plain data, passed once across the library boundary.
struct Launch {
  int argc = 0;
  char** argv = nullptr;
  std::string_view config_document;  // the executable's embedded configuration document
  // The guard claimed by the entry, owned by the window part from then on; null when the entry
  // made no claim (the document names no identifier), and the shell claims by itself.
  facilities::InstanceGuard* guard = nullptr;
  facilities::InstanceGuard::Outcome outcome = facilities::InstanceGuard::Outcome::Unguarded;
  bool webkit_memory = false;  // benchmarks: WebKit's own memory settings
};

// The window part's one exported function; it never returns.
inline constexpr const char* kEntrySymbol = "tavren_window_run";
using Entry = void (*)(const Launch* launch);

// The window part's file name, and where it is looked for relative to the executable's folder.
inline constexpr std::string_view kWindowLibrary = "libtavren-window.so";
inline constexpr std::string_view kWindowLibraryDir = "../lib/tavren-desktop";

// The whole entry: claim or forward, then load and run the window part. Never returns.
// Ends with status 101 and one line when the window part cannot be loaded, or with 127 and the
// lines naming the packages to install when what it cannot load is WebKitGTK.
// `webkit_memory` is for benchmarks (see Launch).
[[noreturn]] void start(int argc, char** argv, std::string_view config_document,
                        bool webkit_memory = false);

// The identifier of a configuration document, or empty when it names none (the window part then
// reports the document's fault as start-up does).
std::string identifier_of(std::string_view config_document);

}  // namespace tavren::launcher
