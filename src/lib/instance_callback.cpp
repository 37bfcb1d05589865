#include "lib/instance_callback.h"

#include "facilities/deep_link/deep_link.h"

namespace tavren::lib {

void instance_callback(shell::Application& app, const std::vector<std::string>& argv,
                       const std::string&) {
  if (auto* links = app.facility<facilities::DeepLink>()) links->intake(app, argv);
  // The window may not exist yet when a launch arrives during start-up; then nothing is shown.
  if (auto window = app.window("main")) {
    (void)window->show();
    (void)window->focus();
  }
}

}  // namespace tavren::lib
