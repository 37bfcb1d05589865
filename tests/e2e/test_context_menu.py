"""The context menu of the main window and spell checking in its fields: real right clicks and
real typing through XTEST, and the menus GTK actually shows, as the menu probe (a GTK module the
shell loads through GTK_MODULES) writes them down."""
# ctest-timeout: 600

import ctypes
import json
import os
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

ORIGIN = harness.HOSTED_ORIGIN
OTHER = "http://localhost:47399/docs/page?x=1#part"

# Reports every element's centre once loaded, and the text field's value whenever it changes.
PAGE = """<!doctype html><html><head><meta charset=utf-8><script>
function report(kind, extra) {
  fetch(%(report)s, {method: 'POST', body: JSON.stringify(Object.assign({kind}, extra || {}))});
}
addEventListener('load', () => {
  document.getElementById('component').attachShadow({mode: 'open'}).innerHTML =
    "<input style='width:280px;height:30px'>";
  const rects = {};
  for (const el of document.querySelectorAll('[id]')) {
    const r = el.getBoundingClientRect();
    rects[el.id] = [r.left + r.width / 2, r.top + r.height / 2];
  }
  const field = document.getElementById('field');
  field.addEventListener('input', () => report('field', {value: field.value}));
  document.getElementById('own').addEventListener('contextmenu', (e) => {
    e.preventDefault();
    report('own-menu');
  });
  report('loaded', {rects});
});
</script></head><body style='margin:0;font:24px sans-serif'>
<p id=text style='position:absolute;left:20px;top:20px;margin:0'>Plain words to copy</p>
<a id=web href=%(other)s style='position:absolute;left:20px;top:80px'>a web link</a>
<a id=scheme href='tavren-agent://open/threads/42'
   style='position:absolute;left:20px;top:130px'>a desktop link</a>
<img id=image src='/pixel.png' width=80 height=80 style='position:absolute;left:20px;top:180px'>
<div id=own style='position:absolute;left:20px;top:300px;width:200px;height:40px'>own menu</div>
<textarea id=field spellcheck=true
          style='position:absolute;left:300px;top:20px;width:500px;height:200px;font:24px sans-serif'>
</textarea>
<div id=component style='position:absolute;left:300px;top:260px;width:300px;height:40px'></div>
</body></html>""" % {"report": json.dumps(ORIGIN + "/report"), "other": json.dumps(OTHER)}


def png(width, height):
    """A small opaque red PNG."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    rows = b"".join(b"\0" + b"\xff\0\0" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class XInput:
    """Real pointer and keyboard input through the XTEST extension."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                ctypes.c_ulong]
        self.d = self.x11.XOpenDisplay(display.encode())
        if not self.d:
            raise RuntimeError("cannot open display " + display)

    def click(self, x, y, button=1):
        self.xtst.XTestFakeMotionEvent(self.d, -1, int(x), int(y), 0)
        self.x11.XSync(self.d, 0)
        time.sleep(0.1)
        self.xtst.XTestFakeButtonEvent(self.d, button, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.d, button, 0, 30)
        self.x11.XSync(self.d, 0)

    def key(self, name):
        """Presses and releases one key, by its keysym name ("Down", "Return", "a")."""
        code = self.x11.XKeysymToKeycode(self.d, self.x11.XStringToKeysym(name.encode()))
        if not code:
            raise RuntimeError(f"no key for {name!r}")
        self.xtst.XTestFakeKeyEvent(self.d, code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.d, code, 0, 20)
        self.x11.XSync(self.d, 0)
        time.sleep(0.05)

    def combo(self, modifier, name):
        mod = self.x11.XKeysymToKeycode(self.d, self.x11.XStringToKeysym(modifier.encode()))
        self.xtst.XTestFakeKeyEvent(self.d, mod, 1, 0)
        self.key(name)
        self.xtst.XTestFakeKeyEvent(self.d, mod, 0, 0)
        self.x11.XSync(self.d, 0)

    def type(self, text):
        for ch in text:
            self.key("space" if ch == " " else ch)

    def close(self):
        self.x11.XCloseDisplay(self.d)


def shown(label):
    """A label as the user reads it: GTK's mnemonic marks dropped."""
    return label.replace("_", "")


class MenuCase(harness.TestCase):
    """Launches the shell with the menu probe on the test page; opens menus with real input."""

    def setUp(self):
        self.s.fake_program("xdg-open")
        self.menu_log = os.path.join(self.s.root, "menus-%s.jsonl" % self._testMethodName)
        self.input = XInput(self.s.display)

    def tearDown(self):
        self.input.close()
        super().tearDown()

    # -- helpers ----------------------------------------------------------------------------

    def start(self, env=None):
        srv = self.s.server
        srv.page("/", PAGE)
        srv.page("/pixel.png", png(8, 8), content_type="image/png")
        self.app = self.s.launch(env={"GTK_MODULES": harness.executable("e2e_menu_probe.so"),
                                      "TAVREN_MENU_LOG": self.menu_log, **(env or {})})
        self.s.wait_window(self.app)
        self.rects = srv.wait_report("loaded", timeout=60)["rects"]
        time.sleep(0.5)  # the first paint

    def point(self, element_id):
        x, y = self.rects[element_id]
        win = self.s.windows(self.app.pid)[0]
        return win.x + x, win.y + y

    def menus(self):
        try:
            with open(self.menu_log) as f:
                return [[shown(label) for label in json.loads(line)] for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def open_menu(self, element_id):
        """Right-clicks the element and returns the menu GTK shows (it stays open)."""
        return self.open_menu_at(*self.point(element_id))

    def open_menu_at(self, x, y):
        before = len(self.menus())
        self.input.click(x, y, button=3)
        harness.wait_until(lambda: len(self.menus()) > before, 10, what="a context menu")
        return self.menus()[before]

    def close_menu(self):
        self.input.key("Escape")
        time.sleep(0.2)

    def spelling_menu(self, word):
        """Types `word` into the emptied field and returns the menu opened on it."""
        self.input.click(*self.point("field"))
        self.input.combo("Control_L", "a")
        self.input.key("BackSpace")
        self.input.type(word + " ")
        self.s.server.wait_for(lambda r: r.get("kind") == "field" and r["value"] == word + " ",
                               10, what=f"the field to read {word!r}")
        # The word starts the field's first line.
        x, y = self.point("field")
        return self.open_menu_at(x - 250 + 14, y - 100 + 16)


class ContextMenuTest(MenuCase):
    def test_menus_on_links_and_images(self):
        self.start()
        # An element whose own handler prevents the default shows no menu of ours: the next
        # menu recorded is the link's.
        self.input.click(*self.point("own"), button=3)
        self.s.server.wait_report("own-menu")
        self.assertEqual(self.open_menu("web"), ["Open Link in Browser", "Copy Link Address"])
        self.close_menu()
        # The link scheme never goes to the browser: only its address can be copied.
        self.assertEqual(self.open_menu("scheme"), ["Copy Link Address"])
        self.close_menu()
        self.assertEqual(self.open_menu("image"), ["Copy Image"])
        self.close_menu()
        self.assertEqual(len(self.menus()), 3, "the element with its own menu showed none of ours")

    def test_text_selected_offers_copy_and_background_nothing(self):
        self.start()
        before = len(self.menus())
        self.input.click(*self.point("text"), button=3)  # nothing selected: a browser's menu
        time.sleep(1.5)
        self.assertEqual(len(self.menus()), before, "a menu of browser items only is not shown")
        # Select the paragraph with a double click on a word plus a triple click.
        x, y = self.point("text")
        for _ in range(3):
            self.input.click(x, y)
        self.assertEqual(self.open_menu("text"), ["Copy"])
        self.close_menu()

    def test_open_link_in_browser_hands_the_link_to_the_opener(self):
        self.start()
        self.assertEqual(self.open_menu("web")[0], "Open Link in Browser")
        self.input.key("Down")
        self.input.key("Return")
        self.assertEqual(self.s.wait_calls("xdg-open"), [[OTHER]])
        # The window stayed where it was.
        time.sleep(0.5)
        self.assertEqual(len(self.s.server.reports_of("loaded")), 1)

    def test_misspelled_word_offers_suggestions_and_one_replaces_it(self):
        self.start(env={"LANG": "en_US.UTF-8", "LANGUAGE": None, "LC_ALL": None,
                        "LC_MESSAGES": None})
        menu = self.spelling_menu("speling")
        self.assertIn("spelling", menu)
        guesses = menu[:menu.index("-")]
        self.assertTrue(guesses, menu)
        rest = menu[menu.index("-") + 1:]
        self.assertEqual(rest[:2], ["Ignore Spelling", "Learn Spelling"], menu)
        for browser in ("Back", "Forward", "Reload", "Stop", "Open Link"):
            self.assertNotIn(browser, menu)
        self.input.key("Down")
        self.input.key("Return")
        self.s.server.wait_for(lambda r: r.get("kind") == "field" and r["value"] ==
                               guesses[0] + " ", 10, what=f"{guesses[0]!r} in the field")


class SpellingStartTest(MenuCase):
    def dictionary_loaded(self):
        with open(f"/proc/{self.app.pid}/maps") as f:
            return "libhunspell" in f.read()

    def test_dictionaries_load_at_the_first_input_in_a_field_not_before(self):
        self.start(env={"LANG": "en_US.UTF-8", "LANGUAGE": None, "LC_ALL": None,
                        "LC_MESSAGES": None})
        time.sleep(1.5)
        self.assertFalse(self.dictionary_loaded(), "loaded at start-up")
        # Clicks and keys outside any field do not need them.
        self.input.click(*self.point("text"))
        self.input.key("Right")
        time.sleep(1.5)
        self.assertFalse(self.dictionary_loaded(), "loaded for input outside a field")
        # A field in a web component's shadow tree (the textarea's case is the spelling tests').
        self.input.click(*self.point("component"))
        harness.wait_until(self.dictionary_loaded, 10, what="the dictionary to load")


class SpellingLocaleTest(MenuCase):
    """The dictionaries follow the locale. A misspelled word's menu is its spelling section (the
    guesses, Ignore and Learn) above the editing items a correctly spelled word gets; comparing
    the two needs no label, whatever language the labels are in."""

    def check(self, lang, correct, misspelled, guess):
        self.start(env={"LANG": lang, "LANGUAGE": None, "LC_ALL": None, "LC_MESSAGES": None})
        editing = self.spelling_menu(correct)
        self.close_menu()
        spelling = self.spelling_menu(misspelled)
        self.close_menu()
        self.assertIn(guess, spelling)
        self.assertGreater(len(spelling), len(editing) + 2, (spelling, editing))
        self.assertEqual(spelling[-len(editing):], editing, "the same editing items follow")

    def test_german(self):
        self.check("de_DE.UTF-8", "und", "gehn", "gehen")

    def test_english(self):
        self.check("en_US.UTF-8", "house", "und", "and")

    def test_locale_without_dictionary_starts_and_checks_english(self):
        self.check("fi_FI.UTF-8", "house", "und", "and")


if __name__ == "__main__":
    harness.main()
