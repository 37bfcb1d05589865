// What the running shell does when a later launch forwards its command line: the link intake,
// then the main window comes forward.
//
// Threads: called on the single-instance guard's dispatch thread; window requests are carried to
// the UI thread by the shell.
#pragma once

#include <string>
#include <vector>

#include "shell/shell.h"

namespace tavren::lib {

// argv is the later launch's command line (program name first); cwd is not used.
void instance_callback(shell::Application& app, const std::vector<std::string>& argv,
                       const std::string& cwd);

}  // namespace tavren::lib
