// The webview's context menu, made an application's: editing, spelling and copying stay; what
// belongs to a browser (history, reload, new windows, downloads) goes.
#include "shell/internal.h"

namespace tavren::shell {

bool keeps_menu_action(WebKitContextMenuAction action) {
  switch (action) {
    // Editing and spelling in the page's fields.
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU:
    case WEBKIT_CONTEXT_MENU_ACTION_BOLD:
    case WEBKIT_CONTEXT_MENU_ACTION_ITALIC:
    case WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE:
    case WEBKIT_CONTEXT_MENU_ACTION_OUTLINE:
    // Copying what is under the pointer.
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
    // Playing the page's media where it stands.
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY:
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PAUSE:
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE:
    case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS:
    case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP:
    case WEBKIT_CONTEXT_MENU_ACTION_ENTER_VIDEO_FULLSCREEN:
      return true;
    default:
      // Navigation, reload, new windows, downloads, resource addresses, the inspector, and
      // anything a later WebKit adds until it has been looked at.
      return false;
  }
}

std::vector<bool> kept_menu_entries(std::span<const MenuEntry> entries) {
  std::vector<bool> keep(entries.size(), false);
  // A separator stays only between two kept groups: never first, last or doubled.
  std::optional<size_t> pending_separator;
  bool any = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].separator) {
      if (any && !pending_separator) pending_separator = i;
      continue;
    }
    if (!keeps_menu_action(entries[i].action)) continue;
    if (pending_separator) keep[*pending_separator] = true;
    pending_separator.reset();
    keep[i] = true;
    any = true;
  }
  return keep;
}

namespace {

constexpr const char* kOpenInBrowser = "Open Link in Browser";

struct LinkToOpen {
  std::function<void(const url::Url&)> open;
  url::Url link;
};

void on_open_link(GSimpleAction*, GVariant*, gpointer data) {
  auto* job = static_cast<LinkToOpen*>(data);
  try {
    job->open(job->link);
  } catch (...) {
    // A browser that cannot be started leaves the window as it is.
  }
}

// Puts "Open Link in Browser" first, for a web link and only when the window has an opener.
void offer_open_in_browser(WindowCore& core, WebKitContextMenu* menu, WebKitHitTestResult* hit) {
  if (!core.on_open_in_browser || !webkit_hit_test_result_context_is_link(hit)) return;
  const char* uri = webkit_hit_test_result_get_link_uri(hit);
  auto link = url::Url::parse(uri ? uri : "");
  if (!link || (link->scheme() != "http" && link->scheme() != "https")) return;
  auto action = adopt(g_simple_action_new("open-link-in-browser", nullptr));
  g_signal_connect_data(
      action.get(), "activate", G_CALLBACK(on_open_link),
      new LinkToOpen{core.on_open_in_browser, std::move(*link)},
      [](gpointer p, GClosure*) { delete static_cast<LinkToOpen*>(p); }, GConnectFlags(0));
  webkit_context_menu_prepend(menu, webkit_context_menu_item_new_from_gaction(
                                        G_ACTION(action.get()), kOpenInBrowser, nullptr));
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult* hit, gpointer data) {
  auto* core = static_cast<WindowCore*>(data);
  std::vector<WebKitContextMenuItem*> items;
  std::vector<MenuEntry> entries;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    items.push_back(item);
    entries.push_back({webkit_context_menu_item_get_stock_action(item),
                       webkit_context_menu_item_is_separator(item) != FALSE});
  }
  std::vector<bool> keep = kept_menu_entries(entries);
  for (size_t i = 0, position = 0; i < items.size(); ++i) {
    if (!keep[i]) {
      webkit_context_menu_remove(menu, items[i]);
    } else {
      // WebKit says "Location"; people say address.
      if (entries[i].action == WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD) {
        webkit_context_menu_insert(menu,
                                   webkit_context_menu_item_new_from_stock_action_with_label(
                                       entries[i].action, "Copy Link Address"),
                                   static_cast<gint>(position));
        webkit_context_menu_remove(menu, items[i]);
      }
      ++position;
    }
  }
  offer_open_in_browser(*core, menu, hit);
  // Nothing left (a right click on the page's background): no menu at all.
  return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace

void attach_context_menu(WindowCore& win) {
  g_signal_connect(win.view, "context-menu", G_CALLBACK(on_context_menu), &win);
}

}  // namespace tavren::shell
