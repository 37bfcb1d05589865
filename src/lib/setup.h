// The setup hook: runs once on the event loop's ready event and creates the main window with its
// bootstrap scripts and hooks, plus everything that connects the page to the shell.
#pragma once

#include "shell/shell.h"

namespace tavren {

// Main thread. An error ends start-up ("Failed to setup app: ..."); a configuration without a
// window entry or without a hosted application URL ends it at once with its own message.
shell::Result<void> setup(shell::Application& app);

}  // namespace tavren
