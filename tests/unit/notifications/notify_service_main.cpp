// tavren-test-notify-service: the recording notification service as a program, for tests and
// benchmarks that drive the whole shell. Serves on the bus in DBUS_SESSION_BUS_ADDRESS, prints
// "ready" once it owns the name, then one JSON line per Notify call; stops on SIGTERM or SIGINT.
//   --delay-ms N   answer each call after N milliseconds
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "recording_service.h"

namespace {
volatile std::sig_atomic_t stop = 0;
}

int main(int argc, char** argv) {
  long delay_ms = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--delay-ms") == 0 && i + 1 < argc) delay_ms = std::atol(argv[++i]);
  }
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) {
    std::fputs("DBUS_SESSION_BUS_ADDRESS is not set\n", stderr);
    return 2;
  }
  std::signal(SIGTERM, [](int) { stop = 1; });
  std::signal(SIGINT, [](int) { stop = 1; });
  tavren::testing::RecordingService service(address, std::chrono::milliseconds(delay_ms));
  if (!service.ready()) {
    std::fputs("could not own org.freedesktop.Notifications\n", stderr);
    return 1;
  }
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  size_t printed = 0;
  while (!stop) {
    auto calls = service.calls();
    for (; printed < calls.size(); ++printed)
      std::fputs(tavren::testing::to_json_line(calls[printed]).c_str(), stdout);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}
