// The UI side of the command channel: calls arrive from the web-process extension as user
// messages carrying the command, its argument JSON and the calling document's URL, read natively
// by the extension. Each is checked against the access rules, then handled by a built-in command
// or the dispatcher, and answered exactly once.
#include <cstring>

#include "shell/gobject.h"
#include "shell/internal.h"

namespace tavren::shell {

namespace {

constexpr const char* kInvoke = "tavren:invoke";
constexpr const char* kReply = "tavren:reply";

struct ChannelData {
  std::weak_ptr<AppCore> app;
  std::weak_ptr<WindowCore> window;
};

Reply reply_for(WebKitUserMessage* message) {
  std::shared_ptr<WebKitUserMessage> held(ref(message).release(), GObjectUnref());
  return Reply::to([held](bool ok, std::string json) {
    run_on_ui([held, ok, json = std::move(json)] {
      webkit_user_message_send_reply(
          held.get(), webkit_user_message_new(kReply, g_variant_new("(bs)", ok, json.c_str())));
    });
  });
}

bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!(g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

// The shell's own commands; true when `call` named one of them.
bool builtin(AppCore& app, WindowCore& win, Window& window, CommandCall& call) {
  if (call.command == "event_listen") {
    auto event = arg<std::string>(call, "event");
    if (!event) return call.reply.reject(event.error()), true;
    auto target = arg<std::string>(call, "target");
    if (!target) return call.reply.reject(target.error()), true;
    auto handler = arg<uint64_t>(call, "handler");
    if (!handler) return call.reply.reject(handler.error()), true;
    if (!valid_event_name(*event)) return call.reply.reject("invalid event name"), true;
    uint64_t id = app.next_id++;
    win.subscriptions.push_back({id, *event, *target, *handler});
    call.reply.resolve(id);
    return true;
  }
  if (call.command == "event_unlisten") {
    auto event = arg<std::string>(call, "event");
    if (!event) return call.reply.reject(event.error()), true;
    auto id = arg<uint64_t>(call, "eventId");
    if (!id) return call.reply.reject(id.error()), true;
    std::erase_if(win.subscriptions,
                  [&](const Subscription& s) { return s.id == *id && s.event == *event; });
    call.reply.resolve(nullptr);
    return true;
  }
  if (call.command == "window_toggle_maximize" || call.command == "window_start_dragging") {
    Result<void> done = call.command == "window_toggle_maximize" ? window.toggle_maximize()
                                                                 : window.start_dragging();
    if (done)
      call.reply.resolve(nullptr);
    else
      call.reply.reject(done.error());
    return true;
  }
  return false;
}

void handle_call(AppCore& app, const std::shared_ptr<WindowCore>& win, CommandCall call) {
  // Step 1: the access rules judge the window label and the calling document's own URL.
  if (!app.config.access.admits(call.command, call.window_label, call.page_url)) {
    call.reply.reject("Command " + call.command + " not allowed by ACL");
    return;
  }
  Window window(win);
  if (builtin(app, *win, window, call)) return;
  Application application(std::shared_ptr<AppCore>(win->app));
  if (app.dispatcher && app.dispatcher(application, window, call)) return;
  if (!call.reply.settled()) call.reply.reject("Command " + call.command + " not found");
}

gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* channel = static_cast<ChannelData*>(data);
  if (std::strcmp(webkit_user_message_get_name(message), kInvoke) != 0) return FALSE;
  Reply reply = reply_for(message);
  auto app = channel->app.lock();
  auto win = channel->window.lock();
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!app || !win || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sssb)"))) {
    reply.reject("invalid call");
    return TRUE;
  }
  const char *command = nullptr, *args = nullptr, *uri = nullptr;
  gboolean main_frame = FALSE;
  g_variant_get(params, "(&s&s&sb)", &command, &args, &uri, &main_frame);
  CommandCall call;
  call.command = command;
  call.args = Json::parse(args, nullptr, false);
  if (call.args.is_discarded()) call.args = nullptr;
  call.window_label = win->label;
  call.page_url = uri;
  call.main_frame = main_frame;
  call.reply = std::move(reply);
  handle_call(*app, win, std::move(call));
  return TRUE;
}

}  // namespace

void clear_subscriptions(WindowCore& win) { win.subscriptions.clear(); }

void attach_channel(const std::shared_ptr<AppCore>& app, const std::shared_ptr<WindowCore>& win) {
  auto* data = new ChannelData{app, win};
  g_signal_connect_data(
      win->view, "user-message-received", G_CALLBACK(on_user_message), data,
      [](gpointer p, GClosure*) { delete static_cast<ChannelData*>(p); }, GConnectFlags{});
}

}  // namespace tavren::shell
