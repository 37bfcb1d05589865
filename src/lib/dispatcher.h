// The command dispatcher: routes an admitted page call to one of the shell's seven commands.
#pragma once

#include "shell/shell.h"

namespace tavren {

// Takes the call (and settles it, now or from its task) when its name is one of the shell's
// commands and returns true; returns false for any other name without touching the call, so the
// webview shell answers "Command X not found". Runs on the main thread.
bool dispatch(shell::Application& app, shell::Window& window, shell::CommandCall& call);

}  // namespace tavren
