// The documents compiled into the program. The configuration document belongs to the executable
// (each build of the shell may carry another one); the access rules and the icon to this library.
#include "config/config.h"

namespace tavren::embedded {
extern const std::string_view config_document;
extern const std::string_view access_document;
}  // namespace tavren::embedded

namespace tavren::config {

std::expected<ShellConfig, Error> embedded() {
  return parse(tavren::embedded::config_document, tavren::embedded::access_document);
}

}  // namespace tavren::config
