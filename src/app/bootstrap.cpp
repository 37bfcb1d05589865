#include "app/app.h"

#include <string_view>

namespace tavren::embedded {
extern const std::string_view redirect_uri_script;
extern const std::string_view tags_script;
}  // namespace tavren::embedded

namespace tavren::app {
namespace {

// The templates are single-quoted literals the page reads byte for byte, so the values go in as
// bare text: a port is digits and a semantic version is [0-9A-Za-z.+-], neither can leave the
// quotes. A trailing line break an editor may add to the file is not part of the script.
std::string fill(std::string_view templ, std::string_view key, std::string_view value) {
  while (!templ.empty() && (templ.back() == '\n' || templ.back() == '\r')) templ.remove_suffix(1);
  std::string out(templ);
  const auto at = out.find(key);
  if (at != std::string::npos) out.replace(at, key.size(), value);
  return out;
}

}  // namespace

std::string redirect_uri_script(uint16_t port) {
  return fill(embedded::redirect_uri_script, "{{port}}", std::to_string(port));
}

std::string tags_script(const config::SemVer& version) {
  return fill(embedded::tags_script, "{{version}}", version.to_string());
}

}  // namespace tavren::app
