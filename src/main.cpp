/*
 * Starts the launcher with the process arguments and the embedded configuration document.
 */
#include <string_view>

#include "launcher/launch.h"

namespace tavren::embedded {
extern const std::string_view config_document;
}

int main(int argc, char** argv) {
  tavren::launcher::start(argc, argv, tavren::embedded::config_document);
}
