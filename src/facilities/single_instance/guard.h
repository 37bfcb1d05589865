// The bus side of the single-instance guard, on GIO alone: the program's entry claims the name
// with it before anything of the window is loaded, and the shell's facility serves with it.
//
// Threads: claim() and release() belong to the main thread. Forwarded launches are handled on the
// guard's own dispatch thread (not the UI thread); the D-Bus reply is sent after the handler
// returns.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavren::facilities {

// "<identifier>.SingleInstance"
std::string instance_bus_name(std::string_view identifier);
// The bus name with "." -> "/", then "-" -> "_", and a leading "/" unless already there.
std::string instance_object_path(std::string_view bus_name);

inline constexpr std::string_view kInstanceInterface = "org.SingleInstance.DBus";

// Receives a forwarded launch: argv (program name first) and cwd, both valid UTF-8.
using ForwardHandler = std::function<void(std::vector<std::string> argv, std::string cwd)>;

// The guard without the application, so tests can run two on one bus.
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
  std::expected<Outcome, std::string> claim(const std::vector<std::string>& argv);
  // Replaces the handler; only before serve(), while no forwarded launch is being handled.
  void handle_with(ForwardHandler handler);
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

}  // namespace tavren::facilities
