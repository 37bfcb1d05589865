// Registration of the link schemes with the desktop, in pieces open for tests: a handler desktop
// file, the desktop database, the default handler.
//
// Threads: registration runs external programs and waits for them; the setup hook calls it on the
// UI thread. The pieces that only compute text are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "links/links.h"

namespace tavren::links {

// Everything registration reads from the process.
struct HandlerEnvironment {
  std::string executable;                // path of the running executable (bytes)
  std::optional<std::string> appimage;   // APPIMAGE
  std::optional<std::string> data_home;  // XDG_DATA_HOME
  std::optional<std::string> home;       // HOME
  std::string product_name;

  static shell::Result<HandlerEnvironment> from_process(const shell::Application& app);
};

// "x-scheme-handler/<scheme>"
std::string scheme_mime_type(std::string_view scheme);

// The Exec value: the AppImage path in double quotes, then " %u". Characters the Exec quoting
// reserves are escaped so the desktop starts exactly that file; other paths stay byte for byte.
std::string handler_exec_value(std::string_view appimage_path);

// The MimeType list with `mime` added in front; nullopt when it already lists it.
std::optional<std::string> add_mime_type(std::optional<std::string_view> current,
                                         std::string_view mime);

// Sets `key` of `group` in a key-file text: the key's line is replaced, or a new line follows the
// group's last entry. Every other line, comment and blank line stays as it was.
std::string set_key_in_text(std::string_view text, std::string_view group, std::string_view key,
                            std::string_view value);

// An existing handler file's text as registration rewrites it: `mime` listed in MimeType and Exec
// set to `exec`, every other line kept; the same text when it needs no change or has no desktop
// entry group. nullopt when the text is no UTF-8 key file (registration then writes a fresh one).
std::optional<std::string> updated_handler_file(std::string_view text, std::string_view mime,
                                                std::string_view exec);

// The seven-line handler file of a fresh registration.
std::string handler_template(std::string_view name, std::string_view exec, std::string_view mime);

// Writes or updates the handler file for one scheme, then refreshes the desktop database and
// makes the handler the default for the scheme.
shell::Result<void> register_scheme(const HandlerEnvironment& env, std::string_view scheme);

}  // namespace tavren::links
