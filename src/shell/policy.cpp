// The navigation policy of a window: which navigations its webview may make. WebKitGTK asks about
// every frame's navigations without saying whose they are; the frame notes (frames.cpp) tell, and
// only a top-level navigation reaches the window's navigation hook. New windows are never opened.
#include <utility>

#include "shell/gobject.h"
#include "shell/internal.h"
#include "shell/protocol.h"

namespace tavren::shell {

namespace {

// The web-process extension learns which frame navigates from the navigation event, which this
// WebKitGTK ships switched off.
void enable_navigation_events(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "NavigationAPI") == 0)
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
  }
  webkit_feature_list_unref(features);
}

bool allowed(WindowCore& core, const char* uri) TAVREN_REQUIRES(ui_thread) {
  if (!core.on_navigation) return true;
  auto parsed = url::Url::parse(uri ? uri : "");
  if (!parsed) return false;
  // A hook that throws cannot have allowed anything.
  try {
    return core.on_navigation(*parsed);
  } catch (...) {
    return false;
  }
}

// Schemes the webview itself loads; any other one (mailto:, a link scheme) can never be shown in a
// frame, so its navigation is decided at once and never loaded.
bool webview_scheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "about" || scheme == "data" ||
         scheme == "blob" || scheme == "file";
}

std::string without_fragment(const std::string& uri) { return uri.substr(0, uri.find('#')); }

void decide_top_level(WindowCore& core, WebKitPolicyDecision* decision, const std::string& uri)
    TAVREN_REQUIRES(ui_thread) {
  if (allowed(core, uri.c_str())) {
    core.approved = without_fragment(uri);
    before_top_level_load(core);
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
}

// WebKit moves the view's address to a main-frame redirect's target before it asks about it; a
// frame's redirect leaves the address alone.
bool main_frame_redirect(WebKitWebView* view, const WindowCore& core, const std::string& uri)
    TAVREN_REQUIRES(ui_thread) {
  return core.main_provisional && g_strcmp0(webkit_web_view_get_uri(view), uri.c_str()) == 0;
}

struct FrameQuestion {
  std::weak_ptr<WindowCore> window;
  GObjectPtr<WebKitPolicyDecision> decision;
  std::string uri;
  bool user_gesture = false;
  bool answered = false;
};
using Question = std::shared_ptr<FrameQuestion>;

void answer(const Question& q, bool sub_frame) TAVREN_REQUIRES(ui_thread) {
  if (std::exchange(q->answered, true)) return;
  auto window = q->window.lock();
  if (!window || !window->view)
    webkit_policy_decision_ignore(q->decision.get());
  else if (sub_frame)
    webkit_policy_decision_use(q->decision.get());
  else if (q->user_gesture)
    decide_top_level(*window, q->decision.get(), q->uri);
  else
    // Nobody claims it: a frame moved by a document of another origin, or a frame of another
    // origin moving the top one. Without the user's gesture it must open nothing, so it fails.
    webkit_policy_decision_ignore(q->decision.get());
}

void on_frame_answer(GObject* source, GAsyncResult* result, gpointer data)
    TAVREN_REQUIRES(ui_thread) {
  std::unique_ptr<Question> q(static_cast<Question*>(data));
  auto reply =
      adopt(webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr));
  answer(*q, reply &&
                 protocol::read_frame_load_answer(webkit_user_message_get_parameters(reply.get())));
}

// A web process that waits for this decision synchronously cannot answer the question; after a
// short while the navigation counts as nobody's.
gboolean on_frame_timeout(gpointer data) TAVREN_REQUIRES(ui_thread) {
  answer(*static_cast<Question*>(data), false);
  return G_SOURCE_REMOVE;
}

void ask_frame_elements(WebKitWebView* view, WindowCore& core, WebKitPolicyDecision* decision,
                        const std::string& uri, bool user_gesture) TAVREN_REQUIRES(ui_thread) {
  auto question = std::make_shared<FrameQuestion>(core.self, ref(decision), uri, user_gesture);
  g_timeout_add_full(G_PRIORITY_DEFAULT, 500, on_frame_timeout, new Question(question),
                     [](gpointer p) { delete static_cast<Question*>(p); });
  webkit_web_view_send_message_to_page(
      view,
      webkit_user_message_new(protocol::kFrameLoad,
                              protocol::make_frame_load_question(uri.c_str())),
      nullptr, on_frame_answer, new Question(question));
}

// A new window is never opened. Its target loads in this one when the hook allows it, unless the
// request came from a document of another origin: that one may send a web link to the browser
// (the hook does) but never moves the main window.
void new_window(WebKitWebView* view, WindowCore& core, const std::string& uri)
    TAVREN_REQUIRES(ui_thread) {
  auto parsed = url::Url::parse(uri);
  if (!parsed) return;
  bool load = allowed(core, uri.c_str()) && webview_scheme(parsed->scheme());
  if (load && !core.foreign_input) {
    note_own_load(core, uri);
    webkit_web_view_load_uri(view, uri.c_str());
  }
}

// WebKitGTK asks about sub-frame navigations too, without saying which frame navigates. The web
// process announces each frame's navigations before the question (frames.cpp): a sub-frame's
// proceeds in its frame and never reaches the hook; the main frame's is the hook's to decide.
// A navigation nobody announced is a parent setting a frame element's source (the web process is
// asked), or else it counts as top-level only with the user's gesture. A redirect is the main
// frame's only when the view already names its address; any other is a frame's, and a frame of
// the old document may redirect while the main frame loads. Whatever slips through is caught when
// the main frame's response arrives, before anything is committed.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) TAVREN_REQUIRES(ui_thread) {
  auto* core = static_cast<WindowCore*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto parsed = url::Url::parse(uri);
    if (!parsed || (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                    retry_from_error_page(*core, action))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      new_window(view, *core, uri);
      return TRUE;
    }
    bool gesture = webkit_navigation_action_is_user_gesture(action);
    Navigator who =
        webkit_navigation_action_is_redirect(action)
            ? (main_frame_redirect(view, *core, uri) ? Navigator::Top : Navigator::SubFrame)
            : take_navigator(*core, uri);
    if (!webview_scheme(parsed->scheme())) {
      // Never loaded anywhere; only a top-level one is the hook's to see.
      if (who != Navigator::SubFrame) (void)allowed(*core, uri.c_str());
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (who == Navigator::SubFrame) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    if (who == Navigator::Top) {
      decide_top_level(*core, decision, uri);
      return TRUE;
    }
    ask_frame_elements(view, *core, decision, uri, gesture);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    std::string uri =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (without_fragment(uri) != core->approved && !allowed(*core, uri.c_str())) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// window.open()
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data)
    TAVREN_REQUIRES(ui_thread) {
  new_window(view, *static_cast<WindowCore*>(data),
             webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return nullptr;
}

}  // namespace

void attach_navigation_policy(WindowCore& win) {
  enable_navigation_events(webkit_web_view_get_settings(win.view));
  g_signal_connect(win.view, "decide-policy", G_CALLBACK(on_decide_policy), &win);
  g_signal_connect(win.view, "create", G_CALLBACK(on_create), &win);
}

}  // namespace tavren::shell
