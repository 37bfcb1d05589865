// One running shell per user session. The first shell owns a well-known name on the session bus
// and serves org.SingleInstance.DBus.ExecuteCallback; a later launch finds the name taken, hands
// its command line and working directory to the owner and ends with status 0.
//
// Threads: the facility's initialize() and cleanup() belong to the main thread; forwarded launches
// are handled on the guard's dispatch thread (guard.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "facilities/single_instance/guard.h"
#include "shell/shell.h"

namespace tavren::facilities {

// What the running shell does with a forwarded launch (called on the dispatch thread).
using InstanceCallback = std::function<void(
    shell::Application& app, const std::vector<std::string>& argv, const std::string& cwd)>;

// The guard as the shell's first facility. A forwarded launch ends the process with status 0
// inside initialize(); the name is released at exit clean-up. The first instance starts answering
// once its event loop idles after the setup hook, so a launch forwarded during start-up is
// neither handled against a half-built application nor routed before the main window exists: it
// waits on the bus until then.
//
// The program's entry normally claims the name before it loads the window part (so a later launch
// never loads it); it hands the claimed guard and its outcome in here. Without one the facility
// claims by itself.
class SingleInstance final : public shell::Facility {
 public:
  explicit SingleInstance(InstanceCallback callback);
  SingleInstance(InstanceCallback callback, std::unique_ptr<InstanceGuard> claimed,
                 InstanceGuard::Outcome outcome);
  ~SingleInstance() override;
  shell::Result<void> initialize(shell::Application& app) override;
  void cleanup(shell::Application& app) override;

 private:
  InstanceCallback callback_;
  std::unique_ptr<InstanceGuard> guard_;
  InstanceGuard::Outcome claimed_ = InstanceGuard::Outcome::Unguarded;
};

}  // namespace tavren::facilities
