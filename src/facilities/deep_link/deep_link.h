// Desktop links: link intake from a command line, the current links, and registration of the
// link schemes with the desktop (a handler desktop file, the desktop database, the default
// handler) when the shell runs as an AppImage.
//
// Threads: intake may run on any thread (the main thread while the application is built, then the
// single-instance dispatch thread, one launch at a time); the current links are behind one lock,
// never held while listeners run.
// Registration runs external programs and waits for them; the setup hook calls it on the UI
// thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/guarded.h"
#include "shell/shell.h"
#include "url/url.h"

namespace tavren::facilities {

inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

// Native listeners receive the links as values; pages receive kNewUrlEvent with a JSON payload.
using LinkListener = std::function<void(const std::vector<url::Url>& links)>;

class DeepLink final : public shell::Facility {
 public:
  // Takes the shell's own command line: a link given at start-up becomes the current link.
  shell::Result<void> initialize(shell::Application& app) override;

  // A link is taken only when it is the only argument (argv[0] is the program name), parses as a
  // URL and has one of the configured schemes. It replaces the current links and is announced as
  // kNewUrlEvent with the payload ["<url>"] to pages and as values to the listeners. True when a
  // link was taken.
  bool intake(shell::Application& app, const std::vector<std::string>& argv);

  // Adds a listener for the links of later intakes, for the life of the application.
  void listen(LinkListener listener);

  // A copy of the current links; nullopt before any link was taken.
  shell::Result<std::optional<std::vector<url::Url>>> current_links() const;

  // Registers every configured scheme in order; the first error stops it.
  shell::Result<void> register_schemes(const shell::Application& app) const;

 private:
  mutable shell::Guarded<std::optional<std::vector<url::Url>>> links_{"current links unavailable"};
  shell::Guarded<std::vector<std::shared_ptr<const LinkListener>>> listeners_{
      "link listeners unavailable"};
};

// Whether the process was started from an AppImage (APPIMAGE present, even empty).
bool started_as_appimage();

// ---- Registration pieces, open for tests ---------------------------------------------------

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

// The seven-line handler file of a fresh registration.
std::string handler_template(std::string_view name, std::string_view exec, std::string_view mime);

// Writes or updates the handler file for one scheme, then refreshes the desktop database and
// makes the handler the default for the scheme.
shell::Result<void> register_scheme(const HandlerEnvironment& env, std::string_view scheme);

}  // namespace tavren::facilities
