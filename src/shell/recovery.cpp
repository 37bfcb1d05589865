// Recovery: the page comes back by itself after its web process dies, and a built-in page stands
// in for the hosted application when it cannot be reached. The error page is not the page: it
// gets no document-start scripts, the channel refuses it, and the page-load hook never hears that
// it finished, so whoever waits for the page waits for the real one.
#include <string_view>
#include <utility>

#include "shell/gobject.h"
#include "shell/internal.h"

namespace tavren::embedded {
extern const std::string_view error_page_html;
}

namespace tavren::shell {

namespace {

// A page that keeps killing its web process is shown the error page on the fourth death within a
// minute instead of being reloaded forever.
constexpr size_t kCrashesRecovered = 3;
constexpr gint64 kCrashWindow = 60 * G_USEC_PER_SEC;
constexpr guint kRetrySeconds = 30;

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

bool on_hosted_origin(const WindowCore& win, const std::string& uri) {
  auto app = win.app.lock();
  if (!app) return false;
  auto parsed = url::Url::parse(uri);
  return parsed && url::same_origin(parsed->origin(), app->config.hosted_url.origin());
}

bool window_visible(const WindowCore& win) TAVREN_REQUIRES(ui_thread) {
  if (!win.window || !gtk_widget_get_visible(win.window)) return false;
  GdkWindow* gdk = gtk_widget_get_window(win.window);
  return !gdk || !(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

void retry(WindowCore& win) TAVREN_REQUIRES(ui_thread) {
  if (!win.view || win.recovery.failing_uri.empty()) return;
  // Through the navigation decision like any load, which gives the scripts back.
  note_own_load(win, win.recovery.failing_uri);
  webkit_web_view_load_uri(win.view, win.recovery.failing_uri.c_str());
}

gboolean on_retry_tick(gpointer data) TAVREN_REQUIRES(ui_thread) {
  auto win = static_cast<std::weak_ptr<WindowCore>*>(data)->lock();
  if (!win || !win->view) return G_SOURCE_REMOVE;
  Recovery& r = win->recovery;
  if (!error_page_active(*win) || !r.auto_retry) {
    r.retry_source = 0;
    return G_SOURCE_REMOVE;
  }
  if (r.error_showing && window_visible(*win)) retry(*win);
  return G_SOURCE_CONTINUE;
}

void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data)
    TAVREN_REQUIRES(ui_thread) {
  auto win = static_cast<std::weak_ptr<WindowCore>*>(data)->lock();
  if (!available || !win || !win->view) return;
  if (win->recovery.error_showing && win->recovery.auto_retry) retry(*win);
}

void delete_weak(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<WindowCore>*>(data); }

void show_error_page(WindowCore& win, const std::string& uri, LoadFailure failure)
    TAVREN_REQUIRES(ui_thread) {
  Recovery& r = win.recovery;
  auto app = win.app.lock();
  r.failing_uri = uri;
  r.error_pending = true;
  r.auto_retry = failure != LoadFailure::Crashed;
  // Document-start scripts go to every top-level document; this one must not have them.
  if (!r.scripts_withheld) {
    webkit_user_content_manager_remove_all_scripts(
        webkit_web_view_get_user_content_manager(win.view));
    r.scripts_withheld = true;
  }
  std::string html = error_page(app ? app->config.identity.product_name : "", failure);
  // No base address: the page gets an opaque origin of its own instead of the hosted one. The
  // failing address is kept here, not in the document.
  note_own_load(win, "about:blank");
  webkit_web_view_load_alternate_html(win.view, html.c_str(), uri.c_str(), nullptr);
  if (r.auto_retry && !r.retry_source)
    r.retry_source = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kRetrySeconds, on_retry_tick, new std::weak_ptr<WindowCore>(win.self),
        [](gpointer p) { delete static_cast<std::weak_ptr<WindowCore>*>(p); });
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) TAVREN_REQUIRES(ui_thread) {
  auto* win = static_cast<WindowCore*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // asked for, not a failure
  Recovery& r = win->recovery;
  const gint64 now = g_get_monotonic_time();
  r.crashes.push_back(now);
  while (!r.crashes.empty() && r.crashes.front() <= now - kCrashWindow) r.crashes.pop_front();

  std::string uri;
  if (error_page_active(*win)) {
    uri = r.failing_uri;
  } else if (const char* shown = webkit_web_view_get_uri(view)) {
    uri = shown;
  }
  if (!on_hosted_origin(*win, uri)) uri = win->home;
  // The document is gone: links arriving now must not be offered to it.
  report_page_load(*win, PageLoad::Started);
  if (r.crashes.size() > kCrashesRecovered) return show_error_page(*win, uri, LoadFailure::Crashed);
  note_own_load(*win, uri);
  webkit_web_view_load_uri(view, uri.c_str());
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error,
                        gpointer data) TAVREN_REQUIRES(ui_thread) {
  auto* win = static_cast<WindowCore*>(data);
  // A document that committed and then broke off is shown as far as it came.
  if (event == WEBKIT_LOAD_COMMITTED || !uri) return FALSE;
  auto failure = classify_load_failure(error);
  if (!failure || !on_hosted_origin(*win, uri)) return FALSE;
  show_error_page(*win, uri, *failure);
  return TRUE;
}

// Certificate errors are never bypassed: the hosted application is not loaded, whatever the
// failure.
gboolean on_load_failed_tls(WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags,
                            gpointer data) TAVREN_REQUIRES(ui_thread) {
  auto* win = static_cast<WindowCore*>(data);
  if (!uri || !on_hosted_origin(*win, uri)) return FALSE;
  show_error_page(*win, uri, LoadFailure::Tls);
  return TRUE;
}

}  // namespace

std::optional<LoadFailure> classify_load_failure(const GError* error) {
  if (!error) return LoadFailure::Unreachable;
  if (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return std::nullopt;
  if (error->domain == G_TLS_ERROR) return LoadFailure::Tls;
  if (error->domain == G_RESOLVER_ERROR) return LoadFailure::NotFound;
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CONNECTION_REFUSED:
        return LoadFailure::Refused;
      case G_IO_ERROR_TIMED_OUT:
        return LoadFailure::TimedOut;
      case G_IO_ERROR_NETWORK_UNREACHABLE:
      case G_IO_ERROR_HOST_UNREACHABLE:
        return LoadFailure::Offline;
      case G_IO_ERROR_HOST_NOT_FOUND:
        return LoadFailure::NotFound;
      default:
        break;
    }
  }
  return LoadFailure::Unreachable;
}

std::string error_page(std::string_view product, LoadFailure failure) {
  const std::string name = product.empty() ? std::string("The application") : std::string(product);
  const std::string again = " " + name + " will try again by itself.";
  std::string title = name + " cannot be reached";
  std::string detail;
  switch (failure) {
    case LoadFailure::Offline:
      detail = "This computer is not connected to the network." + again;
      break;
    case LoadFailure::NotFound:
      detail = "The server's address could not be found. Check the network connection." + again;
      break;
    case LoadFailure::Refused:
      detail = "The server did not accept the connection; it may be restarting." + again;
      break;
    case LoadFailure::TimedOut:
      detail = "The server took too long to answer." + again;
      break;
    case LoadFailure::Tls:
      detail =
          "A secure connection to the server could not be established, so nothing was loaded." +
          again;
      break;
    case LoadFailure::Unreachable:
      detail = "The server could not be reached." + again;
      break;
    case LoadFailure::Crashed:
      title = name + " stopped working";
      detail =
          "The page stopped unexpectedly several times in a row. Press Retry to load it again.";
      break;
  }
  std::string page(embedded::error_page_html);
  replace_all(page, "{{TITLE}}", html_escape(title));
  replace_all(page, "{{DETAIL}}", html_escape(detail));
  return page;
}

void install_scripts(WebKitUserContentManager* content, const std::vector<std::string>& scripts) {
  for (const std::string& source : scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
}

void attach_recovery(const std::shared_ptr<WindowCore>& win) {
  WindowCore* raw = win.get();
  g_signal_connect(win->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw);
  g_signal_connect(win->view, "load-failed", G_CALLBACK(on_load_failed), raw);
  g_signal_connect(win->view, "load-failed-with-tls-errors", G_CALLBACK(on_load_failed_tls), raw);
  win->recovery.network_handler = g_signal_connect_data(
      g_network_monitor_get_default(), "network-changed", G_CALLBACK(on_network_changed),
      new std::weak_ptr<WindowCore>(win), delete_weak, GConnectFlags{});
}

void detach_recovery(WindowCore& win) {
  Recovery& r = win.recovery;
  if (r.retry_source) g_source_remove(std::exchange(r.retry_source, 0));
  if (r.network_handler)
    g_signal_handler_disconnect(g_network_monitor_get_default(),
                                std::exchange(r.network_handler, 0));
}

void before_top_level_load(WindowCore& win) {
  Recovery& r = win.recovery;
  r.error_pending = false;
  if (r.scripts_withheld && win.view) {
    // Sent to the web process ahead of the decision, so the new document has them.
    install_scripts(webkit_web_view_get_user_content_manager(win.view), win.scripts);
    r.scripts_withheld = false;
  }
}

bool error_page_committed(WindowCore& win) {
  Recovery& r = win.recovery;
  r.error_showing = std::exchange(r.error_pending, false);
  return r.error_showing;
}

bool error_page_active(const WindowCore& win) {
  return win.recovery.error_pending || win.recovery.error_showing;
}

bool error_page_shown(const WindowCore& win) { return win.recovery.error_showing; }

bool retry_from_error_page(WindowCore& win, WebKitNavigationAction* action) {
  if (!win.recovery.error_showing ||
      webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_RELOAD)
    return false;
  // The user asked: the page gets its recoveries back.
  win.recovery.crashes.clear();
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        on_ui();
        if (auto w = static_cast<std::weak_ptr<WindowCore>*>(data)->lock()) retry(*w);
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<WindowCore>(win.self),
      [](gpointer p) { delete static_cast<std::weak_ptr<WindowCore>*>(p); });
  return true;
}

}  // namespace tavren::shell
