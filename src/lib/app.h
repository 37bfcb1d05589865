// Start-up: assembles the shell on the webview shell and hands the main thread to its event loop.
#pragma once

#include <string_view>

namespace tavren {

// Registers the facilities, the managed state, the command dispatcher and the setup hook, builds
// the configuration on the start-up thread, builds the application and runs the event loop.
// Never returns: the process ends from inside the event loop or on a fatal start-up error.
[[noreturn]] void run(int argc, char** argv);

// Writes `message` and a line break to standard error and ends the process (status 101).
[[noreturn]] void fatal(std::string_view message);

}  // namespace tavren
