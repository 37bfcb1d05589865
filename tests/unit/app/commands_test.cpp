// The command names the shipped access rules admit and the names the shell answers must be the
// same set, so a command cannot be added on one side only.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/app.h"
#include "config/config.h"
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

}  // namespace
}  // namespace tavren::app
