// The text pieces of link-scheme registration: the handler desktop file's values and the edits
// made to an existing one. Pure: no file or process is touched.
#include <glib.h>

#include <memory>

#include "links/registration.h"

namespace tavren::links {
namespace {

constexpr const char* kGroup = "Desktop Entry";

struct KeyFileFree {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};

std::optional<std::string> raw_value(GKeyFile* file, const char* key) {
  gchar* value = g_key_file_get_value(file, kGroup, key, nullptr);
  if (!value) return std::nullopt;
  std::string out(value);
  g_free(value);
  return out;
}

}  // namespace

std::string scheme_mime_type(std::string_view scheme) {
  return "x-scheme-handler/" + std::string(scheme);
}

std::string handler_exec_value(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      // Inside a quoted argument these take a backslash, and the key file's own escaping
      // doubles every backslash: \\" \\` \\$ and \\\\ for one backslash.
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':  // a literal percent sign, not a field code
        out += "%%";
        break;
      case '\n':  // a key file value holds no raw line break
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += "\" %u";
  return out;
}

std::optional<std::string> add_mime_type(std::optional<std::string_view> current,
                                         std::string_view mime) {
  std::vector<std::string_view> kept;
  std::string_view rest = current.value_or("");
  while (true) {
    auto semicolon = rest.find(';');
    std::string_view piece = rest.substr(0, semicolon);
    if (piece == mime) return std::nullopt;
    if (!piece.empty()) kept.push_back(piece);
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  std::string out(mime);
  for (std::string_view piece : kept) {
    out += ';';
    out += piece;
  }
  out += ';';
  return out;
}

std::string handler_template(std::string_view name, std::string_view exec, std::string_view mime) {
  std::string out = "[Desktop Entry]\nType=Application\nName=";
  out += name;
  out += "\nExec=";
  out += exec;
  out += "\nTerminal=false\nMimeType=";
  out += mime;
  out += "\nNoDisplay=true\n";
  return out;
}

std::string set_key_in_text(std::string_view text, std::string_view group, std::string_view key,
                            std::string_view value) {
  auto trim = [](std::string_view s) {
    // Leading white space as GKeyFile skips it (any ASCII space, a stray CR too), so that a line
    // is the group header or entry that registration's reader takes it for.
    while (!s.empty() && g_ascii_isspace(s.front())) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
      s.remove_suffix(1);
    return s;
  };
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  const std::string header = "[" + std::string(group) + "]";
  const std::string replacement = std::string(key) + "=" + std::string(value);
  bool in_group = false, found = false;
  std::optional<size_t> last_entry;  // the new key goes after the group's last entry
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = trim(lines[i]);
    if (line.starts_with('[')) {
      in_group = line == header;
      if (in_group) last_entry = i;
      continue;
    }
    if (!in_group || line.empty() || line.starts_with('#')) continue;
    last_entry = i;
    if (trim(line.substr(0, line.find('='))) == key) {
      lines[i] = replacement;
      found = true;
    }
  }
  bool appended_last = false;
  if (!found && last_entry) {
    appended_last = *last_entry + 1 == lines.size();
    lines.insert(lines.begin() + *last_entry + 1, replacement);
  }
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  // A text without a final line break keeps it that way, unless our line became the last.
  if (!text.empty() && text.back() != '\n' && !appended_last) out.pop_back();
  return out;
}

std::optional<std::string> updated_handler_file(std::string_view text, std::string_view mime,
                                                std::string_view exec) {
  // A desktop file is UTF-8 text. GKeyFile reads past a NUL byte, and over stray bytes after a
  // group header, where the line edit below would not, so such a file is taken as none (and
  // written afresh) rather than left without our type.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
  if (!g_key_file_load_from_data(
          file.get(), text.data(), text.size(),
          static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
          nullptr))
    return std::nullopt;
  std::string out(text);
  if (!g_key_file_has_group(file.get(), kGroup)) return out;
  if (auto list = add_mime_type(raw_value(file.get(), "MimeType"), mime))
    out = set_key_in_text(out, kGroup, "MimeType", *list);
  if (raw_value(file.get(), "Exec") != exec) out = set_key_in_text(out, kGroup, "Exec", exec);
  return out;
}

}  // namespace tavren::links
