#include "links/links.h"
#include "links/registration.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace tavren::links {

shell::Result<void> DeepLink::initialize(shell::Application& app) {
  intake(app, app.args());
  return {};
}

bool DeepLink::intake(shell::Application& app, const std::vector<std::string>& argv) {
  const auto& schemes = app.config().deep_link_schemes;
  if (schemes.empty() || argv.size() != 2) return false;
  const std::string& argument = argv[1];
  // A start-up argument that is not UTF-8 cannot be a link (forwarded ones arrive repaired).
  if (!g_utf8_validate(argument.data(), static_cast<gssize>(argument.size()), nullptr))
    return false;
  auto link = url::Url::parse(argument);
  if (!link || std::find(schemes.begin(), schemes.end(), link->scheme()) == schemes.end())
    return false;

  const std::vector<url::Url> links{*link};
  try {
    if (!links_.with([&](auto& current) { current = links; })) return false;
  } catch (...) {
    return false;  // the guard is marked; later reads report it
  }
  // Listeners run without the lock: one may wait for the UI thread, which may be reading the
  // current links. Launches are forwarded one at a time, so announcements keep their order.
  try {
    auto listeners = listeners_.with([](auto& all) { return all; });
    if (listeners)
      for (const auto& listener : *listeners) (*listener)(links);
    app.emit(std::string(kNewUrlEvent), nlohmann::json::array({link->href()}).dump());
  } catch (...) {
    // The link is taken; a failed announcement must not reach the bus dispatch thread.
  }
  return true;
}

void DeepLink::listen(LinkListener listener) {
  auto shared = std::make_shared<const LinkListener>(std::move(listener));
  (void)listeners_.with([&](auto& all) { all.push_back(std::move(shared)); });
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
