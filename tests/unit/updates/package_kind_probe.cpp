// Prints the package kind this executable carries; the packaging test patches copies of it.
#include <cstdio>

#include "updates/updater/updater.h"

int main() {
  namespace upd = tavren::updates;
  std::printf("%s\n", std::string(upd::package_kind_name(upd::package_kind())).c_str());
  return 0;
}
