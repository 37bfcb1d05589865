// The window part's one exported function, called by the program's entry (src/launcher) once it
// knows this process is the first instance.
#include "app/app.h"

extern "C" __attribute__((visibility("default"))) [[noreturn]] void tavren_window_run(
    const tavren::launcher::Launch* launch) {
  tavren::app::run(*launch);
}
