// The application: assembly of the shell on the webview shell, the setup hook that builds the main
// window with its bootstrap scripts, the command dispatcher that asks each module's command table,
// and start-up failure.
//
// Threads: run, fatal and setup belong to the main thread (fatal also to the configuration
// thread); dispatch runs on the UI thread, where the shell delivers every admitted call; the script
// builders are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "launcher/launch.h"
#include "shell/shell.h"

namespace tavren::app {

// Registers the facilities (the single-instance guard with the claim the program's entry made),
// the managed state, the command dispatcher and the setup hook, builds the configuration from the
// launch's document on the start-up thread, builds the application and runs the event loop.
// Never returns: the process ends from inside the event loop or on a fatal start-up error.
[[noreturn]] void run(const launcher::Launch& launch);

// Writes `message` and a line break to standard error and ends the process (status 101).
[[noreturn]] void fatal(std::string_view message);

// TAVREN_HARDWARE_ACCELERATION: "on" or "off" force GPU compositing either way; anything else
// (or unset) lets the shell choose by the machine's renderer.
shell::Acceleration acceleration_from_env(const char* value);

// The setup hook: runs once on the event loop's ready event. An error ends start-up ("Failed to
// setup app: ..."). The configuration it reads always has the main window's entry and the hosted
// application URL: parsing refuses a document without them.
shell::Result<void> setup(shell::Application& app);

// Hands an admitted call to the first module whose command table has its name, and returns true;
// false leaves the call untouched, so the shell answers "Command X not found".
bool dispatch(shell::Application& app, shell::Window& window, shell::CommandCall& call);
// Every name in the modules' command tables, in dispatch order.
std::vector<std::string_view> command_names();

// The bootstrap scripts the shell writes itself; they run in every top-level page of the main
// window and carry no origin guard.
// window.__TAVREN_WORKOS_REDIRECT_URI__ = 'http://127.0.0.1:<port>/'
std::string redirect_uri_script(uint16_t port);
// window.__TAVREN_SENTRY_TAGS__ = {distribution: 'desktop', shell_version: '<version>'};
std::string tags_script(const config::SemVer& version);

}  // namespace tavren::app
