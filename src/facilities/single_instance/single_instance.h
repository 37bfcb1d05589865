// One running shell per user session. The first shell owns a well-known name on the session bus
// and serves org.SingleInstance.DBus.ExecuteCallback; a later launch finds the name taken, hands
// its command line and working directory to the owner and ends with status 0.
//
// Threads: claim() and release() belong to the main thread. Forwarded launches are handled on the
// guard's own dispatch thread (not the UI thread); the D-Bus reply is sent after the handler
// returns.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace tavren::facilities {

// "<identifier>.SingleInstance"
std::string instance_bus_name(std::string_view identifier);
// The bus name with "." -> "/", then "-" -> "_", and a leading "/" unless already there.
std::string instance_object_path(std::string_view bus_name);

inline constexpr std::string_view kInstanceInterface = "org.SingleInstance.DBus";

// Receives a forwarded launch: argv (program name first) and cwd, both valid UTF-8.
using ForwardHandler = std::function<void(std::vector<std::string> argv, std::string cwd)>;

// The bus side of the guard, without the application, so tests can run two on one bus.
class InstanceGuard {
 public:
  enum class Outcome {
    First,      // this process owns the name and serves forwarded launches
    Forwarded,  // another process owns it; argv was handed over
    Unguarded,  // no usable session bus; warning() says why
  };

  InstanceGuard(std::string identifier, ForwardHandler handler);
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // argv holds the raw process arguments; they are made valid UTF-8 before forwarding. The error
  // is a start-up failure (the owner could not be reached although it holds the name). After
  // First, forwarded launches wait on the bus until serve() is called.
  shell::Result<Outcome> claim(const std::vector<std::string>& argv);
  // Starts the dispatch thread that answers forwarded launches (once; no-op when not First).
  void serve();
  // Gives the name up (idempotent); the next launch becomes the first.
  void release();
  const std::string& warning() const { return warning_; }

 private:
  struct Serving;
  std::string identifier_;
  ForwardHandler handler_;
  std::shared_ptr<Serving> serving_;
  std::string warning_;
};

// What the running shell does with a forwarded launch (called on the dispatch thread).
using InstanceCallback = std::function<void(
    shell::Application& app, const std::vector<std::string>& argv, const std::string& cwd)>;

// The guard as the shell's first facility. A forwarded launch ends the process with status 0
// inside initialize(); the name is released at exit clean-up. The first instance starts answering
// once its event loop idles after the setup hook, so a launch forwarded during start-up is
// neither handled against a half-built application nor routed before the main window exists: it
// waits on the bus until then.
class SingleInstance final : public shell::Facility {
 public:
  explicit SingleInstance(InstanceCallback callback);
  ~SingleInstance() override;
  shell::Result<void> initialize(shell::Application& app) override;
  void cleanup(shell::Application& app) override;

 private:
  InstanceCallback callback_;
  std::unique_ptr<InstanceGuard> guard_;
};

}  // namespace tavren::facilities
