#include "app/app.h"

#ifdef TAVREN_BENCH_BINARY
#include <cstdlib>
#include <string_view>
#endif

int main(int argc, char** argv) {
#ifdef TAVREN_BENCH_BINARY
  // Only the benchmark build: the memory bench runs it with WebKit's own settings as its baseline.
  const char* memory = std::getenv("TAVREN_BENCH_WEB_MEMORY");
  if (memory && std::string_view(memory) == "webkit")
    tavren::app::run(argc, argv, tavren::shell::WebMemory::WebKitDefaults);
#endif
  tavren::app::run(argc, argv);
}
