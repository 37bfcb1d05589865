#include "links/links.h"

namespace tavren::links {
namespace {

// The first link target among `links` into the main window; nothing when none is a desktop link.
void route(shell::Application& app, const std::vector<url::Url>& links) {
  const auto& hosted = app.config().hosted_url;
  auto* main_page = app.try_state<MainPage>();
  auto window = app.window("main");
  if (!main_page || !window) return;
  if (auto target = start_url(links, hosted))
    open_desktop_link(*window, std::move(*target), main_page->loaded);
}

}  // namespace

void instance_callback(shell::Application& app, const std::vector<std::string>& argv,
                       const std::string&) {
  auto* facility = app.facility<DeepLink>();
  auto links = facility ? facility->intake(app, argv) : std::nullopt;
  if (!links) {
    // The window may not exist yet when a launch arrives during start-up; then nothing is shown.
    if (auto window = app.window("main")) {
      (void)window->show();
      (void)window->focus();
    }
    return;
  }
  // Routed before it is announced: the page is offered the link target before it hears the event.
  // Launches are forwarded one at a time, so both keep their order.
  try {
    route(app, *links);
  } catch (...) {
    // The link is taken; a failed route must not reach the bus dispatch thread.
  }
  DeepLink::announce(app, *links);
}

}  // namespace tavren::links
