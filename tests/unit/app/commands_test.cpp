// The command names the shipped access rules admit and the names the shell answers must be the
// same set, so a command cannot be added on one side only.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "app/app.h"
#include "config/config.h"
#include "shell/internal.h"
#include "shell/page_commands.h"
#include "shell/shell.h"

namespace tavren::app {
namespace {

std::set<std::string> answered() {
  std::set<std::string> names;
  for (std::string_view name : shell::builtin_commands()) names.emplace(name);
  for (std::string_view name : command_names()) names.emplace(name);
  return names;
}

TEST(CommandTable, EveryAdmittedNameHasAHandlerAndEveryHandlerIsAdmitted) {
  auto shipped = config::embedded();
  ASSERT_TRUE(shipped) << shipped.error().message;
  std::set<std::string> admitted;
  for (const config::AccessRule& rule : shipped->access.rules) admitted.insert(rule.command);

  const std::set<std::string> handled = answered();
  for (const std::string& name : admitted)
    EXPECT_TRUE(handled.contains(name)) << name << " is admitted but nothing answers it";
  for (const std::string& name : handled)
    EXPECT_TRUE(admitted.contains(name)) << name << " is answered but no permission admits it";
}

TEST(CommandTable, NamesAreUnique) {
  std::multiset<std::string> all;
  for (std::string_view name : shell::builtin_commands()) all.emplace(name);
  for (std::string_view name : command_names()) all.emplace(name);
  for (const std::string& name : all) EXPECT_EQ(all.count(name), 1u) << name;
}

// With the runtime holding all the command tasks it takes, each command that runs as a task is
// refused at once, with a failure text of its own.
TEST(CommandTable, AFullRuntimeRefusesEachTaskCommandWithItsOwnText) {
  auto core = std::make_shared<shell::AppCore>();
  shell::start_runtime(*core);
  shell::Application app(core);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  for (std::size_t i = 0; i < shell::kMaxCommandTasks; ++i)
    ASSERT_TRUE(shell::try_spawn(app, [gate] { gate.wait(); }));

  const std::pair<const char*, const char*> cases[] = {
      {"notification_configure", "Notification state unavailable"},
      {"notification_permission", "Notification state unavailable"},
      {"desktop_update_check", "Could not check for desktop updates"},
      {"desktop_update_install", "The desktop update could not be installed. Try again."},
  };
  for (const auto& [command, text] : cases) {
    std::optional<std::pair<bool, std::string>> answer;
    shell::CommandCall call;
    call.command = command;
    call.reply = shell::Reply::to([&answer](bool ok, std::string json) { answer = {ok, json}; });
    shell::Window window;
    EXPECT_TRUE(dispatch(app, window, call)) << command;
    EXPECT_EQ(answer, std::pair(false, shell::Json(text).dump())) << command;
  }
  open.set_value();
  // The shell keeps its pools for the life of the process; this test ends them (waiting for the
  // held tasks), for leak checks.
  g_thread_pool_free(std::exchange(core->pool, nullptr), FALSE, TRUE);
  g_thread_pool_free(std::exchange(core->blocking_pool, nullptr), FALSE, TRUE);
}

}  // namespace
}  // namespace tavren::app
