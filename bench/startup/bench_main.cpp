// The shell as the benchmarks run it. TAVREN_BENCH_WEB_MEMORY=webkit gives the web process
// WebKit's own memory settings, the baseline bench/memory measures the shell's settings against.
#include <cstdlib>
#include <string_view>

#include "launcher/launch.h"

namespace tavren::embedded {
extern const std::string_view config_document;
}

int main(int argc, char** argv) {
  const char* memory = std::getenv("TAVREN_BENCH_WEB_MEMORY");
  const bool webkit = memory && std::string_view(memory) == "webkit";
  tavren::launcher::start(argc, argv, tavren::embedded::config_document, webkit);
}
