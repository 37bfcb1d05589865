// The shell configuration: the build-time document (config/tavren.json or -DTAVREN_CONFIG) and the
// access rules (config/access.json), both embedded in the executable, parsed and checked once at
// start-up. Read-only afterwards, so any thread may read a ShellConfig it was handed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.h"

namespace tavren::config {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // without the leading "-"
  std::string build;  // without the leading "+"

  // Strict semantic-version text (no leading "v"); nullopt when malformed.
  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;  // major.minor.patch[-pre][+build]
};

// The document's package section (name, description, authors) is checked, not kept: nothing in the
// shell shows it.
struct AppIdentity {
  std::string product_name;  // productName
  SemVer version;            // version
  std::string identifier;    // identifier, reverse-DNS
};

// The window entry: the settings the main window applies. The document's other window keys
// (macOS title-bar styling, create, shadow and the like) are checked but not kept, since this
// window does nothing with them.
struct WindowEntry {
  std::string label = "main";
  std::string url = "index.html";  // start page; "index.html" resolves to the hosted URL
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false, resizable = true, closable = true;
  bool decorations = true, visible = true, focus = true, focusable = true;
  bool fullscreen = false, maximized = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false, javascript_disabled = false;
};

struct Icon {
  uint32_t width = 0, height = 0;
  std::string_view png;  // the compiled-in PNG; decoded to RGBA by the window layer
};

// The dangerous-* keys only lift the https rule on the document's addresses while it is read;
// requests always verify TLS, so they are not kept. windows.installMode is Windows-only.
struct UpdaterSettings {
  std::vector<url::Url> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  bool require_signed_version = false;
  bool allow_downgrades = false;
};

// One admitted command: the window labels it may come from, and whether pages matching the
// remote pattern (the hosted origin, any path, query and fragment) may call it.
struct AccessRule {
  std::string command;
  std::vector<std::string> windows;
};

struct AccessRules {
  std::vector<AccessRule> rules;
  url::Origin remote_origin;  // the remote pattern: this origin with path, query, fragment "*"

  // The rule of an admitted command, or nullptr.
  const AccessRule* find(std::string_view command) const;

  // True when `command` may be called from the window `window_label` by the page at `page_url`.
  bool admits(std::string_view command, std::string_view window_label,
              std::string_view page_url) const;
};

struct ShellConfig {
  AppIdentity identity;
  url::Url hosted_url;                         // frontendDist, an http(s) URL
  std::string hosted_origin;                   // hostedOrigin
  std::string release_archive_origin;          // releaseArchiveOrigin
  std::vector<WindowEntry> windows;            // app.windows, never empty; the first is main
  std::vector<std::string> deep_link_schemes;  // plugins.deep-link.desktop.schemes
  UpdaterSettings updater;                     // plugins.updater
  AccessRules access;
  // Every compiled-in size of the window icon, smallest first; the first, 32 x 32, is the default.
  std::vector<Icon> icons;
};

// Why parse() refused the documents.
struct Error {
  enum class Kind {
    Document,  // a key is missing, of the wrong type or inconsistent; the message names it
    Startup,   // the document is sound but lacks the main window or the hosted application URL;
               // the message is the whole line start-up shows
  };
  Kind kind = Kind::Document;
  std::string message;
};

// Parses and checks a configuration document and the access-rule document. A document fault is
// reported before what start-up lacks; a missing main window before a frontendDist that is no
// http(s) URL.
std::expected<ShellConfig, Error> parse(std::string_view config_json, std::string_view access_json);

// The documents compiled into this executable.
std::expected<ShellConfig, Error> embedded();

}  // namespace tavren::config
