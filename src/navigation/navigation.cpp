#include "navigation/navigation.h"

#include <gio/gio.h>

#include "shell/shell.h"

namespace tavren::navigation {

bool allows_internal_navigation(const url::Url& url, const url::Url& hosted) {
  if (url::same_origin(url.origin(), hosted.origin())) return true;
  // The empty documents WebKit uses for new frames and srcdoc iframes; anything else on about:
  // (about:config, about:blank?x, about:Blank) is refused.
  if (url.scheme() != "about" || url.query().has_value()) return false;
  const std::string path = url.pathname();
  return path == "blank" || path == "srcdoc";
}

void open_in_default_browser(const std::string& href) {
  // GSubprocess reaps the child from GLib's worker thread, so nothing here waits for the opener
  // or the browser, and no zombie is left behind. Output is silenced: the shell keeps no log.
  const char* argv[] = {"xdg-open", href.c_str(), nullptr};
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
  // The shell's own choice for its web view, not the user's for their browser.
  if (shell::compositing_switch_is_ours())
    g_subprocess_launcher_unsetenv(launcher, "WEBKIT_DISABLE_COMPOSITING_MODE");
  if (shell::dmabuf_switch_is_ours())
    g_subprocess_launcher_unsetenv(launcher, "WEBKIT_DISABLE_DMABUF_RENDERER");
  GSubprocess* child = g_subprocess_launcher_spawnv(launcher, argv, nullptr);
  if (child) g_object_unref(child);
  g_object_unref(launcher);
}

bool NavigationHook::operator()(const url::Url& target) const {
  if (allows_internal_navigation(target, hosted)) return true;
  (void)open_in_browser(target);
  return false;
}

bool NavigationHook::open_in_browser(const url::Url& target) const {
  if ((target.scheme() != "http" && target.scheme() != "https") || !opener) return false;
  opener(target.href());
  return true;
}

}  // namespace tavren::navigation
