#include <array>
#include <span>

#include "app/app.h"
#include "notifications/notifications.h"
#include "updates/updates.h"

namespace tavren::app {
namespace {

// Each module owns its command names; a name lives in exactly one table.
std::array<std::span<const shell::Command>, 2> tables() {
  return {notifications::commands(), updates::commands()};
}

}  // namespace

bool dispatch(shell::Application& app, shell::Window& window, shell::CommandCall& call) {
  for (auto table : tables())
    if (shell::dispatch_to(table, app, window, call)) return true;
  return false;
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (auto table : tables())
    for (const shell::Command& command : table) names.push_back(command.name);
  return names;
}

}  // namespace tavren::app
