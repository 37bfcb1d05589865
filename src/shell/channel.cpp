// The UI side of the command channel: calls arrive from the web-process extension as user
// messages carrying the command, its argument JSON and the calling document's URL, read natively
// by the extension. Each is checked against the access rules, then handled by a built-in command
// or the dispatcher, and answered exactly once.
#include <array>
#include <cstring>
#include <iterator>

#include "shell/decode.h"
#include "shell/gobject.h"
#include "shell/internal.h"
#include "shell/page_commands.h"
#include "shell/protocol.h"

namespace tavren::shell {

namespace {

// Per document: far beyond what a page listens to, small enough to cost nothing.
constexpr size_t kMaxSubscriptions = 1024;

struct ChannelData {
  std::weak_ptr<AppCore> app;
  std::weak_ptr<WindowCore> window;
};

Reply reply_for(WebKitUserMessage* message) {
  // The last holder may be a worker that settled the call.
  auto held = ui_held(message);
  return Reply::to([held](bool ok, std::string json) {
    run_on_ui([held, ok, json = std::move(json)] {
      webkit_user_message_send_reply(
          held.get(), webkit_user_message_new(protocol::kReply,
                                              protocol::make(protocol::Reply{ok, json.c_str()})));
    });
  });
}

bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!(g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

void event_listen(AppCore& app, WindowCore& win, Window&, CommandCall& call)
    TAVREN_REQUIRES(ui_thread) {
  auto event = arg<std::string>(call, "event");
  if (!event) return call.reply.reject(event.error());
  auto target = arg<std::string>(call, "target");
  if (!target) return call.reply.reject(target.error());
  auto handler = arg<uint64_t>(call, "handler");
  if (!handler) return call.reply.reject(handler.error());
  if (!valid_event_name(*event)) return call.reply.reject("invalid event name");
  // A page that subscribes in a loop must not grow the window without bound.
  if (win.subscriptions.size() >= kMaxSubscriptions)
    return call.reply.reject("too many event listeners");
  uint64_t id = app.next_id++;
  win.subscriptions.push_back({id, *event, *target, *handler});
  call.reply.resolve(id);
}

void event_unlisten(AppCore&, WindowCore& win, Window&, CommandCall& call)
    TAVREN_REQUIRES(ui_thread) {
  auto event = arg<std::string>(call, "event");
  if (!event) return call.reply.reject(event.error());
  auto id = arg<uint64_t>(call, "eventId");
  if (!id) return call.reply.reject(id.error());
  std::erase_if(win.subscriptions,
                [&](const Subscription& s) { return s.id == *id && s.event == *event; });
  call.reply.resolve(nullptr);
}

void window_toggle_maximize(AppCore&, WindowCore&, Window& window, CommandCall& call)
    TAVREN_REQUIRES(ui_thread) {
  settle(call.reply, window.toggle_maximize());
}

void window_start_dragging(AppCore&, WindowCore&, Window& window, CommandCall& call)
    TAVREN_REQUIRES(ui_thread) {
  settle(call.reply, window.start_dragging());
}

// The shell's own commands.
struct Builtin {
  std::string_view name;
  void (*run)(AppCore&, WindowCore&, Window&, CommandCall&);
};
constexpr Builtin kBuiltins[] = {
    {"event_listen", event_listen},
    {"event_unlisten", event_unlisten},
    {"window_toggle_maximize", window_toggle_maximize},
    {"window_start_dragging", window_start_dragging},
};
constexpr auto kBuiltinNames = [] {
  std::array<std::string_view, std::size(kBuiltins)> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = kBuiltins[i].name;
  return names;
}();

// True when `call` named one of the shell's own commands (which then settled it).
bool builtin(AppCore& app, WindowCore& win, Window& window, CommandCall& call)
    TAVREN_REQUIRES(ui_thread) {
  for (const Builtin& b : kBuiltins) {
    if (call.command == b.name) {
      b.run(app, win, window, call);
      return true;
    }
  }
  return false;
}

// An opaque origin serialises as "null" and equals nothing.
bool origin_matches_url(const std::string& origin, const std::string& page_url) {
  auto page = url::Url::parse(page_url);
  if (!page || origin == "null") return false;
  url::Origin own = page->origin();
  return !own.opaque && own.serialize() == origin;
}

// `args` is the call's argument JSON, read only once the call is admitted: a caller the rules do
// not admit costs no parsing, whatever it sends.
void handle_call(AppCore& app, const std::shared_ptr<WindowCore>& win, CommandCall call,
                 std::string_view args) TAVREN_REQUIRES(ui_thread) {
  // Step 1: the access rules judge the window label and the calling document's own URL, and the
  // document must really have that URL's origin: a sandboxed document (opaque origin) on a hosted
  // address is not the hosted application, and neither is the error page, whatever address it
  // stands for.
  if (call.command.size() > protocol::kMaxCommandName || error_page_shown(*win) ||
      !origin_matches_url(call.page_origin, call.page_url) ||
      !app.config.access.admits(call.command, call.window_label, call.page_url)) {
    call.reply.reject("Command " + call.command + " not allowed by ACL");
    return;
  }
  // Oversized arguments read as no JSON at all (the extension sends them empty).
  auto parsed = parse_args(args.size() > protocol::kMaxArguments ? std::string_view() : args);
  if (!parsed) {
    call.reply.reject(parsed.error());
    return;
  }
  call.args = std::move(*parsed);
  Window window(win);
  // Nothing may unwind into WebKit: a command that throws rejects its call and the shell goes on.
  try {
    if (builtin(app, *win, window, call)) return;
    Application application(std::shared_ptr<AppCore>(win->app));
    if (app.dispatcher && app.dispatcher(application, window, call)) return;
  } catch (...) {
    call.reply.reject("Command " + call.command + " failed");
    return;
  }
  if (!call.reply.settled()) call.reply.reject("Command " + call.command + " not found");
}

gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data)
    TAVREN_REQUIRES(ui_thread) {
  auto* channel = static_cast<ChannelData*>(data);
  if (std::strcmp(webkit_user_message_get_name(message), protocol::kInvoke) != 0) return FALSE;
  Reply reply = reply_for(message);
  auto app = channel->app.lock();
  auto win = channel->window.lock();
  auto m = protocol::read_invoke(webkit_user_message_get_parameters(message));
  if (!app || !win || !m) {
    reply.reject("invalid call");
    return TRUE;
  }
  try {
    CommandCall call;
    call.command = m->command;
    call.window_label = win->label;
    call.page_url = m->url;
    call.page_origin = m->origin;
    call.main_frame = m->main_frame;
    call.reply = std::move(reply);
    handle_call(*app, win, std::move(call), m->args);
  } catch (...) {
    // Only allocation can fail here; the call's reply, wherever it is, rejects when dropped.
  }
  return TRUE;
}

}  // namespace

void clear_subscriptions(WindowCore& win) { win.subscriptions.clear(); }

std::span<const std::string_view> builtin_commands() { return kBuiltinNames; }

bool dispatch_to(std::span<const Command> table, Application& app, Window& window,
                 CommandCall& call) {
  for (const Command& command : table) {
    if (call.command == command.name) {
      command.run(app, window, call);
      return true;
    }
  }
  return false;
}

void attach_channel(const std::shared_ptr<AppCore>& app, const std::shared_ptr<WindowCore>& win) {
  auto* data = new ChannelData{app, win};
  g_signal_connect_data(
      win->view, "user-message-received", G_CALLBACK(on_user_message), data,
      [](gpointer p, GClosure*) { delete static_cast<ChannelData*>(p); }, GConnectFlags{});
}

}  // namespace tavren::shell
