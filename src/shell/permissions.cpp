// Permission requests of pages: media streams, device names and clipboard reads are asked of the
// user for the hosted origin's top-level document only; everything else is denied unasked.
//
// WebKit does not say which document a request comes from. The web-process extension refuses
// requests in frames and has each top-level document announce its request (with its origin, read
// in the extension's own world) just before the engine's request, on the same connection; a
// request that no note announced is denied.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <glib/gstdio.h>

#include "shell/gobject.h"
#include "shell/internal.h"
#include "shell/protocol.h"

namespace tavren::shell {

namespace {

// The kinds a kept answer or a query name can name. capability_named searches only this list, so a
// kind missing from it can never be read back from the permissions file.
constexpr Capability kCapabilities[] = {Capability::Microphone, Capability::Camera,
                                        Capability::Screen, Capability::Clipboard};
// on_ask drops the oldest note once a window holds this many, so a page that announces without
// ever asking cannot grow the deque without bound.
constexpr size_t kMaxAsks = 16;
// A note whose request never came (the engine refused it first) must not speak for a later one.
constexpr auto kAskLife = std::chrono::seconds(10);

// Linear search over kCapabilities comparing capability_name: "camera" gives Capability::Camera,
// while an unknown word such as "geolocation" gives nullopt. parse_kept_answers then skips the
// line, and on_query answers denied.
std::optional<Capability> capability_named(std::string_view name) {
  for (Capability c : kCapabilities)
    if (capability_name(c) == name) return c;
  return std::nullopt;
}

bool loopback(const url::Origin& origin) {
  const std::string& host = origin.host;
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

}  // namespace

// The inverse of capability_named; these words are what the permissions file stores and what
// permission queries name.
std::string_view capability_name(Capability capability) {
  switch (capability) {
    case Capability::Microphone:
      return "microphone";
    case Capability::Camera:
      return "camera";
    case Capability::Screen:
      return "screen";
    case Capability::Clipboard:
      return "clipboard";
  }
  return "";
}

KeptAnswers parse_kept_answers(std::string_view text) {
  KeptAnswers out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline gives end == npos: the whole remainder is the line and text
    // becomes empty, ending the loop.
    text = end == text.npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.starts_with('#')) continue;
    size_t a = line.find(' ');
    // The second space is searched only if a first exists; the origin is everything after it.
    size_t b = a == line.npos ? a : line.find(' ', a + 1);
    if (b == line.npos) continue;
    std::string_view decision = line.substr(0, a), kind = line.substr(a + 1, b - a - 1),
                     origin = line.substr(b + 1);
    auto capability = capability_named(kind);
    if (!capability || (decision != "allow" && decision != "deny")) continue;
    // Only what the shell itself would write: a serialised tuple origin.
    auto parsed = url::Url::parse(origin);
    // The round trip rejects anything the shell would not have written itself: a path or trailing
    // slash changes the serialised form, and opaque origins are refused.
    if (!parsed || parsed->origin().opaque || parsed->origin().serialize() != origin) continue;
    out[{std::string(origin), *capability}] = decision == "allow";
  }
  return out;
}

// The header starts with '#', so parse_kept_answers skips it when reading back. Entries follow the
// map's own order, one per line.
std::string write_kept_answers(const KeptAnswers& answers) {
  std::string out =
      "# Permission answers remembered by the user; --forget-permissions withdraws them.\n";
  for (const auto& [key, allow] : answers)
    out += std::string(allow ? "allow " : "deny ") + std::string(capability_name(key.second)) +
           " " + key.first + "\n";
  return out;
}

// True only for a note that was announced, from the main frame, not on an error page, with a
// gesture when one is needed, whose origin matches the page's current origin, which must in turn
// be the hosted origin over https or loopback http.
bool may_ask(const url::Origin& hosted, const Asker& asker, bool needs_gesture) {
  if (!asker.announced || !asker.main_frame || asker.error_page) return false;
  if (needs_gesture && !asker.gesture) return false;
  auto page = url::Url::parse(asker.page_url);
  // The note must come from the document the window shows, and that must be the hosted origin's.
  if (!page || page->origin().serialize() != asker.origin) return false;
  if (!url::same_origin(page->origin(), hosted)) return false;
  return hosted.scheme == "https" || (hosted.scheme == "http" && loopback(hosted));
}

// One denied kind denies the whole request at once; every kind answered allow gives Allow;
// otherwise Ask. With the microphone allowed and the camera unknown the result is Ask; with the
// camera denied it is Deny. A request asking for nothing is denied.
Verdict kept_verdict(std::span<const Capability> asked,
                     const std::function<std::optional<bool>(Capability)>& kept) {
  if (asked.empty()) return Verdict::Deny;
  bool all = true;
  for (Capability c : asked) {
    auto answer = kept(c);
    if (answer && !*answer) return Verdict::Deny;
    all = all && answer.has_value();
  }
  return all ? Verdict::Allow : Verdict::Ask;
}

std::string question_text(std::string_view product, std::string_view origin,
                          std::span<const Capability> asked) {
  auto has = [&](Capability c) { return std::find(asked.begin(), asked.end(), c) != asked.end(); };
  std::vector<std::string> parts;
  if (has(Capability::Microphone) && has(Capability::Camera))
    parts.push_back("use your microphone and camera");
  else if (has(Capability::Microphone))
    parts.push_back("use your microphone");
  else if (has(Capability::Camera))
    parts.push_back("use your camera");
  if (has(Capability::Screen)) parts.push_back("share your screen");
  if (has(Capability::Clipboard)) parts.push_back("read your clipboard");
  std::string what;
  for (size_t i = 0; i < parts.size(); ++i) what += (i ? " and " : "") + parts[i];
  return std::string(product) + " (" + std::string(origin) + ") asks to " + what + ".";
}

std::string permissions_file(const DataFolders& folders) { return folders.data + "/permissions"; }

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Resolves the file from the identifier and process environment alone, so forget_permissions needs
// no running application.
std::string file_for(std::string_view identifier) {
  return permissions_file(data_folders(identifier, env_value));
}

// A missing or unreadable file gives an empty map, meaning every kind is unanswered. The buffer is
// freed on return; the parser copies each origin into its own string first.
KeptAnswers read_remembered(const std::string& path) {
  gchar* text = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &text, &length, nullptr)) return {};
  GCharPtr owned(text);
  return parse_kept_answers(std::string_view(text, length));
}

}  // namespace

// A file that is already absent counts as success. Any other unlink failure is returned with the
// path and the system's message. A running application sees the change at its next question, since
// the file is re-read each time; its this_run answers remain.
Result<void> forget_permissions(std::string_view identifier) {
  std::string path = file_for(identifier);
  if (g_unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected("cannot remove " + path + ": " + g_strerror(errno));
  return {};
}

// ---- the running application ---------------------------------------------------------------

struct PendingRequest {
  // Weak, so a request whose window closed while it waited is settled by decide without a
  // question.
  std::weak_ptr<WindowCore> window;
  GObjectPtr<WebKitPermissionRequest> request;
  std::string origin;
  std::vector<Capability> asked;
};

// One per application, created by the first attach_permissions and shared by every window.
struct Permissions {
  std::string file;  // the remembered answers; read at each question, never at start-up
  // Answers given without "remember", plus remembered ones that could not be written. kept_answer
  // consults them before the file, so they take precedence for this run.
  KeptAnswers this_run;
  std::deque<PendingRequest> waiting;  // one prompt at a time
  // True while one question is open; decide queues every later request that needs a question.
  bool prompting = false;
};

namespace {

// This run's answers first, then the file's; nullopt when neither holds the key.
std::optional<bool> kept_answer(const Permissions& p, const KeptAnswers& remembered,
                                const std::string& origin, Capability c) {
  if (auto it = p.this_run.find({origin, c}); it != p.this_run.end()) return it->second;
  if (auto it = remembered.find({origin, c}); it != remembered.end()) return it->second;
  return std::nullopt;
}

void settle(WebKitPermissionRequest* request, bool allow) {
  if (allow)
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
}

// Re-reads the file so entries written since start-up are kept, merges this answer for every asked
// kind, and replaces the whole file in one step with mode 0600. If the write succeeds, this_run is
// left untouched.
void remember(Permissions& p, const std::string& origin, std::span<const Capability> asked,
              bool allow) {
  KeptAnswers all = read_remembered(p.file);
  for (Capability c : asked) all[{origin, c}] = allow;
  std::string text = write_kept_answers(all);
  GError* raw = nullptr;
  if (!g_file_set_contents_full(p.file.c_str(), text.data(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &raw)) {
    GErrorPtr error(raw);
    // Not kept on disk, the answer still holds for this run.
    for (Capability c : asked) p.this_run[{origin, c}] = allow;
  }
}

// Owned by the response signal's closure and deleted when that handler is disconnected, which
// happens when the dialog is destroyed.
struct PromptData {
  std::function<void(PermissionAnswer)> answer;
  GtkWidget* keep;
};

// Accept allows. Reject denies. Any other response, such as closing the window, denies without
// remembering. The callback is moved out before it is called, so a second response cannot call it
// again; anything it throws is swallowed so the dialog is still destroyed.
void on_prompt_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* self = static_cast<PromptData*>(data);
  PermissionAnswer given;
  given.allow = response == GTK_RESPONSE_ACCEPT;
  // Closing the dialog denies this once; it is no decision to remember.
  given.remember = (response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_REJECT) &&
                   gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(self->keep));
  try {
    if (auto fn = std::move(self->answer)) fn(given);
  } catch (...) {
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The desktop's question: a dialog attached to the window, answered once.
void native_prompt(Window& window, const PermissionQuestion& question,
                   std::function<void(PermissionAnswer)> answer) {
  on_ui();  // prompts are asked for on the UI thread
  auto core = window.core();
  // The window or its widget may already be gone, and the dialog then has no parent.
  GtkWindow* parent = core && core->window ? GTK_WINDOW(core->window) : nullptr;
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                             GTK_BUTTONS_NONE, "%s", question.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), question.product.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Deny", GTK_RESPONSE_REJECT, "_Allow",
                         GTK_RESPONSE_ACCEPT, nullptr);
  // Enter chooses Deny.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
  GtkWidget* keep = gtk_check_button_new_with_mnemonic("_Remember this decision");
  gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), keep,
                   FALSE, FALSE, 0);
  gtk_widget_show(keep);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_prompt_response), new PromptData{std::move(answer), keep},
      [](gpointer p, GClosure*) { delete static_cast<PromptData*>(p); }, GConnectFlags{});
  gtk_widget_show(dialog);
}

// Declared ahead because decide and next_prompt call each other.
void next_prompt(const std::shared_ptr<AppCore>& app) TAVREN_REQUIRES(ui_thread);

// Decides a request from the kept answers, or asks the user; UI thread.
void decide(const std::shared_ptr<AppCore>& app, PendingRequest pending)
    TAVREN_REQUIRES(ui_thread) {
  Permissions& p = *app->permissions;
  // Read at each decision, so answers edited or forgotten while the application runs take effect
  // at once.
  KeptAnswers remembered = read_remembered(p.file);
  Verdict verdict = kept_verdict(
      pending.asked, [&](Capability c) { return kept_answer(p, remembered, pending.origin, c); });
  auto win = pending.window.lock();
  // A known verdict is applied without a question. A request that would need one but whose window
  // or view is gone is denied, since only Allow settles as allowed.
  if (verdict != Verdict::Ask || !win || !win->view) {
    settle(pending.request.get(), verdict == Verdict::Allow);
    return;
  }
  if (p.prompting) {
    p.waiting.push_back(std::move(pending));
    return;
  }
  p.prompting = true;
  PermissionQuestion question{
      app->config.identity.product_name, pending.origin, pending.asked,
      question_text(app->config.identity.product_name, pending.origin, pending.asked)};
  // Shared by every copy of the callback; once makes only the first answer act, however often or
  // from whichever thread the prompt calls it.
  auto held = std::make_shared<PendingRequest>(std::move(pending));
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<AppCore> weak = app;
  auto answer = [weak, held, once](PermissionAnswer given) {
    // The prompt may answer on any thread; the work is carried to the UI thread before it touches
    // Permissions.
    run_on_ui([weak, held, once, given] {
      auto app = weak.lock();
      if (!app || once->exchange(true)) return;
      on_ui();  // answers are carried to the UI thread
      Permissions& p = *app->permissions;
      if (given.remember)
        remember(p, held->origin, held->asked, given.allow);
      else
        for (Capability c : held->asked) p.this_run[{held->origin, c}] = given.allow;
      settle(held->request.get(), given.allow);
      // Releases the prompt slot before taking the next queued request. A queued request covered
      // by this answer (a second camera request just allowed) is then settled without a new
      // question.
      p.prompting = false;
      next_prompt(app);
    });
  };
  Window window(win);
  try {
    PermissionPrompt prompt =
        app->permission_prompt ? app->permission_prompt : PermissionPrompt(native_prompt);
    prompt(window, question, answer);
  } catch (...) {
    answer({});
  }
}

// Takes the oldest queued request; decide may settle it at once or open its question.
void next_prompt(const std::shared_ptr<AppCore>& app) {
  Permissions& p = *app->permissions;
  if (p.waiting.empty()) return;
  PendingRequest pending = std::move(p.waiting.front());
  p.waiting.pop_front();
  decide(app, std::move(pending));
}

// Weak pointers, so a signal firing after the application or window is gone sees null and denies.
struct PermissionData {
  std::weak_ptr<AppCore> app;
  std::weak_ptr<WindowCore> win;
};

// The waiting note of one of `kinds`, taken (or only looked at) by the request it announced.
std::optional<AskNote> take_note(WindowCore& win, std::initializer_list<AskFor> kinds, bool keep)
    TAVREN_REQUIRES(ui_thread) {
  auto now = std::chrono::steady_clock::now();
  // Notes older than kAskLife are discarded first, so a note whose request never arrived cannot be
  // matched to a later one.
  std::erase_if(win.asks, [&](const AskNote& n) { return now - n.at > kAskLife; });
  // The oldest note of a matching kind wins. With keep set the note is only copied, so it still
  // waits for the media request that follows.
  for (auto it = win.asks.begin(); it != win.asks.end(); ++it) {
    if (std::find(kinds.begin(), kinds.end(), it->what) == kinds.end()) continue;
    AskNote note = *it;
    if (!keep) win.asks.erase(it);
    return note;
  }
  return std::nullopt;
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data)
    TAVREN_REQUIRES(ui_thread) {
  auto* d = static_cast<PermissionData*>(data);
  auto app = d->app.lock();
  auto win = d->win.lock();
  if (!app || !win || !win->view) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  std::vector<Capability> asked;
  std::optional<AskNote> note;
  bool devices = false;
  // One media request may set several flags at once, for example microphone and camera together,
  // so each is checked separately.
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_audio_device(media))
      asked.push_back(Capability::Microphone);
    if (webkit_user_media_permission_is_for_video_device(media))
      asked.push_back(Capability::Camera);
    if (webkit_user_media_permission_is_for_display_device(media))
      asked.push_back(Capability::Screen);
    note = take_note(*win, {AskFor::Media}, false);
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    // getUserMedia asks for device names before the media request itself: its note stays.
    devices = true;
    note = take_note(*win, {AskFor::Devices}, false);
    // A device-names request with no note of its own uses a waiting media note without taking it,
    // leaving that note for the media request.
    if (!note) note = take_note(*win, {AskFor::Media}, true);
  } else if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
    asked.push_back(Capability::Clipboard);
    note = take_note(*win, {AskFor::Clipboard}, false);
  } else {
    // Geolocation, notifications (which would bypass the shell's own rules), pointer lock,
    // storage access, media keys, plug-in installation.
    webkit_permission_request_deny(request);
    return TRUE;
  }
  const char* uri = webkit_web_view_get_uri(view);
  // With no note, announced is false and may_ask denies, so an unannounced request never reaches a
  // question.
  Asker asker{note.has_value(),      note && note->main_frame,
              note && note->gesture, note ? note->origin : std::string(),
              uri ? uri : "",        error_page_active(*win)};
  // Only a clipboard read requires the user's gesture; media requests do not.
  bool clipboard = !asked.empty() && asked.front() == Capability::Clipboard;
  if (!may_ask(app->config.access.remote_origin, asker, clipboard)) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  // The device-names check uses the note's origin, already known to equal the hosted one.
  if (devices) {
    // Names only for an origin the user let use a microphone or camera; never a question.
    Permissions& p = *app->permissions;
    KeptAnswers remembered = read_remembered(p.file);
    bool allowed = false;
    for (Capability c : {Capability::Microphone, Capability::Camera})
      allowed = allowed || kept_answer(p, remembered, asker.origin, c).value_or(false);
    settle(request, allowed);
    return TRUE;
  }
  // The extra reference keeps the request alive while it waits in the queue or behind a dialog;
  // returning TRUE tells WebKit the request is handled here.
  decide(app, {win, adopt(WEBKIT_PERMISSION_REQUEST(g_object_ref(request))), asker.origin,
               std::move(asked)});
  return TRUE;
}

// navigator.permissions.query says what a request would meet: the kept answer, a question, or (for
// every other origin and kind) a denial.
gboolean on_query(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer data)
    TAVREN_REQUIRES(ui_thread) {
  // "clipboard-read" maps to the clipboard and other names go through capability_named. Screen is
  // excluded below, so a query for it always answers denied.
  auto app = static_cast<PermissionData*>(data)->app.lock();
  std::string_view name = webkit_permission_state_query_get_name(query);
  std::optional<Capability> capability =
      name == "clipboard-read" ? std::optional(Capability::Clipboard) : capability_named(name);
  WebKitSecurityOrigin* asking = webkit_permission_state_query_get_security_origin(query);
  GCharPtr origin(asking ? webkit_security_origin_to_string(asking) : nullptr);
  WebKitPermissionState state = WEBKIT_PERMISSION_STATE_DENIED;
  if (app && capability && *capability != Capability::Screen && origin) {
    // The queried origin stands in for both the note and the page, so may_ask checks only that it
    // is the hosted origin with an allowed scheme.
    Asker asker = {.announced = true,
                   .main_frame = true,
                   .gesture = true,
                   .origin = origin.get(),
                   .page_url = origin.get()};
    if (may_ask(app->config.access.remote_origin, asker, false)) {
      Permissions& p = *app->permissions;
      auto kept = kept_answer(p, read_remembered(p.file), asker.origin, *capability);
      // Unanswered means a question would follow (prompt); a kept answer gives granted or denied.
      state = !kept   ? WEBKIT_PERMISSION_STATE_PROMPT
              : *kept ? WEBKIT_PERMISSION_STATE_GRANTED
                      : WEBKIT_PERMISSION_STATE_DENIED;
    }
  }
  webkit_permission_state_query_finish(query, state);
  return TRUE;
}

gboolean on_ask(WebKitWebView*, WebKitUserMessage* message, gpointer data)
    TAVREN_REQUIRES(ui_thread) {
  // Other message names return FALSE so other handlers can take them; a malformed kAsk message is
  // claimed and dropped.
  if (std::strcmp(webkit_user_message_get_name(message), protocol::kAsk) != 0) return FALSE;
  auto win = static_cast<PermissionData*>(data)->win.lock();
  auto ask = protocol::read_ask(webkit_user_message_get_parameters(message));
  if (!win || !ask) return TRUE;
  AskFor what = ask->kind == protocol::AskKind::Media     ? AskFor::Media
                : ask->kind == protocol::AskKind::Devices ? AskFor::Devices
                                                          : AskFor::Clipboard;
  // At the limit the oldest note is evicted to make room for the new one.
  if (win->asks.size() >= kMaxAsks) win->asks.pop_front();
  win->asks.push_back(
      {what, ask->main_frame, ask->gesture, ask->origin, std::chrono::steady_clock::now()});
  return TRUE;
}

void on_committed(WebKitWebView*, WebKitLoadEvent event, gpointer data) TAVREN_REQUIRES(ui_thread) {
  // A new document: what the old one announced is void.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // Cleared on every committed load, so no note outlives its document.
  if (auto win = static_cast<PermissionData*>(data)->win.lock()) win->asks.clear();
}

void connect(WebKitWebView* view, const char* signal, GCallback handler,
             const std::shared_ptr<AppCore>& app, const std::shared_ptr<WindowCore>& win) {
  // The closure owns the PermissionData and deletes it when the handler is disconnected.
  g_signal_connect_data(
      view, signal, handler, new PermissionData{app, win},
      [](gpointer p, GClosure*) { delete static_cast<PermissionData*>(p); }, GConnectFlags{});
}

}  // namespace

void attach_permissions(const std::shared_ptr<AppCore>& app,
                        const std::shared_ptr<WindowCore>& win) {
  // Later windows find the existing Permissions and share its queue and this_run answers.
  if (!app->permissions) {
    app->permissions = std::make_shared<Permissions>();
    app->permissions->file = file_for(app->config.identity.identifier);
  }
  WebKitSettings* settings = webkit_web_view_get_settings(win->view);
  // Media streams and WebRTC are switched on; every resulting request still passes
  // on_permission_request.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webrtc(settings, TRUE);
  connect(win->view, "permission-request", G_CALLBACK(on_permission_request), app, win);
  connect(win->view, "user-message-received", G_CALLBACK(on_ask), app, win);
  connect(win->view, "query-permission-state", G_CALLBACK(on_query), app, win);
  connect(win->view, "load-changed", G_CALLBACK(on_committed), app, win);
}

}  // namespace tavren::shell
