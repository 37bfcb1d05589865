// The shell side of the bridge benchmark: the real shell with a dispatcher that answers one
// admitted command at once, on the page given as the only argument.
#include <cstdio>

#include "config/config.h"
#include "shell/shell.h"

using namespace tavren;

int main(int argc, char** argv) {
  auto config = config::embedded();
  if (!config) return std::fprintf(stderr, "%s\n", config.error().message.c_str()), 2;
  auto app = shell::Builder()
                 .commands([](shell::Application&, shell::Window&, shell::CommandCall& call) {
                   if (call.command != "notification_pending") return false;
                   call.reply.resolve(nullptr);
                   return true;
                 })
                 .setup([](shell::Application& app) -> shell::Result<void> {
                   shell::WindowBuilder window(app, app.config().windows.at(0));
                   if (app.args().size() > 1) window.start_url(app.args()[1]);
                   auto built = window.build();
                   if (!built) return std::unexpected(built.error());
                   return {};
                 })
                 .build(std::move(*config), argc, argv);
  if (!app) return std::fprintf(stderr, "%s\n", app.error().c_str()), 2;
  app->run([](shell::Application&, shell::RunEvent) {});
}
