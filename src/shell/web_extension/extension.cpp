// The web-process side of the command channel. For every new document in every frame it defines
// window.__TAVREN_IPC__ around a native `send` bound to that frame and document: the URL sent to
// the UI process is read here, from the frame, when the call is made. Each binding carries a token
// that is also written into the document's global object of our own script world; a function kept
// from an earlier document of the frame (the frame has shown another document since, even one that
// runs no script and so never got a binding of its own) finds another token there, or none, and
// refuses to send, so a page cannot borrow the identity of a document that replaced one it could
// reach.
#include <gio/gunixfdlist.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/protocol.h"

namespace tavren::embedded {
extern const std::string_view ipc_script;
extern const std::string_view frame_check_script;
extern const std::string_view frame_watch_script;
extern const std::string_view capture_guard_script;
extern const std::string_view drop_guard_script;
extern const std::string_view drop_files_script;
}  // namespace tavren::embedded

namespace {

namespace protocol = tavren::shell::protocol;

double g_next_callback = 0;
// Document tokens; 2^53 of them stay exact as JavaScript numbers.
double g_next_token = 0;
constexpr const char* kTokenName = "__tavren_document__";

// Our own script world: page script cannot reach or redefine anything in it.
WebKitScriptWorld* own_world() {
  static WebKitScriptWorld* world = webkit_script_world_new();
  return world;
}

// The serialised security origin of the frame's document ("null" when opaque, as in a sandboxed
// frame), read in our own world so that page script cannot change what it says.
std::string document_origin(WebKitFrame* frame) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, own_world());
  JSCValue* value = jsc_context_evaluate(context, "self.origin", -1);
  std::string origin = "null";
  if (value && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    origin = text;
    g_free(text);
  }
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
  if (value) g_object_unref(value);
  g_object_unref(context);
  return origin;
}

struct Binding {
  GWeakRef frame;
  GWeakRef page;
  double token;
};

// True while `frame` still shows the document `token` was written into.
bool shows_document(WebKitFrame* frame, double token) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, own_world());
  JSCValue* value = jsc_context_get_value(context, kTokenName);
  bool same = value && jsc_value_is_number(value) && jsc_value_to_double(value) == token;
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
  if (value) g_object_unref(value);
  g_object_unref(context);
  return same;
}

void give_token(WebKitFrame* frame, double token) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, own_world());
  JSCValue* value = jsc_value_new_number(context, token);
  jsc_context_set_value(context, kTokenName, value);
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
  g_object_unref(value);
  g_object_unref(context);
}

void free_binding(gpointer data) {
  auto* b = static_cast<Binding*>(data);
  g_weak_ref_clear(&b->frame);
  g_weak_ref_clear(&b->page);
  delete b;
}

struct Pending {
  JSCValue* resolve;
  JSCValue* reject;
};

void settle(JSCValue* fn, JSCValue* value) {
  JSCValue* result = jsc_value_function_call(fn, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (result) g_object_unref(result);
}

void reject_with(JSCValue* reject, const char* text) {
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(reject), text);
  settle(reject, value);
  g_object_unref(value);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  auto answer = protocol::read_reply(reply ? webkit_user_message_get_parameters(reply) : nullptr);
  if (answer) {
    JSCContext* context = jsc_value_get_context(pending->resolve);
    JSCValue* value = jsc_value_new_from_json(context, answer->json);
    if (JSCException* e = jsc_context_get_exception(context)) {
      (void)e;
      jsc_context_clear_exception(context);
    }
    if (value) {
      settle(answer->ok ? pending->resolve : pending->reject, value);
      g_object_unref(value);
    } else {
      reject_with(pending->reject, "invalid reply");
    }
  } else {
    reject_with(pending->reject, error ? error->message : "invalid reply");
  }
  if (error) g_error_free(error);
  if (reply) g_object_unref(reply);
  g_object_unref(pending->resolve);
  g_object_unref(pending->reject);
  delete pending;
}

std::string valid_utf8(const char* text) {
  char* valid = g_utf8_make_valid(text ? text : "", -1);
  std::string out(valid);
  g_free(valid);
  return out;
}

void send_call(JSCValue* cmd, JSCValue* args, JSCValue* resolve, JSCValue* reject, Binding* b) {
  if (!jsc_value_is_function(resolve) || !jsc_value_is_function(reject)) return;
  if (!jsc_value_is_string(cmd)) {
    reject_with(reject, "command name must be a string");
    return;
  }
  auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&b->frame));
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&b->page));
  auto release = [&] {
    if (frame) g_object_unref(frame);
    if (page) g_object_unref(page);
  };
  char* command = jsc_value_to_string(cmd);
  std::string name = valid_utf8(command);
  g_free(command);
  // A binding of a document the frame no longer shows speaks for nobody: refused as the access
  // rules refuse a caller they do not admit.
  if (!frame || !page || name.size() > protocol::kMaxCommandName ||
      !shows_document(frame, b->token)) {
    release();
    reject_with(reject, ("Command " + name + " not allowed by ACL").c_str());
    return;
  }
  std::string json = "null";
  if (!jsc_value_is_undefined(args)) {
    JSCContext* context = jsc_value_get_context(args);
    char* text = jsc_value_to_json(args, 0);
    if (jsc_context_get_exception(context)) {
      jsc_context_clear_exception(context);
      g_free(text);
      release();
      reject_with(reject, "arguments must be JSON");
      return;
    }
    // Functions, symbols and the like have no JSON text at all.
    if (!text) {
      release();
      reject_with(reject, "arguments must be JSON");
      return;
    }
    // Longer arguments go empty: the UI process refuses them once it has judged the call.
    json = std::strlen(text) > protocol::kMaxArguments ? std::string() : std::string(text);
    g_free(text);
  }
  std::string uri = valid_utf8(webkit_frame_get_uri(frame));
  std::string origin = valid_utf8(document_origin(frame).c_str());
  WebKitUserMessage* message = webkit_user_message_new(
      protocol::kInvoke,
      protocol::make(protocol::Invoke{name.c_str(), json.c_str(), uri.c_str(), origin.c_str(),
                                      bool(webkit_frame_is_main_frame(frame))}));
  auto* pending = new Pending{JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))};
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, pending);
  release();
}

void native_send(JSCValue* cmd, JSCValue* args, JSCValue* resolve, JSCValue* reject,
                 gpointer data) {
  // Nothing may unwind into JavaScriptCore.
  try {
    send_call(cmd, args, resolve, reject, static_cast<Binding*>(data));
  } catch (...) {
    if (jsc_value_is_function(reject)) reject_with(reject, "the call could not be sent");
  }
}

double native_next_id(gpointer) { return ++g_next_callback; }

// ---- which frame a navigation is for --------------------------------------------------------
//
// A parent that sets a frame element's source gets no navigation event in the frame (its first
// document, or another origin's, is not told), so the UI process asks, for a navigation no frame
// announced, whether its URL is the source of one of the page's frame elements.

struct KnownFrame {
  GWeakRef frame;
  uint64_t page_id;
};
std::vector<std::unique_ptr<KnownFrame>> g_frames;

void remember_frame(WebKitWebPage* page, WebKitFrame* frame) {
  uint64_t page_id = webkit_web_page_get_id(page);
  std::erase_if(g_frames, [](const std::unique_ptr<KnownFrame>& k) {
    GObject* alive = static_cast<GObject*>(g_weak_ref_get(&k->frame));
    if (alive) g_object_unref(alive);
    if (!alive) g_weak_ref_clear(&k->frame);
    return !alive;
  });
  for (auto& k : g_frames) {
    GObject* alive = static_cast<GObject*>(g_weak_ref_get(&k->frame));
    bool same = alive == G_OBJECT(frame);
    if (alive) g_object_unref(alive);
    if (same) return;
  }
  auto k = std::make_unique<KnownFrame>();
  g_weak_ref_init(&k->frame, frame);
  k->page_id = page_id;
  g_frames.push_back(std::move(k));
}

// True when `uri` is the source of one of the page's frame elements: a parent loading its frame.
bool frame_element_loads(uint64_t page_id, const char* uri) {
  bool source = false;
  for (auto& k : g_frames) {
    if (source) break;
    if (k->page_id != page_id) continue;
    auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&k->frame));
    if (!frame) continue;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, own_world());
    const std::string_view source_text = tavren::embedded::frame_check_script;
    JSCValue* check =
        jsc_context_evaluate(context, source_text.data(), static_cast<gssize>(source_text.size()));
    if (check && jsc_value_is_function(check)) {
      JSCValue* value = jsc_value_function_call(check, G_TYPE_STRING, uri, G_TYPE_NONE);
      source = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
      if (value) g_object_unref(value);
    }
    if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
    if (check) g_object_unref(check);
    g_object_unref(context);
    g_object_unref(frame);
  }
  return source;
}

// ---- what each frame is doing ------------------------------------------------------------------
//
// Notes to the UI process (protocol::FrameNote), sent as they happen; a navigation's note travels
// ahead of its policy question on the same connection, so it arrives first.

struct Watch {
  GWeakRef frame;
  GWeakRef page;
};

void free_watch(gpointer data) {
  auto* w = static_cast<Watch*>(data);
  g_weak_ref_clear(&w->frame);
  g_weak_ref_clear(&w->page);
  delete w;
}

void native_note(double kind, char* url, gboolean foreign, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&w->frame));
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&w->page));
  if (frame && page) {
    std::string text = valid_utf8(url);
    webkit_web_page_send_message_to_view(
        page,
        webkit_user_message_new(protocol::kFrameNote, protocol::make(protocol::FrameNote{
                                                          static_cast<protocol::NoteKind>(kind),
                                                          bool(webkit_frame_is_main_frame(frame)),
                                                          bool(foreign), text.c_str()})),
        nullptr, nullptr, nullptr);
  }
  if (frame) g_object_unref(frame);
  if (page) g_object_unref(page);
}

void watch_frame(WebKitWebPage* page, WebKitFrame* frame) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, own_world());
  auto* w = new Watch{};
  g_weak_ref_init(&w->frame, frame);
  g_weak_ref_init(&w->page, page);
  JSCValue* note =
      jsc_value_new_function(context, nullptr, G_CALLBACK(native_note), w, free_watch, G_TYPE_NONE,
                             3, G_TYPE_DOUBLE, G_TYPE_STRING, G_TYPE_BOOLEAN);
  const std::string_view source = tavren::embedded::frame_watch_script;
  JSCValue* install = jsc_context_evaluate_with_source_uri(
      context, source.data(), static_cast<gssize>(source.size()), "tavren://frame_watch.js", 1);
  if (install && jsc_value_is_function(install)) {
    JSCValue* done = jsc_value_function_call(install, JSC_TYPE_VALUE, note, G_TYPE_NONE);
    if (done) g_object_unref(done);
  }
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
  const std::string_view drops = tavren::embedded::drop_guard_script;
  JSCValue* guarded = jsc_context_evaluate_with_source_uri(
      context, drops.data(), static_cast<gssize>(drops.size()), "tavren://drop_guard.js", 1);
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
  if (guarded) g_object_unref(guarded);
  if (install) g_object_unref(install);
  g_object_unref(note);
  g_object_unref(context);
}

// ---- what needs the user's permission -------------------------------------------------------

void native_ask(double kind, gboolean gesture, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&w->frame));
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&w->page));
  if (frame && page && kind >= 0 && kind <= static_cast<double>(protocol::AskKind::Clipboard)) {
    std::string origin = valid_utf8(document_origin(frame).c_str());
    webkit_web_page_send_message_to_view(
        page,
        webkit_user_message_new(
            protocol::kAsk, protocol::make(protocol::Ask{static_cast<protocol::AskKind>(kind),
                                                         bool(webkit_frame_is_main_frame(frame)),
                                                         bool(gesture), origin.c_str()})),
        nullptr, nullptr, nullptr);
  }
  if (frame) g_object_unref(frame);
  if (page) g_object_unref(page);
}

void guard_capture(JSCContext* context, WebKitWebPage* page, WebKitFrame* frame) {
  auto* w = new Watch{};
  g_weak_ref_init(&w->frame, frame);
  g_weak_ref_init(&w->page, page);
  JSCValue* ask = jsc_value_new_function(context, nullptr, G_CALLBACK(native_ask), w, free_watch,
                                         G_TYPE_NONE, 2, G_TYPE_DOUBLE, G_TYPE_BOOLEAN);
  JSCValue* main_frame = jsc_value_new_boolean(context, webkit_frame_is_main_frame(frame));
  const std::string_view source = tavren::embedded::capture_guard_script;
  JSCValue* install = jsc_context_evaluate_with_source_uri(
      context, source.data(), static_cast<gssize>(source.size()), "tavren://capture_guard.js", 1);
  if (install && jsc_value_is_function(install)) {
    JSCValue* done = jsc_value_function_call(install, JSC_TYPE_VALUE, ask, JSC_TYPE_VALUE,
                                             main_frame, G_TYPE_NONE);
    if (done) g_object_unref(done);
  }
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
  if (install) g_object_unref(install);
  g_object_unref(main_frame);
  g_object_unref(ask);
}

// ---- files dropped from another program ----------------------------------------------------

struct Dropped {
  std::string name;
  std::string type;
  int fd;
};
// Per page: the files of the drag now over it, as the UI process opened them.
std::map<uint64_t, std::vector<Dropped>> g_dropped;
// Far beyond what a page takes by dropping; a drop past it gets no files rather than exhaust
// memory.
constexpr size_t kMaxDroppedBytes = size_t{1} << 30;

void close_dropped(uint64_t page_id) {
  auto it = g_dropped.find(page_id);
  if (it == g_dropped.end()) return;
  for (const Dropped& d : it->second) close(d.fd);
  g_dropped.erase(it);
}

void keep_dropped(WebKitWebPage* page, WebKitUserMessage* message) {
  uint64_t id = webkit_web_page_get_id(page);
  close_dropped(id);
  GVariantIter* iter = nullptr;
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!fds || !protocol::read_dropped_files(webkit_user_message_get_parameters(message), &iter))
    return;
  std::vector<Dropped> files;
  const char* name = nullptr;
  const char* type = nullptr;
  gint32 handle = 0;
  while (g_variant_iter_next(iter, "(&s&sh)", &name, &type, &handle)) {
    int fd = g_unix_fd_list_get(fds, handle, nullptr);
    if (fd >= 0) files.push_back({name, type, fd});
  }
  g_variant_iter_free(iter);
  g_dropped[id] = std::move(files);
}

bool read_all(int fd, std::string& out, size_t limit) {
  char buffer[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + static_cast<size_t>(n) > limit) return false;
    out.append(buffer, static_cast<size_t>(n));
    at += n;
  }
}

struct DropBinding {
  GWeakRef page;
};

void free_drop_binding(gpointer data) {
  auto* b = static_cast<DropBinding*>(data);
  g_weak_ref_clear(&b->page);
  delete b;
}

uint64_t bound_page(gpointer data) {
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&static_cast<DropBinding*>(data)->page));
  if (!page) return 0;
  uint64_t id = webkit_web_page_get_id(page);
  g_object_unref(page);
  return id;
}

double native_dropped_count(gpointer data) {
  auto it = g_dropped.find(bound_page(data));
  return it == g_dropped.end() ? 0 : static_cast<double>(it->second.size());
}

// The drop's files, read now and given up: [{name, type, bytes: Uint8Array}], or null.
JSCValue* native_take_dropped(gpointer data) {
  JSCContext* context = jsc_context_get_current();
  uint64_t id = bound_page(data);
  auto it = g_dropped.find(id);
  if (it == g_dropped.end()) return jsc_value_new_null(context);
  std::vector<Dropped> files = std::move(it->second);
  g_dropped.erase(it);
  std::vector<std::string> contents(files.size());
  size_t total = 0;
  bool ok = true;
  for (size_t i = 0; i < files.size() && ok; ++i) {
    ok = read_all(files[i].fd, contents[i], kMaxDroppedBytes - total);
    total += contents[i].size();
  }
  for (const Dropped& d : files) close(d.fd);
  if (!ok) return jsc_value_new_null(context);
  JSCValue* array = jsc_value_new_array(context, G_TYPE_NONE);
  for (size_t i = 0; i < files.size(); ++i) {
    // Copied into the engine's own memory: an array buffer over outside memory is refused.
    JSCValue* buffer =
        jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, contents[i].size());
    gsize length = 0;
    if (void* into = jsc_value_typed_array_get_data(buffer, &length))
      std::memcpy(into, contents[i].data(), std::min<size_t>(length, contents[i].size()));
    contents[i].clear();
    JSCValue* entry = jsc_value_new_object(context, nullptr, nullptr);
    JSCValue* name = jsc_value_new_string(context, files[i].name.c_str());
    JSCValue* type = jsc_value_new_string(context, files[i].type.c_str());
    jsc_value_object_set_property(entry, "name", name);
    jsc_value_object_set_property(entry, "type", type);
    jsc_value_object_set_property(entry, "bytes", buffer);
    jsc_value_object_set_property_at_index(array, static_cast<guint>(i), entry);
    g_object_unref(type);
    g_object_unref(name);
    g_object_unref(entry);
    g_object_unref(buffer);
  }
  return array;
}

void give_dropped_files(JSCContext* context, WebKitWebPage* page) {
  auto* count_binding = new DropBinding{};
  g_weak_ref_init(&count_binding->page, page);
  auto* take_binding = new DropBinding{};
  g_weak_ref_init(&take_binding->page, page);
  JSCValue* count = jsc_value_new_function(context, nullptr, G_CALLBACK(native_dropped_count),
                                           count_binding, free_drop_binding, G_TYPE_DOUBLE, 0);
  JSCValue* take = jsc_value_new_function(context, nullptr, G_CALLBACK(native_take_dropped),
                                          take_binding, free_drop_binding, JSC_TYPE_VALUE, 0);
  const std::string_view source = tavren::embedded::drop_files_script;
  JSCValue* install = jsc_context_evaluate_with_source_uri(
      context, source.data(), static_cast<gssize>(source.size()), "tavren://drop_files.js", 1);
  if (install && jsc_value_is_function(install)) {
    JSCValue* done =
        jsc_value_function_call(install, JSC_TYPE_VALUE, count, JSC_TYPE_VALUE, take, G_TYPE_NONE);
    if (done) g_object_unref(done);
  }
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
  if (install) g_object_unref(install);
  g_object_unref(take);
  g_object_unref(count);
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), protocol::kDroppedFiles) == 0) {
    keep_dropped(page, message);
    return TRUE;
  }
  if (std::strcmp(webkit_user_message_get_name(message), protocol::kFrameLoad) != 0) return FALSE;
  auto url = protocol::read_frame_load_question(webkit_user_message_get_parameters(message));
  bool sub_frame = url && frame_element_loads(webkit_web_page_get_id(page), *url);
  webkit_user_message_send_reply(
      message,
      webkit_user_message_new(protocol::kFrameLoad, protocol::make_frame_load_answer(sub_frame)));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  remember_frame(page, frame);
  watch_frame(page, frame);
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* b = new Binding{};
  g_weak_ref_init(&b->frame, frame);
  g_weak_ref_init(&b->page, page);
  b->token = ++g_next_token;
  give_token(frame, b->token);

  JSCValue* send = jsc_value_new_function(context, nullptr, G_CALLBACK(native_send), b,
                                          free_binding, G_TYPE_NONE, 4, JSC_TYPE_VALUE,
                                          JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* next = jsc_value_new_function(context, nullptr, G_CALLBACK(native_next_id), nullptr,
                                          nullptr, G_TYPE_DOUBLE, 0);
  const std::string_view source = tavren::embedded::ipc_script;
  JSCValue* install = jsc_context_evaluate_with_source_uri(
      context, source.data(), static_cast<gssize>(source.size()), "tavren://ipc.js", 1);
  if (install && jsc_value_is_function(install)) {
    JSCValue* done =
        jsc_value_function_call(install, JSC_TYPE_VALUE, send, JSC_TYPE_VALUE, next, G_TYPE_NONE);
    if (done) g_object_unref(done);
  }
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
  guard_capture(context, page, frame);
  give_dropped_files(context, page);
  if (install) g_object_unref(install);
  g_object_unref(next);
  g_object_unref(send);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
