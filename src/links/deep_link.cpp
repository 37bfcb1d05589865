#include "links/links.h"
#include "links/registration.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace tavren::links {

shell::Result<void> DeepLink::initialize(shell::Application& app) {
  if (auto links = intake(app, app.args())) announce(app, *links);
  return {};
}

std::optional<std::vector<url::Url>> DeepLink::intake(const shell::Application& app,
                                                      const std::vector<std::string>& argv) {
  auto link = command_line_link(app.config().deep_link_schemes, argv);
  if (!link) return std::nullopt;
  std::vector<url::Url> links{*link};
  try {
    if (!links_.with([&](auto& current) { current = links; })) return std::nullopt;
  } catch (...) {
    return std::nullopt;  // the guard is marked; later reads report it
  }
  return links;
}

void DeepLink::announce(shell::Application& app, const std::vector<url::Url>& links) {
  try {
    for (const url::Url& link : links)
      app.emit(std::string(kNewUrlEvent), nlohmann::json::array({link.href()}).dump());
  } catch (...) {
    // The link is taken; a failed announcement must not reach the bus dispatch thread.
  }
}

shell::Result<std::optional<std::vector<url::Url>>> DeepLink::current_links() const {
  return links_.with([](const auto& current) { return current; });
}

shell::Result<void> DeepLink::register_schemes(const shell::Application& app) const {
  auto env = HandlerEnvironment::from_process(app);
  if (!env) return std::unexpected(env.error());
  for (const std::string& scheme : app.config().deep_link_schemes) {
    auto done = register_scheme(*env, scheme);
    if (!done) return done;
  }
  return {};
}

bool started_as_appimage() {
  // Read once, so a later change of the environment does not change the answer.
  static const bool appimage = std::getenv("APPIMAGE") != nullptr;
  return appimage;
}

}  // namespace tavren::links
