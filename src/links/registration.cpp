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

// An unset variable gives nullopt, while one set to the empty string gives an empty string, so
// callers can tell the two apart.
std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Returns the text after the last slash, or the whole path when there is none: "/opt/app/tavren"
// gives "tavren", and a trailing slash gives "".
std::string base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// An absolute XDG_DATA_HOME is used as it stands. Otherwise the home directory comes from HOME or,
// when HOME is unset or empty, from the password database, and "/.local/share" is appended:
// HOME=/home/u gives "/home/u/.local/share".
shell::Result<std::string> user_data_dir(const HandlerEnvironment& env) {
  // A relative XDG_DATA_HOME is invalid by the base directory rules and ignored.
  if (env.data_home && !env.data_home->empty() && env.data_home->front() == '/')
    return *env.data_home;
  std::string home = env.home.value_or("");
  if (home.empty()) {
    struct passwd pw {
    }, *found = nullptr;
    // Scratch space for the string fields of the passwd entry. If the lookup fails for any reason,
    // home stays empty and the error below is returned.
    std::string buf(16384, '\0');
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir)
      home = pw.pw_dir;
  }
  if (home.empty())
    return std::unexpected(std::string("could not determine the user data directory"));
  return home + "/.local/share";
}

// The file is truncated before writing. A failure to open, write or close all end in the same
// error, which names the path.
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
  // The pointers borrow from `args`, which outlives the spawn, and the list is null-terminated as
  // g_subprocess_newv requires. `args` must not be empty, since args[0] names the program.
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GError* raw = nullptr;
  auto process = shell::adopt(g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_NONE, &raw));
  shell::GErrorPtr error(raw);
  const std::string name = "`" + args[0] + "`";
  if (!process) {
    // Only a program that cannot be found is tolerated, and only when the caller allows it. Any
    // other spawn error still fails.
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
  // A nonzero exit status or a terminating signal is an error. A child that ended any other way
  // counts as success.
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

}  // namespace

shell::Result<HandlerEnvironment> HandlerEnvironment::from_process(const shell::Application& app) {
  HandlerEnvironment env;
  env.executable = shell::executable_path();
  // Fails only when the executable path is unknown. The environment variables are copied as they
  // are, unset ones as nullopt.
  if (env.executable.empty())
    return std::unexpected(std::string("could not find the running executable"));
  env.appimage = env_var("APPIMAGE");
  env.data_home = env_var("XDG_DATA_HOME");
  env.home = env_var("HOME");
  env.product_name = app.config().identity.product_name;
  return env;
}

shell::Result<void> register_scheme(const HandlerEnvironment& env, std::string_view scheme) {
  // The handler file is named after the executable, so "/opt/x/tavren" gives
  // "tavren-handler.desktop". Exec points at the AppImage when APPIMAGE is set, and at the
  // executable otherwise.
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
  std::optional<std::string> updated;
  // An existing file is rewritten only when its updated text differs. An unreadable file, or text
  // that is not a key file, leaves `updated` empty, and a fresh template replaces it below.
  if (g_file_get_contents(path.c_str(), &contents, &length, nullptr)) {
    shell::GCharPtr owned_contents(contents);
    updated = updated_handler_file(std::string_view(contents, length), mime, exec);
    if (updated && *updated != std::string_view(contents, length))
      if (auto written = write_file(path, *updated); !written) return written;
  }
  if (!updated) {
    // An empty product name falls back to the handler file name.
    const std::string name = env.product_name.empty() ? handler_name : env.product_name;
    if (auto written = write_file(path, handler_template(name, exec, mime)); !written)
      return written;
  }

  // Both run on every registration, also when the file was already up to date.
  if (auto done = run_command({"update-desktop-database", dir}, true); !done) return done;
  // Unlike update-desktop-database, a missing xdg-mime is an error.
  return run_command({"xdg-mime", "default", handler_name, mime}, false);
}

}  // namespace tavren::links
