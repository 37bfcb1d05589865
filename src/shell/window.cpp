// Windows: one GTK window with one webview each, built from a window entry; every operation is
// carried to the UI thread.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <utility>

#include "shell/gobject.h"
#include "shell/internal.h"

namespace tavren::shell {

namespace {

// Checks run on the caller's thread, and the task holds only a weak pointer. A window destroyed
// before the task runs is skipped without a word, and on_destroy nulls view so a closing window is
// skipped too. Success means only that the work was queued, not that it ran.
Result<void> post(const std::shared_ptr<WindowCore>& core, std::function<void(WindowCore&)> fn) {
  if (!core) return std::unexpected("no window");
  if (core->closed) return std::unexpected("the window is closed");
  std::weak_ptr<WindowCore> weak = core;
  run_on_ui([weak, fn = std::move(fn)] {
    on_ui();
    auto w = weak.lock();
    if (w && w->view) fn(*w);
  });
  return {};
}

// The text a script's completion gives: true -> "true", strings as they are, other values as JSON.
std::string result_text(JSCValue* value) {
  if (jsc_value_is_undefined(value)) return "undefined";
  if (jsc_value_is_null(value)) return "null";
  if (jsc_value_is_boolean(value)) return jsc_value_to_boolean(value) ? "true" : "false";
  if (jsc_value_is_string(value) || jsc_value_is_number(value))
    return GCharPtr(jsc_value_to_string(value)).get();
  // Objects and arrays get compact JSON, with an indent of 0. When the JSON conversion yields
  // nothing, the plain string form is used instead.
  GCharPtr json(jsc_value_to_json(value, 0));
  if (json) return json.get();
  return GCharPtr(jsc_value_to_string(value)).get();
}

// Returns a new reference that the caller owns, or nullptr for an empty or undecodable PNG.
GdkPixbuf* decode_icon(const config::Icon& icon) {
  if (icon.png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  auto owner = adopt(loader);
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon.png.data()),
                                    icon.png.size(), nullptr);
  // Close runs even after a failed write, because it is evaluated before `&& ok`, so the loader is
  // always finished.
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The pixbuf belongs to the loader, which `owner` releases on return, so it is referenced before
  // being handed out.
  return pixbuf ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr;
}

// Every size there is, so the desktop picks the one nearest its slot (on a scaled screen the
// larger ones) instead of blowing up the small one. A Wayland compositor takes no icon from the
// window at all: it finds the desktop entry named like the program.
void set_window_icons(GtkWindow* window, const config::ShellConfig& config) {
  // The list holds borrowed pointers; `owned` keeps one reference per pixbuf until the end of the
  // function. g_list_free then frees only the list nodes. With no decodable icon, the window's
  // icons are left alone.
  std::vector<GObjectPtr<GdkPixbuf>> owned;
  GList* list = nullptr;
  for (const config::Icon& icon : config.icons)
    if (auto pixbuf = adopt(decode_icon(icon))) {
      list = g_list_append(list, pixbuf.get());
      owned.push_back(std::move(pixbuf));
    }
  if (list) gtk_window_set_icon_list(window, list);
  g_list_free(list);
}

// Tries, in order, the hosted application, an absolute URL, and then the page resolved against
// hosted_url, so a bare relative path lands inside the hosted application. Returns nullopt when
// neither parse succeeds.
std::optional<std::string> resolve_start(const config::ShellConfig& config,
                                         const std::string& page) {
  // The index page is the hosted application itself.
  if (page.empty() || page == "index.html") return config.hosted_url.href();
  if (auto absolute = url::Url::parse(page)) return absolute->href();
  if (auto relative = url::Url::parse(page, &config.hosted_url)) return relative->href();
  return std::nullopt;
}

// ---- signal handlers (UI thread) ----------------------------------------------------------------

void on_destroy(GtkWidget*, gpointer data) TAVREN_REQUIRES(ui_thread) {
  // `data` is the raw core pointer that build registered. The pointer comparison keeps a newer
  // window under the same label from being removed. `last` is read under the same lock as the
  // erase, and the exit is requested after the lock is released.
  auto* core = static_cast<WindowCore*>(data);
  auto app = core->app.lock();
  std::shared_ptr<WindowCore> self;  // keeps the core alive to the end of this handler
  bool last = false;
  if (app) {
    MutexLock lock(app->mu);
    auto it = app->windows.find(core->label);
    if (it != app->windows.end() && it->second.get() == core) {
      self = it->second;
      app->windows.erase(it);
    }
    last = app->windows.empty();
  }
  // Set first so that post() refuses any new work for this window.
  core->closed = true;
  detach_recovery(*core);
  // The view can outlive its window (WebKit may still hold it); nothing may call back into a core
  // that is going away.
  if (core->view) g_signal_handlers_disconnect_by_data(core->view, core);
  if (core->window) g_signal_handlers_disconnect_by_data(core->window, core);
  // A null view makes tasks already queued by post() skip this core.
  core->window = nullptr;
  core->view = nullptr;
  core->subscriptions.clear();
  if (core->last_button_event) gdk_event_free(core->last_button_event);
  core->last_button_event = nullptr;
  if (app && last && !app->exiting) Application(app).request_exit(0);
}

// Keeps a copy of the latest press for start_dragging. It returns FALSE so that the press still
// reaches the web view.
gboolean on_button_press(GtkWidget*, GdkEvent* event, gpointer data) TAVREN_REQUIRES(ui_thread) {
  auto* core = static_cast<WindowCore*>(data);
  if (core->last_button_event) gdk_event_free(core->last_button_event);
  core->last_button_event = gdk_event_copy(event);
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
    TAVREN_REQUIRES(ui_thread) {
  auto* core = static_cast<WindowCore*>(data);
  // True only from a start or redirect until the next load event.
  core->main_provisional = event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED;
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A committed load is a new document, so the previous document's subscriptions are dropped.
    clear_subscriptions(*core);
    error_page_committed(*core);
  }
  if (event == WEBKIT_LOAD_STARTED) report_page_load(*core, PageLoad::Started);
  // The error page is not the page: whoever waits for the page to finish keeps waiting.
  if (event == WEBKIT_LOAD_FINISHED && !error_page_active(*core))
    report_page_load(*core, PageLoad::Finished);
}

}  // namespace

// Finds the core by label to get a shared owner for the Window handle it passes to the hook. A
// core no longer in the table gets no report. Exceptions from the hook are swallowed.
void report_page_load(WindowCore& core, PageLoad event) {
  if (!core.on_page_load || !core.view) return;
  auto app = core.app.lock();
  if (!app) return;
  std::shared_ptr<WindowCore> self;
  {
    MutexLock lock(app->mu);
    auto it = app->windows.find(core.label);
    if (it != app->windows.end()) self = it->second;
  }
  if (!self) return;
  Window window(self);
  const char* uri = webkit_web_view_get_uri(core.view);
  try {
    core.on_page_load(window, uri ? uri : "", event);
  } catch (...) {
    // The hook's own business; the load goes on.
  }
}

// ---- Window -------------------------------------------------------------------------------------

Window::Window(std::shared_ptr<WindowCore> core) : core_(std::move(core)) {}

// An empty label stands for a handle without a core.
std::string Window::label() const { return core_ ? core_->label : std::string(); }

Result<void> Window::show() {
  return post(core_, [](WindowCore& w) {
    on_ui();
    gtk_widget_show_all(w.window);
  });
}

Result<void> Window::focus() {
  return post(core_, [](WindowCore& w) {
    on_ui();
    gtk_window_present(GTK_WINDOW(w.window));
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
  });
}

// note_own_load runs before the load starts, in the same order that build uses for the start page.
Result<void> Window::navigate(const std::string& url) {
  return post(core_, [url](WindowCore& w) {
    on_ui();
    note_own_load(w, url);
    webkit_web_view_load_uri(w.view, url.c_str());
  });
}

Result<void> Window::toggle_maximize() {
  return post(core_, [](WindowCore& w) {
    on_ui();
    GtkWindow* window = GTK_WINDOW(w.window);
    if (gtk_window_is_maximized(window))
      gtk_window_unmaximize(window);
    else
      gtk_window_maximize(window);
  });
}

// Uses the button, root coordinates and time of the last press when it has them. Otherwise it uses
// button 1, the current time and the pointer's position on the default seat. The coordinates are
// truncated to whole pixels.
Result<void> Window::start_dragging() {
  return post(core_, [](WindowCore& w) {
    on_ui();
    GtkWindow* window = GTK_WINDOW(w.window);
    GdkEvent* event = w.last_button_event;
    guint button = 1;
    gdouble x = 0, y = 0;
    guint32 time = GDK_CURRENT_TIME;
    if (event && gdk_event_get_button(event, &button) && gdk_event_get_root_coords(event, &x, &y)) {
      time = gdk_event_get_time(event);
    } else {
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
      gint px = 0, py = 0;
      if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &px, &py);
      x = px;
      y = py;
    }
    gtk_window_begin_move_drag(window, static_cast<gint>(button), static_cast<gint>(x),
                               static_cast<gint>(y), time);
  });
}

// On the UI thread the view is read at once, because waiting for a queued task there would wait on
// the thread that must run it. From other threads the read is queued and awaited.
Result<std::string> Window::url() const {
  if (!core_) return std::unexpected("no window");
  auto read = [](WindowCore& w) -> std::string {
    on_ui();
    const char* uri = w.view ? webkit_web_view_get_uri(w.view) : nullptr;
    return uri ? uri : "";
  };
  if (on_ui_thread()) {
    on_ui();
    if (!core_->view) return std::unexpected("the window is closed");
    return read(*core_);
  }
  if (core_->closed) return std::unexpected("the window is closed");
  // Shared so that the promise outlives this call when the wait times out and the task still runs
  // later.
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = answer->get_future();
  std::weak_ptr<WindowCore> weak = core_;
  run_on_ui([weak, answer, read] {
    on_ui();
    auto w = weak.lock();
    if (w && w->view)
      answer->set_value(read(*w));
    else
      answer->set_value(std::nullopt);
  });
  // Bounded: a loop that has ended never answers.
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return std::unexpected("the window did not answer");
  auto value = future.get();
  // nullopt means the window or its view was gone when the task ran.
  if (!value) return std::unexpected("the window is closed");
  return *value;
}

Result<void> Window::evaluate(std::string script, std::function<void(std::string)> done) {
  return post(core_, [script = std::move(script), done = std::move(done)](WindowCore& w) {
    on_ui();
    using Done = std::function<void(std::string)>;
    // The callback is copied to the heap and its ownership travels as the async user data. The
    // completion reclaims it with unique_ptr, and a null pointer means no callback.
    auto* callback = done ? new Done(done) : nullptr;
    webkit_web_view_evaluate_javascript(
        w.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Done> done(static_cast<Done*>(data));
          GError* raw = nullptr;
          // The value and the error are owned before the early return, so both are released even
          // with no callback. A failure reaches the callback as "error: " followed by the GLib
          // message.
          auto value = adopt(
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw));
          GErrorPtr error(raw);
          if (!done) return;
          try {
            if (!value)
              (*done)(std::string("error: ") + (error ? error->message : "evaluation failed"));
            else
              (*done)(result_text(value.get()));
          } catch (...) {
          }
        },
        callback);
  });
}

void Window::call_page_callback(uint64_t callback_id, const std::string& payload_json) {
  // Re-serialised so the payload can only ever be a JSON value inside the script.
  Json payload = Json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) payload = nullptr;
  std::string script = "window.__TAVREN_IPC__&&window.__TAVREN_IPC__.run(" +
                       std::to_string(callback_id) + "," +
                       payload.dump(-1, ' ', true, Json::error_handler_t::replace) + ")";
  (void)evaluate(std::move(script));
}

// ---- WindowBuilder ------------------------------------------------------------------------------

struct WindowBuilder::Impl {
  Application app;
  config::WindowEntry entry;
  // When set, this is used verbatim in place of the entry's url and is not parsed.
  std::optional<std::string> start_url;
  std::vector<std::string> scripts;
  std::function<void(Window&, const std::string&, PageLoad)> on_page_load;
  std::function<bool(const url::Url&)> on_navigation;
  std::function<void(const url::Url&)> on_open_in_browser;
};

WindowBuilder::WindowBuilder(Application app, config::WindowEntry entry)
    : impl_(std::make_unique<Impl>()) {
  impl_->app = std::move(app);
  impl_->entry = std::move(entry);
}
WindowBuilder::~WindowBuilder() = default;
WindowBuilder::WindowBuilder(WindowBuilder&&) noexcept = default;

// Each setter replaces any earlier value and returns the builder for chaining.
WindowBuilder& WindowBuilder::start_url(std::string url) {
  impl_->start_url = std::move(url);
  return *this;
}
WindowBuilder& WindowBuilder::add_document_start_script(std::string source) {
  impl_->scripts.push_back(std::move(source));
  return *this;
}
WindowBuilder& WindowBuilder::on_page_load(
    std::function<void(Window&, const std::string&, PageLoad)> hook) {
  impl_->on_page_load = std::move(hook);
  return *this;
}
WindowBuilder& WindowBuilder::on_navigation(std::function<bool(const url::Url&)> hook) {
  impl_->on_navigation = std::move(hook);
  return *this;
}

WindowBuilder& WindowBuilder::on_open_in_browser(std::function<void(const url::Url&)> opener) {
  impl_->on_open_in_browser = std::move(opener);
  return *this;
}

Result<Window> WindowBuilder::build() {
  on_ui();  // the builder belongs to the main thread
  auto app = impl_->app.core();
  if (!app) return std::unexpected("no application");
  const config::WindowEntry& e = impl_->entry;
  {
    MutexLock lock(app->mu);
    // The label is checked here but inserted only later, at registration.
    if (app->windows.contains(e.label))
      return std::unexpected("a window labelled `" + e.label + "` already exists");
  }
  std::optional<std::string> start =
      impl_->start_url ? std::optional(*impl_->start_url) : resolve_start(app->config, e.url);
  if (!start) return std::unexpected("the window's start page is not a URL: " + e.url);

  auto core = std::make_shared<WindowCore>();
  core->label = e.label;
  core->self = core;
  core->app = app;
  core->on_page_load = std::move(impl_->on_page_load);
  core->on_navigation = std::move(impl_->on_navigation);
  core->on_open_in_browser = std::move(impl_->on_open_in_browser);

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, e.title.c_str());
  gtk_window_set_default_size(window, static_cast<gint>(e.width), static_cast<gint>(e.height));
  // Only the limits that are given are applied. A missing minimum becomes 0 and a missing maximum
  // becomes G_MAXINT16.
  GdkGeometry hints{};
  int mask = 0;
  if (e.min_width || e.min_height) {
    hints.min_width = static_cast<gint>(e.min_width.value_or(0));
    hints.min_height = static_cast<gint>(e.min_height.value_or(0));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (e.max_width || e.max_height) {
    hints.max_width = static_cast<gint>(e.max_width.value_or(G_MAXINT16));
    hints.max_height = static_cast<gint>(e.max_height.value_or(G_MAXINT16));
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask)
    gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  // Centring wins over a position, and a position needs both x and y.
  if (e.center)
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  else if (e.x && e.y)
    gtk_window_move(window, static_cast<gint>(*e.x), static_cast<gint>(*e.y));
  gtk_window_set_resizable(window, e.resizable);
  gtk_window_set_decorated(window, e.decorations);
  gtk_window_set_deletable(window, e.closable);
  gtk_window_set_keep_above(window, e.always_on_top);
  gtk_window_set_keep_below(window, e.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window, e.skip_taskbar);
  gtk_window_set_accept_focus(window, e.focusable);
  gtk_window_set_focus_on_map(window, e.focus);
  if (e.visible_on_all_workspaces) gtk_window_stick(window);
  if (e.maximized) gtk_window_maximize(window);
  if (e.fullscreen) gtk_window_fullscreen(window);
  set_window_icons(window, app->config);

  // The content manager is passed at construction, so the document-start scripts are in place
  // before the first load.
  auto content = adopt(webkit_user_content_manager_new());
  core->scripts = std::move(impl_->scripts);
  install_scripts(content.get(), core->scripts);
  // home is always the entry's own page, even when start_url overrides where the window opens. It
  // falls back to the start URL when the entry's url does not resolve.
  core->home = resolve_start(app->config, e.url).value_or(*start);
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content.get(),
                                   "web-context", app->web_context.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, !e.javascript_disabled);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Without compositing, WebKit is told never to use hardware acceleration.
  if (!app->composite)
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));

  core->window = widget;
  core->view = view;
  // The handlers get a raw pointer; on_destroy disconnects them before the core can go away.
  WindowCore* raw = core.get();
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), raw);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), raw);
  {
    MutexLock lock(app->mu);
    // Registered before the load starts, so report_page_load, which finds the core by label, can
    // report the first load.
    app->windows[e.label] = core;
  }
  attach_channel(app, core);
  attach_navigation_policy(*core);
  attach_frame_notes(*core);
  attach_context_menu(*core);
  attach_recovery(core);
  attach_permissions(app, core);
  attach_drops(*core);

  note_own_load(*core, *start);
  webkit_web_view_load_uri(view, start->c_str());
  // A hidden window is only built; show() makes it visible later.
  if (e.visible) {
    gtk_widget_show_all(widget);
    if (e.focus) {
      gtk_window_present(window);
      gtk_widget_grab_focus(GTK_WIDGET(view));
    }
  }
  return Window(core);
}

// ---- the web-process extension ---------------------------------------------------------------

Result<std::string> web_extension_directory() {
  namespace fs = std::filesystem;
  constexpr const char* kName = "tavren-web-extension.so";
  std::error_code ec;
  // Without the executable's path there is no base to search from.
  const std::string exe = executable_path();
  if (exe.empty())
    return std::unexpected(std::string("cannot find the running executable to look for ") + kName);
  fs::path dir = fs::path(exe).parent_path();
  std::string searched;
  // Build tree and AppImage/package layouts, in that order.
  for (fs::path candidate : {dir / "web-extensions", dir / "../lib/tavren-desktop/web-extensions",
                             dir / "../lib/tavren-desktop"}) {
    // Folds the ".." parts so that the candidates and the error text read as plain paths.
    candidate = candidate.lexically_normal();
    // Returns the directory that holds the extension, not the file.
    if (fs::exists(candidate / kName, ec)) return fs::weakly_canonical(candidate, ec).string();
    // Collects every place tried, for the error message.
    searched += (searched.empty() ? "" : ", ") + candidate.string();
  }
  return std::unexpected(std::string("the web-process extension ") + kName +
                         " is missing; searched " + searched);
}

}  // namespace tavren::shell
