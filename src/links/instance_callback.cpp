#include "links/links.h"

namespace tavren::links {

void instance_callback(shell::Application& app, const std::vector<std::string>& argv,
                       const std::string&) {
  auto* links = app.facility<DeepLink>();
  if (links && links->intake(app, argv)) return;
  // The window may not exist yet when a launch arrives during start-up; then nothing is shown.
  if (auto window = app.window("main")) {
    (void)window->show();
    (void)window->focus();
  }
}

}  // namespace tavren::links
