// Downloads started by page content. Nothing is written until the user has chosen where, in the
// desktop's save dialog; a download whose starting document the access rules would not admit is
// cancelled before it writes anything.
#include <filesystem>

#include "shell/gobject.h"
#include "shell/internal.h"

namespace tavren::shell {

bool download_admitted(const config::AccessRules& rules, std::string_view window_label,
                       std::string_view referer, std::string_view request_uri) {
  bool window_known = false;
  for (const config::AccessRule& rule : rules.rules)
    for (const std::string& label : rule.windows)
      window_known = window_known || label == window_label;
  if (!window_known) return false;
  // WebKit sets the Referer from the document that started the load; page script cannot choose
  // it. Without one only a blob: URL still says whose it is: its origin is its creator's.
  std::optional<url::Url> starter;
  if (!referer.empty()) {
    starter = url::Url::parse(referer);
  } else if (auto request = url::Url::parse(request_uri); request && request->scheme() == "blob") {
    if (auto inner = url::Url::parse(request->pathname())) starter = std::move(inner);
  }
  return starter && starter->scheme() == rules.remote_origin.scheme &&
         url::same_origin(starter->origin(), rules.remote_origin);
}

namespace {

std::string download_folder() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return dir ? dir : g_get_home_dir();
}

std::string safe_name(const char* suggested) {
  GCharPtr base(g_path_get_basename(suggested && *suggested ? suggested : "download"));
  std::string name = base ? base.get() : "";
  if (name.empty() || name == "." || name == ".." || name == "/") name = "download";
  return name;
}

// The desktop's save dialog (the portal's where one runs), answered once.
void native_save_dialog(Window& window, const std::string& suggested_path,
                        std::function<void(std::optional<std::string>)> answer) {
  on_ui();  // a save dialog is asked for on the UI thread
  auto core = window.core();
  GtkWindow* parent = core && core->window ? GTK_WINDOW(core->window) : nullptr;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  std::filesystem::path path(suggested_path);
  gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
  gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
  using Answer = std::function<void(std::optional<std::string>)>;
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        std::optional<std::string> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          GCharPtr file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
          if (file) chosen = file.get();
        }
        try {
          (*static_cast<Answer*>(data))(std::move(chosen));
        } catch (...) {
        }
        g_object_unref(d);
      }),
      new Answer(std::move(answer)), [](gpointer p, GClosure*) { delete static_cast<Answer*>(p); },
      GConnectFlags{});
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

struct DownloadData {
  std::weak_ptr<AppCore> app;
  std::weak_ptr<WindowCore> window;
};

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data)
    TAVREN_REQUIRES(ui_thread) {
  auto* d = static_cast<DownloadData*>(data);
  auto app = d->app.lock();
  auto win = d->window.lock();
  if (!app || !win || !win->view) {
    webkit_download_cancel(download);
    return TRUE;
  }
  Window window(win);
  std::string path = download_folder() + "/" + safe_name(suggested);
  // Held until the user answers, which may be from any thread; settled once, on the UI thread.
  auto held = ui_held(download);
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto answer = [held, once](std::optional<std::string> chosen) {
    run_on_ui([held, once, chosen = std::move(chosen)] {
      if (once->exchange(true)) return;
      GCharPtr uri(chosen ? g_filename_to_uri(chosen->c_str(), nullptr, nullptr) : nullptr);
      if (!uri) {
        webkit_download_cancel(held.get());
        return;
      }
      // The dialog has already asked about replacing an existing file.
      webkit_download_set_allow_overwrite(held.get(), TRUE);
      webkit_download_set_destination(held.get(), uri.get());
    });
  };
  try {
    SaveDialog dialog = app->save_dialog ? app->save_dialog : SaveDialog(native_save_dialog);
    dialog(window, path, answer);
  } catch (...) {
    webkit_download_cancel(download);
  }
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data)
    TAVREN_REQUIRES(ui_thread) {
  auto app = static_cast<std::weak_ptr<AppCore>*>(data)->lock();
  WebKitWebView* view = webkit_download_get_web_view(download);
  std::shared_ptr<WindowCore> win;
  if (app && view) {
    MutexLock lock(app->mu);
    for (auto& [_, w] : app->windows)
      if (w->view == view) win = w;
  }
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  SoupMessageHeaders* headers = request ? webkit_uri_request_get_http_headers(request) : nullptr;
  const char* referer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  if (!win ||
      !download_admitted(app->config.access, win->label, referer ? referer : "", uri ? uri : "")) {
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect_data(
      download, "decide-destination", G_CALLBACK(on_decide_destination), new DownloadData{app, win},
      [](gpointer p, GClosure*) { delete static_cast<DownloadData*>(p); }, GConnectFlags{});
}

}  // namespace

void attach_downloads(const std::shared_ptr<AppCore>& app) {
  g_signal_connect_data(
      app->web_context.get(), "download-started", G_CALLBACK(on_download_started),
      new std::weak_ptr<AppCore>(app),
      [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<AppCore>*>(p); },
      GConnectFlags{});
}

}  // namespace tavren::shell
