// Which frame a navigation belongs to. WebKitGTK asks the UI process about every frame's
// navigations without saying whose they are; the web-process extension announces each frame's
// navigations (and the shell its own loads) before the question arrives, and the decision takes
// the matching announcement.
#include <algorithm>
#include <cstring>

#include "shell/internal.h"
#include "shell/protocol.h"

namespace tavren::shell {

namespace {

constexpr size_t kMaxNotes = 64;
// An announced navigation the page cancelled never gets a question; its note must not linger.
constexpr auto kNoteLife = std::chrono::seconds(10);

std::string key(const std::string& uri) {
  auto parsed = url::Url::parse(uri);
  std::string text = parsed ? parsed->href() : uri;
  return text.substr(0, text.find('#'));
}

void add(WindowCore& win, const std::string& uri, bool main_frame) TAVREN_REQUIRES(ui_thread) {
  auto now = std::chrono::steady_clock::now();
  std::erase_if(win.notes, [&](const FrameNote& n) { return now - n.at > kNoteLife; });
  if (win.notes.size() >= kMaxNotes) win.notes.pop_front();
  win.notes.push_back({key(uri), main_frame, now});
}

gboolean on_note(WebKitWebView*, WebKitUserMessage* message, gpointer data)
    TAVREN_REQUIRES(ui_thread) {
  if (std::strcmp(webkit_user_message_get_name(message), protocol::kFrameNote) != 0) return FALSE;
  auto* win = static_cast<WindowCore*>(data);
  auto note = protocol::read_frame_note(webkit_user_message_get_parameters(message));
  if (!note) return TRUE;
  switch (note->kind) {
    case protocol::NoteKind::Navigate:
      add(*win, note->url, note->main_frame);
      break;
    case protocol::NoteKind::Input:
      win->foreign_input = note->foreign;
      break;
    case protocol::NoteKind::Editing:
      if (auto app = win->app.lock()) start_spell_checking(*app);
      break;
  }
  return TRUE;
}

}  // namespace

void attach_frame_notes(WindowCore& win) {
  g_signal_connect(win.view, "user-message-received", G_CALLBACK(on_note), &win);
}

void note_own_load(WindowCore& win, const std::string& uri) { add(win, uri, true); }

Navigator take_navigator(WindowCore& win, const std::string& uri) {
  std::string k = key(uri);
  auto match = [&](bool main_frame) {
    on_ui();  // within take_navigator
    return std::find_if(win.notes.begin(), win.notes.end(), [&](const FrameNote& n) {
      return n.main_frame == main_frame && n.url == k;
    });
  };
  for (bool main_frame : {true, false}) {
    if (auto it = match(main_frame); it != win.notes.end()) {
      win.notes.erase(it);
      return main_frame ? Navigator::Top : Navigator::SubFrame;
    }
  }
  return Navigator::Unknown;
}

}  // namespace tavren::shell
