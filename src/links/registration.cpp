// Link-scheme registration with the desktop: the handler desktop file in the user's applications
// directory, then update-desktop-database and xdg-mime.
#include <gio/gio.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "links/registration.h"
#include "shell/gobject.h"

namespace tavren::links {
namespace {

constexpr const char* kGroup = "Desktop Entry";

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

shell::Result<std::string> user_data_dir(const HandlerEnvironment& env) {
  // A relative XDG_DATA_HOME is invalid by the base directory rules and ignored.
  if (env.data_home && !env.data_home->empty() && env.data_home->front() == '/')
    return *env.data_home;
  std::string home = env.home.value_or("");
  if (home.empty()) {
    struct passwd pw {
    }, *found = nullptr;
    std::string buf(16384, '\0');
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir)
      home = pw.pw_dir;
  }
  if (home.empty())
    return std::unexpected(std::string("could not determine the user data directory"));
  return home + "/.local/share";
}

shell::Result<void> write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (out) out.close();
  if (!out)
    return std::unexpected("could not write " + url::utf8_lossy(path) + ": " +
                           std::strerror(errno));
  return {};
}

// Runs a desktop program and waits for it; its output goes where the shell's goes.
shell::Result<void> run_command(const std::vector<std::string>& args, bool missing_is_warning) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GError* raw = nullptr;
  auto process = shell::adopt(g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_NONE, &raw));
  shell::GErrorPtr error(raw);
  const std::string name = "`" + args[0] + "`";
  if (!process) {
    if (missing_is_warning && g_error_matches(raw, G_SPAWN_ERROR, G_SPAWN_ERROR_NOENT)) {
      g_debug(
          "%s not found, skipping MIME database update. Install `desktop-file-utils` to "
          "silence this warning.",
          name.c_str());
      return {};
    }
    return std::unexpected(std::string(raw ? raw->message : "could not start " + name));
  }
  if (!g_subprocess_wait(process.get(), nullptr, &raw)) {
    error.reset(raw);
    return std::unexpected(std::string(raw->message));
  }
  if (g_subprocess_get_if_exited(process.get())) {
    int status = g_subprocess_get_exit_status(process.get());
    if (status != 0)
      return std::unexpected("OS command " + name + " failed: " + std::to_string(status));
  } else if (g_subprocess_get_if_signaled(process.get())) {
    return std::unexpected("OS command " + name + " failed: signal " +
                           std::to_string(g_subprocess_get_term_sig(process.get())));
  }
  return {};
}

struct KeyFileFree {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};

std::optional<std::string> raw_value(GKeyFile* file, const char* key) {
  shell::GCharPtr value(g_key_file_get_value(file, kGroup, key, nullptr));
  if (!value) return std::nullopt;
  return std::string(value.get());
}

}  // namespace

shell::Result<HandlerEnvironment> HandlerEnvironment::from_process(const shell::Application& app) {
  HandlerEnvironment env;
  env.executable = shell::executable_path();
  if (env.executable.empty())
    return std::unexpected(std::string("could not find the running executable"));
  env.appimage = env_var("APPIMAGE");
  env.data_home = env_var("XDG_DATA_HOME");
  env.home = env_var("HOME");
  env.product_name = app.config().identity.product_name;
  return env;
}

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
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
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

shell::Result<void> register_scheme(const HandlerEnvironment& env, std::string_view scheme) {
  const std::string handler_name = url::utf8_lossy(base_name(env.executable)) + "-handler.desktop";
  const std::string exec =
      handler_exec_value(url::utf8_lossy(env.appimage.value_or(env.executable)));
  auto data_dir = user_data_dir(env);
  if (!data_dir) return std::unexpected(data_dir.error());
  const std::string dir = *data_dir + "/applications";
  if (g_mkdir_with_parents(dir.c_str(), 0755) != 0)
    return std::unexpected("could not create " + url::utf8_lossy(dir) + ": " +
                           std::strerror(errno));
  const std::string mime = scheme_mime_type(scheme);
  const std::string path = dir + "/" + handler_name;

  gchar* contents = nullptr;
  gsize length = 0;
  std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
  const bool readable =
      g_file_get_contents(path.c_str(), &contents, &length, nullptr) &&
      g_key_file_load_from_data(
          file.get(), contents, length,
          static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
          nullptr);
  shell::GCharPtr owned_contents(contents);
  if (!readable) {
    const std::string name = env.product_name.empty() ? handler_name : env.product_name;
    if (auto written = write_file(path, handler_template(name, exec, mime)); !written)
      return written;
  } else if (g_key_file_has_group(file.get(), kGroup)) {
    std::string text(contents, length);
    bool changed = false;
    if (auto list = add_mime_type(raw_value(file.get(), "MimeType"), mime)) {
      text = set_key_in_text(text, kGroup, "MimeType", *list);
      changed = true;
    }
    if (raw_value(file.get(), "Exec") != exec) {
      text = set_key_in_text(text, kGroup, "Exec", exec);
      changed = true;
    }
    if (changed)
      if (auto written = write_file(path, text); !written) return written;
  }

  // Both run on every registration, also when the file was already up to date.
  if (auto done = run_command({"update-desktop-database", dir}, true); !done) return done;
  return run_command({"xdg-mime", "default", handler_name, mime}, false);
}

}  // namespace tavren::links
