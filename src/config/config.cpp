// Reading and checking the configuration document.
#include "config/config.h"

#include <array>

#include "config/internal.h"
#include "config/reader.h"

namespace tavren::embedded {
extern const std::string_view window_icon_png;
extern const std::string_view window_icon_128_png;
}  // namespace tavren::embedded

namespace tavren::config {

using namespace detail;

namespace {

// An http(s) origin written exactly as its serialisation (no path, no default port, lower case);
// the page bridges compare against this text, so a second spelling of it would not match.
std::optional<url::Origin> serialized_origin(const std::string& text) {
  auto parsed = url::Url::parse(text);
  if (!parsed || (parsed->scheme() != "https" && parsed->scheme() != "http")) return std::nullopt;
  url::Origin origin = parsed->origin();
  if (origin.serialize() != text) return std::nullopt;
  return origin;
}

AppIdentity read_identity(const json& doc) {
  AppIdentity id;
  id.product_name = need(doc, "", "productName", Kind::string);
  if (id.product_name.empty()) fail("productName", "must not be empty");
  auto version = SemVer::parse(need(doc, "", "version", Kind::string).get<std::string>());
  if (!version) fail("version", "must be a semantic version such as 1.2.3");
  id.version = *version;

  // The identifier names the instance bus name, so it must be a D-Bus well-known name.
  id.identifier = need(doc, "", "identifier", Kind::string);
  size_t elements = 0;
  bool ok = id.identifier.size() <= 200;
  for (size_t start = 0; ok && start <= id.identifier.size(); ++elements) {
    size_t dot = std::min(id.identifier.find('.', start), id.identifier.size());
    std::string_view element = std::string_view(id.identifier).substr(start, dot - start);
    ok = !element.empty() && !(element[0] >= '0' && element[0] <= '9');
    for (char c : element)
      ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-');
    start = dot + 1;
  }
  if (!ok || elements < 2) fail("identifier", "must be a reverse-DNS name such as com.example.app");

  // The package description is checked and dropped: nothing in the shell shows it.
  if (const json* package = given(doc, "", "package", Kind::object)) {
    given(*package, "package", "name", Kind::string);
    given(*package, "package", "description", Kind::string);
    if (auto it = package->find("authors"); it != package->end() && !it->is_null()) {
      if (it->is_array())
        check_items(*it, "package.authors", Kind::string);
      else if (!it->is_string())
        fail("package.authors", "must be a string or an array of strings");
    }
  }
  return id;
}

// The window switches in the order they are checked; those without a field are checked and
// dropped, since the main window has no use for them on this desktop.
struct BoolKey {
  const char* key;
  bool WindowEntry::*field;
};
constexpr std::array<BoolKey, 26> window_bools{{
    {"create", nullptr},
    {"center", &WindowEntry::center},
    {"resizable", &WindowEntry::resizable},
    {"maximizable", nullptr},
    {"minimizable", nullptr},
    {"closable", &WindowEntry::closable},
    {"decorations", &WindowEntry::decorations},
    {"shadow", nullptr},
    {"visible", &WindowEntry::visible},
    {"focus", &WindowEntry::focus},
    {"focusable", &WindowEntry::focusable},
    {"fullscreen", &WindowEntry::fullscreen},
    {"maximized", &WindowEntry::maximized},
    {"transparent", nullptr},
    {"alwaysOnTop", &WindowEntry::always_on_top},
    {"alwaysOnBottom", &WindowEntry::always_on_bottom},
    {"visibleOnAllWorkspaces", &WindowEntry::visible_on_all_workspaces},
    {"contentProtected", nullptr},
    {"skipTaskbar", &WindowEntry::skip_taskbar},
    {"dragDropEnabled", nullptr},
    {"incognito", nullptr},
    {"zoomHotkeysEnabled", nullptr},
    {"browserExtensionsEnabled", nullptr},
    {"javascriptDisabled", &WindowEntry::javascript_disabled},
    {"acceptFirstMouse", nullptr},
    {"allowLinkPreview", nullptr},
}};

struct SizeKey {
  const char* key;
  std::optional<double> WindowEntry::*field;
};
constexpr std::array<SizeKey, 4> window_sizes{{
    {"minWidth", &WindowEntry::min_width},
    {"minHeight", &WindowEntry::min_height},
    {"maxWidth", &WindowEntry::max_width},
    {"maxHeight", &WindowEntry::max_height},
}};

double positive(const json& value, const std::string& path) {
  double d = value.get<double>();
  if (!(d > 0)) fail(path, "must be a positive number");
  return d;
}

WindowEntry read_window(const json& entry, const std::string& path, const AppIdentity& id) {
  if (!entry.is_object()) fail(path, must_be(Kind::object));
  WindowEntry w;
  w.label = need(entry, path, "label", Kind::string);
  if (w.label.empty()) fail(key_path(path, "label"), "must not be empty");
  w.title = id.product_name;
  if (const json* v = given(entry, path, "title", Kind::string)) w.title = *v;
  if (const json* v = given(entry, path, "url", Kind::string)) w.url = *v;
  for (const auto& [key, field] : window_bools)
    if (const json* v = given(entry, path, key, Kind::boolean); v && field)
      w.*field = v->get<bool>();
  if (const json* v = given(entry, path, "width", Kind::number))
    w.width = positive(*v, key_path(path, "width"));
  if (const json* v = given(entry, path, "height", Kind::number))
    w.height = positive(*v, key_path(path, "height"));
  for (const auto& [key, field] : window_sizes)
    if (const json* v = given(entry, path, key, Kind::number))
      w.*field = positive(*v, key_path(path, key));
  if (const json* v = given(entry, path, "x", Kind::number)) w.x = v->get<double>();
  if (const json* v = given(entry, path, "y", Kind::number)) w.y = v->get<double>();
  // The macOS title bar: checked, nothing to apply here.
  given(entry, path, "titleBarStyle", Kind::string);
  given(entry, path, "hiddenTitle", Kind::boolean);
  if (const json* v = given(entry, path, "trafficLightPosition", Kind::object)) {
    const std::string at = key_path(path, "trafficLightPosition");
    need(*v, at, "x", Kind::number);
    need(*v, at, "y", Kind::number);
  }
  return w;
}

std::vector<WindowEntry> read_windows(const json& doc, const AppIdentity& id) {
  const json& app = need(doc, "", "app", Kind::object);
  const json& list = need(app, "app", "windows", Kind::array);
  // An empty list is refused once the rest of the document is known to be sound.
  std::vector<WindowEntry> windows;
  for (size_t i = 0; i < list.size(); ++i) {
    windows.push_back(read_window(list[i], index_path("app.windows", i), id));
    for (size_t j = 0; j < i; ++j)
      if (windows[j].label == windows[i].label)
        fail(index_path("app.windows", i) + ".label", "\"" + windows[i].label + "\" is used twice");
  }
  if (!windows.empty() && windows[0].label != "main")
    fail("app.windows[0].label", "must be \"main\"");
  return windows;
}

// Reads a boolean given under either of its two spellings.
bool either_spelling(const json& updater, const char* camel, const char* kebab) {
  const json* a = given(updater, "plugins.updater", camel, Kind::boolean);
  const json* b = given(updater, "plugins.updater", kebab, Kind::boolean);
  if (a && b)
    fail("plugins.updater",
         std::string("give ") + camel + " or " + kebab + ", not both spellings of one key");
  return a ? a->get<bool>() : b ? b->get<bool>() : false;
}

// `dangerous` is set when the section gives any dangerous-* key as true: the document's addresses
// may then be plain http (the requests still refuse them).
UpdaterSettings read_updater(const json& plugins, bool& dangerous) {
  const std::string path = "plugins.updater";
  const json& section = need(plugins, "plugins", "updater", Kind::object);
  UpdaterSettings u;
  u.require_signed_version =
      either_spelling(section, "requireSignedVersion", "require-signed-version");
  u.allow_downgrades = either_spelling(section, "allowDowngrades", "allow-downgrades");
  const bool insecure_transport = either_spelling(section, "dangerousInsecureTransportProtocol",
                                                  "dangerous-insecure-transport-protocol");
  const bool invalid_certs =
      either_spelling(section, "dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs");
  const bool invalid_hostnames = either_spelling(section, "dangerousAcceptInvalidHostnames",
                                                 "dangerous-accept-invalid-hostnames");
  dangerous = insecure_transport || invalid_certs || invalid_hostnames;

  // An empty list is the updater's own "no endpoints" failure when a check is asked for.
  const json& endpoints = need(section, path, "endpoints", Kind::array);
  for (size_t i = 0; i < endpoints.size(); ++i) {
    const std::string at = index_path(path + ".endpoints", i);
    if (!endpoints[i].is_string()) fail(at, must_be(Kind::string));
    auto endpoint = url::Url::parse(endpoints[i].get<std::string>());
    if (!endpoint) fail(at, "must be a URL");
    if (!dangerous && endpoint->scheme() != "https") fail(at, "must be an https URL");
    u.endpoints.push_back(std::move(*endpoint));
  }
  u.pubkey = need(section, path, "pubkey", Kind::string);
  if (u.pubkey.empty()) fail(path + ".pubkey", "must not be empty");
  if (const json* windows = given(section, path, "windows", Kind::object))
    given(*windows, path + ".windows", "installMode", Kind::string);
  return u;
}

// Link schemes of our own: a valid, lower-case scheme that no browser already handles.
std::vector<std::string> read_schemes(const json& plugins) {
  const json& section = need(plugins, "plugins", "deep-link", Kind::object);
  const json& desktop = need(section, "plugins.deep-link", "desktop", Kind::object);
  const std::string path = "plugins.deep-link.desktop.schemes";
  const json& list = need(desktop, "plugins.deep-link.desktop", "schemes", Kind::array);
  check_items(list, path, Kind::string);
  if (list.empty()) fail(path, "must name at least one scheme");
  std::vector<std::string> schemes;
  for (size_t i = 0; i < list.size(); ++i) {
    std::string scheme = list[i];
    bool ok = !scheme.empty() && scheme[0] >= 'a' && scheme[0] <= 'z';
    for (char c : scheme)
      ok = ok &&
           ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
    if (!ok) fail(index_path(path, i), "must be a lower-case URL scheme such as my-app");
    for (const char* web : {"http", "https", "ws", "wss", "ftp", "file", "about", "blob", "data",
                            "javascript", "mailto"})
      if (scheme == web)
        fail(index_path(path, i), "must not be a scheme of the web (" + scheme + ")");
    schemes.push_back(std::move(scheme));
  }
  return schemes;
}

uint32_t big_endian(std::string_view bytes) {
  uint32_t v = 0;
  for (unsigned char c : bytes) v = (v << 8) | c;
  return v;
}

Icon read_icon(std::string_view png) {
  // The PNG header: signature, then the IHDR chunk with width, height, bit depth and colour type.
  constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
  if (png.size() < 33 || png.substr(0, 8) != signature || png.substr(12, 4) != "IHDR" ||
      png[24] != 8 || png[25] != 6)
    fail("window icon", "must be an 8-bit RGBA PNG");
  return Icon{big_endian(png.substr(16, 4)), big_endian(png.substr(20, 4)), png};
}

}  // namespace

std::vector<Icon> detail::window_icons() {
  std::vector<Icon> icons;
  for (std::string_view png :
       {tavren::embedded::window_icon_png, tavren::embedded::window_icon_128_png})
    icons.push_back(read_icon(png));
  return icons;
}

std::expected<ShellConfig, Error> parse(std::string_view config_json,
                                        std::string_view access_json) {
  try {
    const json doc = read_document(config_json, "configuration");
    ShellConfig c;
    c.identity = read_identity(doc);

    // A frontendDist that is no web URL (a directory, a list of files) is well-formed, so the
    // rest of the document is still checked before it is refused.
    auto dist = doc.find("frontendDist");
    if (dist == doc.end()) fail("frontendDist", "missing");
    std::optional<url::Url> hosted;
    if (dist->is_string()) {
      hosted = url::Url::parse(dist->get<std::string>());
      if (hosted && hosted->scheme() != "https" && hosted->scheme() != "http") hosted.reset();
    } else if (dist->is_array()) {
      check_items(*dist, "frontendDist", Kind::string);
    } else {
      fail("frontendDist", "must be a string");
    }

    c.hosted_origin = need(doc, "", "hostedOrigin", Kind::string);
    auto hosted_origin = serialized_origin(c.hosted_origin);
    if (!hosted_origin)
      fail("hostedOrigin", "must be an http(s) origin written as scheme://host[:port], no path");
    if (hosted && hosted->origin().serialize() != c.hosted_origin)
      fail("hostedOrigin",
           "must be the origin of frontendDist (" + hosted->origin().serialize() + ")");

    given(doc, "", "devUrl", Kind::string);  // the development server's; not ours to load
    c.windows = read_windows(doc, c.identity);

    const json& plugins = need(doc, "", "plugins", Kind::object);
    c.deep_link_schemes = read_schemes(plugins);
    bool dangerous = false;
    c.updater = read_updater(plugins, dangerous);

    // Packages are fetched under the same transport rule as the manifest.
    c.release_archive_origin = need(doc, "", "releaseArchiveOrigin", Kind::string);
    auto release = serialized_origin(c.release_archive_origin);
    if (!release)
      fail("releaseArchiveOrigin", "must be an origin written as https://host[:port], no path");
    if (!dangerous && release->scheme != "https")
      fail("releaseArchiveOrigin", "must be an https origin");

    c.access = read_access(access_json, *hosted_origin);
    c.icons = window_icons();

    // What start-up cannot go without, in the words start-up has always used for it.
    if (c.windows.empty())
      return std::unexpected(
          Error{Error::Kind::Startup,
                "expected the configuration to declare the main window, but app.windows is empty"});
    if (!hosted)
      return std::unexpected(
          Error{Error::Kind::Startup, "frontendDist must be the hosted application URL"});
    c.hosted_url = std::move(*hosted);
    return c;
  } catch (const Invalid& e) {
    return std::unexpected(Error{Error::Kind::Document, e.message});
  }
}

}  // namespace tavren::config
