"""Navigation of the main window: real clicks in a real page, what the window did, and what a
recording xdg-open on PATH was handed."""
# ctest-timeout: 400

import ctypes
import json
import os
import sys
import time
import urllib.parse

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
  const rects = {}, sizes = {};
  for (const el of document.querySelectorAll('[id]')) {
    const r = el.getBoundingClientRect();
    rects[el.id] = [r.left + r.width / 2, r.top + r.height / 2];
    sizes[el.id] = [r.width, r.height];
  }
  report('loaded', {rects, sizes, redirect: window.__TAVREN_WORKOS_REDIRECT_URI__ || null});
  setInterval(() => report('alive'), 400);
});
</script>""" % {"report": json.dumps(ORIGIN + "/report")}

BLOCK = "position:absolute;display:block;width:280px;height:180px;margin:0;border:1px solid"


def page(body):
    return ("<!doctype html><html><head><meta charset=utf-8>" + REPORTER +
            "</head><body style='margin:0'>" + body + "</body></html>")


# How a frame leaves by itself for `to`, a third origin: (head, body) of its page.
LEAVING = {
    "script": ("", "<script>addEventListener('load', () => setTimeout(() => "
                   "location.href = %(to)s, 300))</script>"),
    "form": ("", "<form id=f action=%(to_attr)s method=get>%(inputs)s</form>"
                 "<script>addEventListener('load', () => setTimeout(() => "
                 "document.getElementById('f').submit(), 300))</script>"),
    "meta": ("<meta http-equiv=refresh content='0.3;url=%(to_attr)s'>", ""),
    "link": ("", "<a id=go href=%(to_attr)s style='display:block;position:fixed;inset:0'>go</a>"),
    # Moves within its own origin to an address that redirects to the third one.
    "redirect": ("", "<script>addEventListener('load', () => setTimeout(() => "
                     "location.href = '/bounce?to=' + encodeURIComponent(%(to)s), 300))</script>"),
}


def third_origin(origin):
    """Another host name for the same server: a third origin."""
    return origin.replace("127.0.0.1", "localhost")


def leaving_page(kind, to):
    head, body = LEAVING[kind]
    # A GET form replaces the query of its action: the same fields travel as inputs.
    inputs = "".join("<input type=hidden name=%s value=%s>" % (k, v) for k, v in
                     urllib.parse.parse_qsl(urllib.parse.urlsplit(to).query))
    values = {"to": json.dumps(to), "to_attr": json.dumps(to).replace("'", "&#39;"),
              "inputs": inputs}
    return ("<!doctype html><html><head><meta charset=utf-8>" + head % values + REPORTER +
            "</head><body style='margin:0'>" + body % values + "</body></html>")


def other_origin_page(path):
    parts = urllib.parse.urlsplit(path)
    if parts.path.startswith("/leave/"):
        kind = parts.path[len("/leave/"):]
        to = third_origin(NavigationTest.other.origin) + "/landed?via=%s&from=other" % kind
        return 200, {"Content-Type": "text/html; charset=utf-8"}, leaving_page(kind, to).encode()
    if parts.path == "/opener-frame":
        hosted = ORIGIN + "/second?from=frame"
        away = third_origin(NavigationTest.other.origin) + "/popup?from=frame"
        return 200, {"Content-Type": "text/html; charset=utf-8"}, page(
            f"<button id=open_hosted onclick='window.open({json.dumps(hosted)})' "
            "style='position:fixed;left:0;top:0;width:100%;height:50%'>hosted</button>"
            f"<button id=open_away onclick='window.open({json.dumps(away)})' "
            "style='position:fixed;left:0;top:50%;width:100%;height:50%'>away</button>").encode()
    if parts.path == "/bounce":
        return 302, {"Location": urllib.parse.parse_qs(parts.query)["to"][0]}, b""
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

    def test_a_sub_frame_redirect_while_the_top_loads_opens_nothing(self):
        # The top frame moves to a slow hosted page; meanwhile the old document starts a frame on
        # a hosted address that redirects to another origin. That redirect is the frame's: it
        # loads there, and no browser opens, although the main frame is loading.
        away = self.other.origin + "/away?from=frame"
        srv = self.s.server

        def slow(req):
            time.sleep(3)
            return 200, {"Content-Type": "text/html; charset=utf-8"}, page("<p>slow</p>").encode()

        srv.route("/slow", slow)
        srv.route("/late-bounce", lambda req: (time.sleep(0.5), (302, {"Location": away}, b""))[1])
        first = self.start(
            f"<button id=go style='{BLOCK};left:20px;top:20px' onclick=\"location.href = '/slow';"
            "setTimeout(() => { const f = document.createElement('iframe');"
            "f.src = '/late-bounce'; document.body.appendChild(f); }, 300)\">go</button>")
        self.click_element(first, "go")
        self.loaded_top(ORIGIN + "/slow")
        self.assertTrue(any(r.path.startswith("/late-bounce") for r in srv.requests),
                        "the frame's load never started")
        time.sleep(1)
        self.assertEqual(self.s.calls("xdg-open"), [])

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

    def click_frame(self, first, frame_id, x=None, y=None):
        """Clicks inside a frame (at its centre, or at x, y of its own viewport)."""
        fx, fy = first["rects"][frame_id]
        srv = self.s.server
        for attempt in range(3):
            seen = len(srv.reports_of("click"))
            win = self.s.windows(self.app.pid)[0]
            if x is None:
                click(self.s.display, win.x + fx, win.y + fy)
            else:
                # The frame's viewport starts inside its 1px border: centre minus half the box.
                w, h = first["sizes"][frame_id]
                click(self.s.display, win.x + fx - w / 2 + 1 + x, win.y + fy - h / 2 + 1 + y)
            try:
                harness.wait_until(lambda: len(srv.reports_of("click")) > seen, 5,
                                   what="the frame to see the click")
                return
            except TimeoutError:
                continue
        self.fail(f"the frame #{frame_id} never saw a click")

    def frames_land(self, expected):
        srv = self.s.server
        for href in expected:
            srv.wait_for(lambda r, href=href: r.get("kind") == "loaded" and not r.get("top")
                         and r["href"] == href, 20, "a frame on " + href)

    def test_sub_frames_that_leave_by_themselves_stay_in_their_frames(self):
        # Frames of another origin and of the hosted one, each leaving for a third origin in its
        # own way; and the hosted parent retargeting a frame of another origin.
        third = third_origin(self.other.origin)
        srv = self.s.server
        for kind in LEAVING:
            srv.page("/leave/" + kind, leaving_page(kind, third + "/landed?via=%s&from=hosted" % kind))
        srv.route("/bounce", lambda req: (302, {"Location": req.query["to"][0]}, b""))
        frames, expected = [], []
        for i, (origin, source) in enumerate(((self.other.origin, "other"), (ORIGIN, "hosted"))):
            for j, kind in enumerate(LEAVING):
                frames.append(f"<iframe id={source}_{kind} src='{origin}/leave/{kind}' "
                              f"style='{BLOCK};width:180px;height:120px;left:{20 + j * 200}px;"
                              f"top:{20 + i * 150}px'></iframe>")
                expected.append(third + "/landed?via=%s&from=%s" % (kind, source))
        retarget = third + "/landed?via=src"
        frames.append(f"<iframe id=retarget src='{self.other.origin}/plain' "
                      f"style='{BLOCK};width:180px;height:120px;left:20px;top:320px'></iframe>"
                      "<script>addEventListener('load', () => setTimeout(() => "
                      f"document.getElementById('retarget').src = {json.dumps(retarget)}, 300))"
                      "</script>")
        expected.append(retarget)
        first = self.start("".join(frames))
        for source in ("other", "hosted"):
            self.click_frame(first, f"{source}_link")
        self.frames_land(expected)
        self.assert_still_on(first)
        time.sleep(1)
        self.assertEqual(self.s.calls("xdg-open"), [])

    def test_top_level_script_and_form_still_go_to_the_browser(self):
        # No click: the main document leaves by script, then by a form.
        away = self.other.origin + "/away?by=script#s"
        first = self.start(
            f"<form id=f action='{self.other.origin}/formed' method=get><input name=q value='a b'>"
            "</form><script>addEventListener('load', () => {"
            f"setTimeout(() => location.href = {json.dumps(away)}, 300);"
            "setTimeout(() => document.getElementById('f').submit(), 1500); })</script>")
        self.assertEqual(self.s.wait_calls("xdg-open", 2),
                         [[away], [self.other.origin + "/formed?q=a+b"]])
        self.assert_still_on(first)

    def test_a_frame_of_another_origin_never_moves_the_main_window(self):
        # After a click in the frame, window.open of a hosted address loads nothing anywhere, and
        # window.open of a web link on another origin goes to the browser.
        hosted = ORIGIN + "/second?from=frame"
        away = third_origin(self.other.origin) + "/popup?from=frame"
        first = self.start(
            f"<iframe id=framed src='{self.other.origin}/opener-frame' "
            f"style='{BLOCK};left:20px;top:20px'></iframe>")
        frame = self.s.server.wait_for(lambda r: r.get("kind") == "loaded" and not r.get("top"),
                                       20, "the frame")
        for button in ("open_hosted", "open_away"):
            self.click_frame(first, "framed", *frame["rects"][button])
        self.assertEqual(self.opened(), [[away]])
        self.assert_still_on(first)
        self.assert_one_window()
        self.assertEqual(len(self.s.calls("xdg-open")), 1)


if __name__ == "__main__":
    harness.main()
