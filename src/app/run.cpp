#include "app/app.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "facilities/single_instance/single_instance.h"
#include "links/links.h"
#include "notifications/notifications.h"
#include "shell/shell.h"
#include "updates/updates.h"

namespace tavren::embedded {
extern const std::string_view access_document;
}

namespace tavren::app {
namespace {

constexpr size_t kConfigStackSize = 8 * 1024 * 1024;

struct ConfigThread {
  std::string_view document;
  std::optional<config::ShellConfig> config;
};

void write_stderr_line(std::string_view text) {
  std::string line(text);
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void* construct_config(void* arg) {
  pthread_setname_np(pthread_self(), "config-context");
  auto* out = static_cast<ConfigThread*>(arg);
  constexpr std::string_view failed =
      "the generated configuration context failed during creation: ";
  std::expected<config::ShellConfig, config::Error> parsed;
  // Nothing may escape this thread: an uncaught exception would abort the process.
  try {
    parsed = config::parse(out->document, tavren::embedded::access_document);
  } catch (const std::exception& e) {
    fatal(std::string(failed) + e.what());
  } catch (...) {
    fatal(std::string(failed) + "unknown error");
  }
  if (!parsed) {
    // A document fault is the configuration's own failure; what start-up lacks is said as is.
    if (parsed.error().kind == config::Error::Kind::Startup) fatal(parsed.error().message);
    fatal(std::string(failed) + parsed.error().message);
  }
  out->config = std::move(*parsed);
  return nullptr;
}

// Parsing and checking the document is deep enough that it gets a generous stack of its own,
// independent of the main thread's limit.
config::ShellConfig configuration(std::string_view document) {
  ConfigThread result{document, std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kConfigStackSize) != 0 ||
      pthread_create(&thread, &attr, construct_config, &result) != 0) {
    fatal("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return std::move(*result.config);
}

}  // namespace

shell::Acceleration acceleration_from_env(const char* value) {
  std::string_view v = value ? value : "";
  if (v == "on") return shell::Acceleration::On;
  if (v == "off") return shell::Acceleration::Off;
  return shell::Acceleration::Auto;
}

// Fatal start-up errors end the process at once with the status of any other start-up failure;
// no clean-up runs because nothing the user could keep exists yet.
void fatal(std::string_view message) {
  write_stderr_line(message);
  std::fflush(nullptr);
  _exit(101);
}

void run(const launcher::Launch& launch) {
  config::ShellConfig config = configuration(launch.config_document);
  // Withdraws what the user told the permission prompt to remember, and starts nothing.
  for (int i = 1; i < launch.argc; ++i) {
    if (std::string_view(launch.argv[i]) != "--forget-permissions") continue;
    auto forgotten = shell::forget_permissions(config.identity.identifier);
    if (!forgotten) fatal(forgotten.error());
    std::fflush(nullptr);
    _exit(0);
  }
  shell::Builder builder;

  // Facilities, initialised in this order while the application is built.
  // 1. The guard, with the claim the entry made before loading this part (none: it claims).
  std::unique_ptr<facilities::InstanceGuard> claimed(launch.guard);
  builder.facility(claimed
                       ? std::make_unique<facilities::SingleInstance>(
                             links::instance_callback, std::move(claimed), launch.outcome)
                       : std::make_unique<facilities::SingleInstance>(links::instance_callback));
  builder.facility(std::make_unique<notifications::NotificationFacility>());  // 2.
  builder.facility(std::make_unique<links::DeepLink>());                      // 3.
  builder.facility(std::make_unique<updates::Updater>());                     // 4.

  builder.manage(updates::Updates{});
  builder.manage(links::MainPage{});
  builder.commands(dispatch);
  builder.setup(setup);
  builder.fatal(fatal);
  builder.acceleration(acceleration_from_env(std::getenv("TAVREN_HARDWARE_ACCELERATION")));
  builder.web_memory(launch.webkit_memory ? shell::WebMemory::WebKitDefaults
                                          : shell::WebMemory::Bounded);

  auto app = builder.build(std::move(config), launch.argc, launch.argv);
  if (!app) fatal("Failed to build the application: " + app.error());
  app->run([](shell::Application&, shell::RunEvent) {});
}

}  // namespace tavren::app
