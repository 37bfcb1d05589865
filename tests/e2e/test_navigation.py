"""Navigation of the main window: real clicks in a real page, what the window did, and what a
recording xdg-open on PATH was handed."""
# ctest-timeout: 400

import ctypes
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

ORIGIN = harness.HOSTED_ORIGIN

# Every document reports when it loads and then keeps reporting that it is alive, with an id of
# its own, so a test can tell "still the same page" from "a new page at the same address".
REPORTER = """<script>
const doc = Math.random().toString(36).slice(2);
function report(kind, extra) {
  fetch(%(report)s, {method: 'POST', body: JSON.stringify(Object.assign(
      {kind, doc, href: location.href, top: window === window.top}, extra || {}))});
}
// A beacon survives the page being unloaded by the navigation the click starts.
addEventListener('click', (e) => navigator.sendBeacon(%(report)s, JSON.stringify(
    {kind: 'click', doc, target: e.target.id})), true);
addEventListener('load', () => {
  const rects = {};
  for (const el of document.querySelectorAll('[id]')) {
    const r = el.getBoundingClientRect();
    rects[el.id] = [r.left + r.width / 2, r.top + r.height / 2];
  }
  report('loaded', {rects, redirect: window.__TAVREN_WORKOS_REDIRECT_URI__ || null});
  setInterval(() => report('alive'), 400);
});
</script>""" % {"report": json.dumps(ORIGIN + "/report")}

BLOCK = "position:absolute;display:block;width:280px;height:180px;margin:0;border:1px solid"


def page(body):
    return ("<!doctype html><html><head><meta charset=utf-8>" + REPORTER +
            "</head><body style='margin:0'>" + body + "</body></html>")


def other_origin_page(path):
    if path.startswith("/authorize"):
        # A sign-in start that sends the browser on to yet another page.
        return 302, {"Location": "/idp?from=authorize"}, b""
    return 200, {"Content-Type": "text/html; charset=utf-8"}, page("<p>other origin</p>").encode()


def click(display, x, y):
    """A real pointer click through the XTEST extension."""
    x11 = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                          ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                          ctypes.c_ulong]
    d = x11.XOpenDisplay(display.encode())
    if not d:
        raise RuntimeError("cannot open display " + display)
    try:
        xtst.XTestFakeMotionEvent(d, -1, int(x), int(y), 0)
        x11.XSync(d, 0)
        time.sleep(0.1)
        xtst.XTestFakeButtonEvent(d, 1, 1, 0)
        xtst.XTestFakeButtonEvent(d, 1, 0, 30)
        x11.XSync(d, 0)
    finally:
        x11.XCloseDisplay(d)


class NavigationTest(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.other = harness.OtherSite(other_origin_page)

    @classmethod
    def tearDownClass(cls):
        cls.other.close()
        super().tearDownClass()

    def setUp(self):
        self.other.paths.clear()
        self.opener_log = os.path.join(self.s.calls_dir, "xdg-open.jsonl")
        if os.path.exists(self.opener_log):
            os.remove(self.opener_log)
        self.s.fake_program("xdg-open")

    # -- helpers ----------------------------------------------------------------------------

    def start(self, body):
        """Serves body as the hosted start page, launches the shell, returns its first report."""
        srv = self.s.server
        srv.page("/", page(body))
        for path in ("/second", "/third", "/fourth"):
            srv.page(path, page("<p>%s</p>" % path))
        self.app = self.s.launch()
        self.win = self.s.wait_window(self.app)
        first = srv.wait_for(lambda r: r.get("kind") == "loaded" and r.get("top")
                             and r["href"] == ORIGIN + "/", timeout=60, what="the start page")
        # Let the first paint settle before clicking.
        time.sleep(0.5)
        return first

    def click_element(self, first, element_id):
        """Clicks the element; repeats the click only when the page never saw it."""
        x, y = first["rects"][element_id]
        srv = self.s.server
        for attempt in range(3):
            seen = len(srv.reports_of("click"))
            # Where the window is now: it may have been placed (centred) after it was mapped.
            win = self.s.windows(self.app.pid)[0]
            click(self.s.display, win.x + x, win.y + y)
            try:
                harness.wait_until(lambda: len(srv.reports_of("click")) > seen, 5,
                                   what="the page to see the click")
            except TimeoutError:
                continue
            self.assertEqual(srv.reports_of("click")[-1]["target"], element_id)
            return
        self.fail(f"the page never saw a click on #{element_id}")

    def loaded_top(self, href, timeout=20):
        return self.s.server.wait_for(
            lambda r: r.get("kind") == "loaded" and r.get("top") and r["href"] == href,
            timeout, "the main window on " + href)

    def assert_still_on(self, first):
        """The start document keeps reporting: it was never replaced, and no page of another
        address ever loaded in the main window."""
        srv = self.s.server

        def alive():
            with srv._lock:
                return sum(1 for r in srv.reports
                           if r.get("kind") == "alive" and r["doc"] == first["doc"])
        before = alive()
        harness.wait_until(lambda: alive() >= before + 3, 10, what="the start page to live on")
        tops = [r["href"] for r in list(srv.reports) if r.get("kind") == "loaded" and r.get("top")]
        self.assertEqual(tops, [ORIGIN + "/"])

    def opened(self, timeout=20):
        return self.s.wait_calls("xdg-open", 1, timeout)

    def assert_one_window(self):
        self.assertEqual(len(self.s.windows(self.app.pid)), 1)

    # -- tests ------------------------------------------------------------------------------

    def test_same_origin_link_loads_in_the_window(self):
        first = self.start(f"<a id=same href='/second?x=1#frag' style='{BLOCK};left:20px;top:20px'>same</a>")
        self.click_element(first, "same")
        self.loaded_top(ORIGIN + "/second?x=1#frag")
        self.assertEqual(self.s.calls("xdg-open"), [])

    def test_other_origin_link_goes_to_the_browser_and_the_window_stays(self):
        target = self.other.origin + "/away/p%20q?q=a%20b&r=%2F1#frag-ment"
        first = self.start(f"<a id=other href='{target}' style='{BLOCK};left:20px;top:20px'>other</a>")
        self.click_element(first, "other")
        self.assertEqual(self.opened(), [[target]])
        self.assert_still_on(first)
        self.assertEqual(len(self.s.calls("xdg-open")), 1)

    def test_redirect_to_another_origin_hands_the_browser_that_address(self):
        # The hosted sign-in route redirects to the other origin, which redirects again: the
        # browser must get the first address outside the hosted origin, so that the whole chain
        # (and whatever it sets) happens in the browser.
        authorize = self.other.origin + "/authorize?state=s%201&client=c#x"
        self.s.server.route("/login", lambda req: (302, {"Location": authorize}, b""))
        first = self.start(f"<a id=login href='/login?next=%2F' style='{BLOCK};left:20px;top:20px'>sign in</a>")
        self.click_element(first, "login")
        self.assertEqual(self.opened(), [[authorize]])
        self.assert_still_on(first)

    def test_new_window_requests_never_open_a_window(self):
        other_blank = self.other.origin + "/blank?z=1#f"
        other_open = self.other.origin + "/popup?p=1#h"
        first = self.start(
            f"<a id=blank_other href='{other_blank}' target=_blank "
            f"style='{BLOCK};left:20px;top:20px'>blank other</a>"
            f"<button id=open_other onclick='window.open({json.dumps(other_open)})' "
            f"style='{BLOCK};left:320px;top:20px'>open other</button>"
            f"<a id=blank_same href='/third?y=2#t' target=_blank "
            f"style='{BLOCK};left:20px;top:220px'>blank same</a>")
        # Refused targets go to the browser, the page stays.
        self.click_element(first, "blank_other")
        self.assertEqual(self.opened(), [[other_blank]])
        self.click_element(first, "open_other")
        self.assertEqual(self.s.wait_calls("xdg-open", 2), [[other_blank], [other_open]])
        self.assert_still_on(first)
        self.assert_one_window()
        # An allowed target loads in the main window itself.
        self.click_element(first, "blank_same")
        self.loaded_top(ORIGIN + "/third?y=2#t")
        self.assert_one_window()
        self.assertEqual(len(self.s.calls("xdg-open")), 2)

    def test_window_open_of_an_allowed_url_loads_in_the_main_window(self):
        first = self.start(
            f"<button id=open_same onclick=\"window.open('/fourth?w=1')\" "
            f"style='{BLOCK};left:20px;top:20px'>open same</button>")
        self.click_element(first, "open_same")
        self.loaded_top(ORIGIN + "/fourth?w=1")
        self.assert_one_window()
        self.assertEqual(self.s.calls("xdg-open"), [])

    def test_sub_frames_of_another_origin_stay_in_their_frame(self):
        # One frame starts on another origin, the other navigates itself there after loading.
        self.s.server.page("/frame", page(
            "<script>addEventListener('load', () => setTimeout(() => "
            f"location.href = {json.dumps(self.other.origin + '/moved?m=1')}, 300))</script>"))
        first = self.start(
            f"<iframe id=f1 src='{self.other.origin}/framed?f=1' style='{BLOCK};left:20px;top:20px'></iframe>"
            f"<iframe id=f2 src='/frame' style='{BLOCK};left:320px;top:20px'></iframe>")
        srv = self.s.server
        for href in (self.other.origin + "/framed?f=1", self.other.origin + "/moved?m=1"):
            srv.wait_for(lambda r, href=href: r.get("kind") == "loaded" and not r.get("top")
                         and r["href"] == href, 20, "a frame on " + href)
        self.assert_still_on(first)
        time.sleep(1)
        self.assertEqual(self.s.calls("xdg-open"), [])


if __name__ == "__main__":
    harness.main()
