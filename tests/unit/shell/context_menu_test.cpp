// Which of WebKit's context-menu items an application keeps.
#include <gtest/gtest.h>

#include "shell/internal.h"

namespace tavren::shell {
namespace {

// Each row pairs a WebKit action with whether keeps_menu_action lets it through. The kept ones
// edit, spell-check or copy the page's own content. The dropped ones navigate, open something in
// another window, download, expose a resource's address or open the inspector.
TEST(ContextMenu, KeepsEditingSpellingAndCopyingDropsTheBrowser) {
  const std::pair<WebKitContextMenuAction, bool> cases[] = {
      {WEBKIT_CONTEXT_MENU_ACTION_CUT, true},
      {WEBKIT_CONTEXT_MENU_ACTION_COPY, true},
      {WEBKIT_CONTEXT_MENU_ACTION_PASTE, true},
      {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, true},
      {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, true},
      {WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND, true},
      {WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, true},
      {WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, true},
      {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, true},
      {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD, true},
      {WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, true},
      {WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY, true},  // acts on the page's own media
      {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, false},
      {WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, false},
      {WEBKIT_CONTEXT_MENU_ACTION_STOP, false},
      {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, false},
      // "Open Link" would move the window itself; "Open Link in Browser" replaces it.
      {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, false},
      {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, false},
      {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, false},
      {WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW, false},
      {WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW, false},
      {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, false},
      {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK, false},
      {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK, false},
      {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK, false},
      // A resource's address is the browser's business; the image itself can still be copied.
      {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD, false},
      {WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD, false},
      {WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, false},
      {WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION, false},  // a separator is decided by its neighbours
      {WEBKIT_CONTEXT_MENU_ACTION_CUSTOM, false},     // nobody here adds any; a stranger's goes
  };
  // SCOPED_TRACE labels any failure with the action's numeric enum value, because the expectation
  // itself shows only true or false.
  for (const auto& [action, kept] : cases) {
    SCOPED_TRACE(static_cast<int>(action));
    EXPECT_EQ(keeps_menu_action(action), kept);
  }
}

// A separator entry: the no-action action with the second member set to true. This is the form
// these tests use to tell separators from items.
constexpr MenuEntry kSep{WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION, true};
// Builds an ordinary, non-separator entry, so each case can be written from plain actions.
constexpr MenuEntry item(WebKitContextMenuAction action) { return {action, false}; }

// kept_menu_entries returns one flag per input entry, in the same order, so each `kept` vector has
// the menu's length. The cases expect a separator to survive only with a kept item somewhere
// before it and another after it, and never next to another surviving separator.
TEST(ContextMenu, SeparatorsOnlyBetweenKeptGroups) {
  const auto back = item(WEBKIT_CONTEXT_MENU_ACTION_GO_BACK);
  const auto reload = item(WEBKIT_CONTEXT_MENU_ACTION_RELOAD);
  const auto copy = item(WEBKIT_CONTEXT_MENU_ACTION_COPY);
  const auto guess = item(WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS);
  const auto download = item(WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK);
  struct Case {
    std::vector<MenuEntry> menu;
    std::vector<bool> kept;
    const char* why;
  };
  // A worked case: in guess, sep, download, sep, copy the download is dropped. The first separator
  // still lies between kept items and stays; the second would then follow it directly and goes.
  // That gives true, true, false, false, true.
  const Case cases[] = {
      {{back, reload}, {false, false}, "the page's background: nothing left, no menu"},
      {{back, kSep, copy}, {false, false, true}, "no separator before the first kept item"},
      {{copy, kSep, reload}, {true, false, false}, "nor after the last"},
      {{guess, kSep, download, kSep, copy},
       {true, true, false, false, true},
       "a dropped group between two kept ones leaves one separator"},
      {{guess, kSep, kSep, copy}, {true, true, false, true}, "never two in a row"},
      {{}, {}, "an empty menu"},
  };
  // SCOPED_TRACE tags any failure with the case's reason, since the vectors alone do not say which
  // rule broke.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(kept_menu_entries(c.menu), c.kept);
  }
}

}  // namespace
}  // namespace tavren::shell
