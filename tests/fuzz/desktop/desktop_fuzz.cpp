// Editing an existing link-handler desktop file, on any file text and scheme list: the MimeType
// list gets the scheme's type and Exec our command, as registration does it. What must hold:
// nothing crashes; a text that is no UTF-8 key file is not edited (registration
// writes a fresh file); an edited file is still a key file whose desktop entry lists the type
// (once, when it added it) and has our Exec, with every other key of that group unchanged; a second
// edit changes nothing.
//
// Input: the MimeType value to start from, NUL, then the rest of the file's text (a group header
// and the MimeType line are put in front of it unless the text already starts with a group).
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "links/registration.h"

namespace {

constexpr const char* kGroup = "Desktop Entry";
constexpr std::string_view kMime = "x-scheme-handler/tavren-agent";

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s:\n%.*s\n", what, int(detail.size()), detail.data());
  std::abort();
}

GKeyFile* load(std::string_view text) {
  GKeyFile* file = g_key_file_new();
  if (!g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_KEEP_COMMENTS,
                                 nullptr)) {
    g_key_file_free(file);
    return nullptr;
  }
  return file;
}

std::optional<std::string> value(GKeyFile* file, const char* key) {
  gchar* v = g_key_file_get_value(file, kGroup, key, nullptr);
  if (!v) return std::nullopt;
  std::string out(v);
  g_free(v);
  return out;
}

// How often the desktop entry's MimeType list names our type.
int times_listed(GKeyFile* file) {
  int listed = 0;
  const std::string mime = value(file, "MimeType").value_or("");
  for (std::string_view rest = mime;;) {
    const size_t semicolon = rest.find(';');
    listed += rest.substr(0, semicolon) == kMime;
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return listed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return 0;
  const std::string_view list = input.substr(0, nul);
  std::string text(input.substr(nul + 1));
  if (!text.starts_with('[')) text = "[Desktop Entry]\nMimeType=" + std::string(list) + "\n" + text;
  const std::string exec = tavren::links::handler_exec_value("/home/u/Apps/Tavren.AppImage");

  // As registration reads it: an exact-sized copy of the file's bytes.
  std::unique_ptr<char[]> copy(new char[text.size() ? text.size() : 1]);
  std::memcpy(copy.get(), text.data(), text.size());
  auto edited =
      tavren::links::updated_handler_file(std::string_view(copy.get(), text.size()), kMime, exec);
  GKeyFile* before = load(text);
  if (!edited) {
    if (before && g_utf8_validate(text.data(), gssize(text.size()), nullptr))
      fail("a key file was not edited", text);
    if (before) g_key_file_free(before);
    return 0;
  }
  if (!before) fail("edited a text that is no key file", text);
  const bool has_group = g_key_file_has_group(before, kGroup);
  if (!has_group) {
    if (*edited != text) fail("changed a file without a desktop entry", text);
    g_key_file_free(before);
    return 0;
  }

  GKeyFile* after = load(*edited);
  if (!after) fail("the edited file is no key file", *edited);
  // The type is listed (once, when it was missing), our Exec is set, and every other key of the
  // group is unchanged.
  const int listed = times_listed(after), listed_before = times_listed(before);
  if (listed < 1 || (listed_before == 0 && listed != 1))
    fail("the type is not listed once", *edited);
  if (value(after, "Exec") != exec) fail("Exec was not set", *edited);
  gchar** keys = g_key_file_get_keys(before, kGroup, nullptr, nullptr);
  for (gchar** key = keys; key && *key; ++key) {
    if (!std::strcmp(*key, "MimeType") || !std::strcmp(*key, "Exec")) continue;
    // GKeyFile drops a line's final CR only before a line break, so the file's last line keeps
    // one that a line added after it takes away; that is the reader's quirk, not a change.
    auto was = value(before, *key), now = value(after, *key);
    if (was && was->ends_with('\r') && now && *now + '\r' == *was) was = now;
    if (was != now) fail("another key changed", *edited);
  }
  g_strfreev(keys);
  g_key_file_free(after);
  g_key_file_free(before);

  auto twice = tavren::links::updated_handler_file(*edited, kMime, exec);
  if (!twice || *twice != *edited) fail("a second edit changed the file", *edited);
  return 0;
}
