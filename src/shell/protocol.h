// The messages between the shell (UI process) and its web-process extension, written once for
// both sides: each message's name, its parameters, and the functions that make and read them. A
// reader answers nullopt for parameters of another shape, which the receiver treats as no message.
//
// Threads: plain functions over GVariant; each process uses them on its own main thread.
#pragma once

#include <glib.h>

#include <cstddef>
#include <optional>

namespace tavren::shell::protocol {

// Far beyond any real call. The extension sends no longer name (a longer one cannot be admitted)
// and sends longer arguments empty; the UI process holds every message to the same limits.
inline constexpr std::size_t kMaxCommandName = 256;
inline constexpr std::size_t kMaxArguments = std::size_t{1} << 20;

// Extension -> UI: a command call from page script, answered with a Reply.
inline constexpr const char* kInvoke = "tavren:invoke";
struct Invoke {
  const char* command;  // UTF-8
  const char* args;     // the arguments as JSON text ("null" when the page gave none)
  const char* url;      // the calling document's URL, read by the extension
  const char* origin;   // that document's serialised origin ("null" when opaque)
  bool main_frame;
};
inline GVariant* make(const Invoke& m) {
  return g_variant_new("(ssssb)", m.command, m.args, m.url, m.origin, m.main_frame);
}
// The strings point into `params`.
inline std::optional<Invoke> read_invoke(GVariant* params) {
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ssssb)"))) return std::nullopt;
  Invoke m{};
  gboolean main_frame = FALSE;
  g_variant_get(params, "(&s&s&s&sb)", &m.command, &m.args, &m.url, &m.origin, &main_frame);
  m.main_frame = main_frame;
  return m;
}

// UI -> extension, the reply to an Invoke: resolved (ok) or rejected with a JSON value.
inline constexpr const char* kReply = "tavren:reply";
struct Reply {
  bool ok;
  const char* json;
};
inline GVariant* make(const Reply& m) { return g_variant_new("(bs)", m.ok, m.json); }
inline std::optional<Reply> read_reply(GVariant* params) {
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(bs)"))) return std::nullopt;
  Reply m{};
  gboolean ok = FALSE;
  g_variant_get(params, "(b&s)", &ok, &m.json);
  m.ok = ok;
  return m;
}

// Extension -> UI, no reply: what a frame is doing, sent as it happens. The kinds are the numbers
// frame_watch.js passes.
inline constexpr const char* kFrameNote = "tavren:frame-note";
enum class NoteKind : unsigned char {
  Navigate = 0,  // the frame is about to navigate to `url`; the policy question follows
  Input = 1,     // the user's input landed in the frame; `foreign`: not the top document's origin
  Editing = 2,   // the document's first user input on an editable field
};
struct FrameNote {
  NoteKind kind;
  bool main_frame;
  bool foreign;
  const char* url;  // empty unless kind is Navigate
};
inline GVariant* make(const FrameNote& m) {
  return g_variant_new("(ybbs)", static_cast<guchar>(m.kind), m.main_frame, m.foreign, m.url);
}
inline std::optional<FrameNote> read_frame_note(GVariant* params) {
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ybbs)"))) return std::nullopt;
  guchar kind = 0;
  gboolean main_frame = FALSE, foreign = FALSE;
  const char* url = nullptr;
  g_variant_get(params, "(ybb&s)", &kind, &main_frame, &foreign, &url);
  if (kind > static_cast<guchar>(NoteKind::Editing)) return std::nullopt;
  return FrameNote{static_cast<NoteKind>(kind), bool(main_frame), bool(foreign), url};
}

// UI -> extension, answered under the same name: is `url` the source of one of the page's frame
// elements (a parent loading its frame)?
inline constexpr const char* kFrameLoad = "tavren:frame-load";
inline GVariant* make_frame_load_question(const char* url) { return g_variant_new_string(url); }
inline std::optional<const char*> read_frame_load_question(GVariant* params) {
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) return std::nullopt;
  return g_variant_get_string(params, nullptr);
}
inline GVariant* make_frame_load_answer(bool frame_element) {
  return g_variant_new_boolean(frame_element);
}
inline bool read_frame_load_answer(GVariant* params) {
  return params && g_variant_is_of_type(params, G_VARIANT_TYPE_BOOLEAN) &&
         g_variant_get_boolean(params);
}

// Extension -> UI, no reply: a top-level document is about to ask for something that needs the
// user's permission. Sent just before the engine's own request, which travels behind it on the
// same connection; the UI process lets no request through that no such note announced. Frames
// below the top-level document are refused in the extension and send none.
inline constexpr const char* kAsk = "tavren:ask";
enum class AskKind : unsigned char {
  Media = 0,      // getUserMedia or getDisplayMedia
  Devices = 1,    // enumerateDevices: device names follow the media answer
  Clipboard = 2,  // navigator.clipboard.read or readText
};
struct Ask {
  AskKind kind;
  bool main_frame;
  bool gesture;        // the document had transient user activation
  const char* origin;  // the document's serialised origin, read by the extension
};
inline GVariant* make(const Ask& m) {
  return g_variant_new("(ybbs)", static_cast<guchar>(m.kind), m.main_frame, m.gesture, m.origin);
}
inline std::optional<Ask> read_ask(GVariant* params) {
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ybbs)"))) return std::nullopt;
  guchar kind = 0;
  gboolean main_frame = FALSE, gesture = FALSE;
  const char* origin = nullptr;
  g_variant_get(params, "(ybb&s)", &kind, &main_frame, &gesture, &origin);
  if (kind > static_cast<guchar>(AskKind::Clipboard)) return std::nullopt;
  return Ask{static_cast<AskKind>(kind), bool(main_frame), bool(gesture), origin};
}

// UI -> extension, no reply: the files of the drag now over the window, as open file descriptors
// (the message's fd list) with each file's name and media type: the engine gives the page's drop
// event no files of its own for a drag from another program. One message per drag; a later one
// replaces it.
inline constexpr const char* kDroppedFiles = "tavren:dropped-files";
struct DroppedFile {
  const char* name;
  const char* type;
  int handle;  // index into the message's fd list
};
inline GVariant* make_dropped_files(GVariantBuilder* files) {
  return g_variant_new("(a(ssh))", files);
}
inline bool read_dropped_files(GVariant* params, GVariantIter** files) {
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(a(ssh))"))) return false;
  g_variant_get(params, "(a(ssh))", files);
  return true;
}

}  // namespace tavren::shell::protocol
