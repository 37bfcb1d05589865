#include "facilities/deep_link/deep_link.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace tavren::facilities {

shell::Result<void> DeepLink::initialize(shell::Application& app) {
  intake(app, app.args());
  return {};
}

void DeepLink::intake(shell::Application& app, const std::vector<std::string>& argv) {
  const auto& schemes = app.config().deep_link_schemes;
  if (schemes.empty() || argv.size() != 2) return;
  const std::string& argument = argv[1];
  // A start-up argument that is not UTF-8 cannot be a link (forwarded ones arrive repaired).
  if (!g_utf8_validate(argument.data(), static_cast<gssize>(argument.size()), nullptr)) return;
  auto link = url::Url::parse(argument);
  if (!link || std::find(schemes.begin(), schemes.end(), link->scheme()) == schemes.end()) return;

  const std::string payload = nlohmann::json::array({link->href()}).dump();
  std::lock_guard lock(mutex_);
  if (unusable_) return;
  try {
    links_ = std::vector<url::Url>{*link};
  } catch (...) {
    unusable_ = true;
    return;
  }
  // Emitted under the lock, so listeners see the announcements in the order the links replaced
  // each other.
  try {
    app.emit(std::string(kNewUrlEvent), payload);
  } catch (...) {
  }
}

shell::Result<std::optional<std::vector<url::Url>>> DeepLink::current_links() const {
  std::lock_guard lock(mutex_);
  if (unusable_) return std::unexpected(std::string("current links unavailable"));
  return links_;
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

}  // namespace tavren::facilities
