"""Desktop links and second launches with the real shell: a link at start-up, later launches of the
real executable forwarded over the private session bus (watched with dbus-monitor), gdbus as the
second instance, and the routing of a forwarded link into the page."""
# ctest-timeout: 600

import ctypes
import json
import os
import re
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

ORIGIN = harness.HOSTED_ORIGIN
BUS_NAME = "com.usetavren.agent.SingleInstance"
OBJECT_PATH = "/com/usetavren/agent/SingleInstance"
LINK = "tavren-agent://open/threads/42?tab=files#m7"
FRAGMENT = "path=%2Fthreads%2F42%3Ftab%3Dfiles%23m7"
TARGET = harness.HOSTED_URL + "?desktop-open#" + FRAGMENT

# Every document reports its load (with a per-document id, so a reload is a new id) and every call
# of its in-page navigation function. NAVIGATE is the function's body, or None for no function.
PAGE = """<!doctype html><html><head><meta charset=utf-8><script>
const doc = Math.random().toString(36).slice(2);
function report(kind, value) {
  fetch(%(report)s, {method: 'POST', body: JSON.stringify({kind, doc, href: location.href, value})});
}
%(navigate)s
addEventListener('load', () => report('load', null));
</script></head><body>%(body)s</body></html>"""


def page(navigate=None, body=""):
    fn = ""
    if navigate is not None:
        fn = "window.__TAVREN_NAVIGATE__ = (arg) => { report('navigate', arg); %s };" % navigate
    return PAGE % {"report": json.dumps(ORIGIN + "/report"), "navigate": fn, "body": body}


class BusWatch:
    """dbus-monitor on the session bus, collecting ExecuteCallback calls with their arguments."""

    def __init__(self, session):
        self.proc = subprocess.Popen(
            ["dbus-monitor", "--session",
             "type='method_call',interface='org.SingleInstance.DBus'"],
            env=session.env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        # The monitor prints its own NameAcquired first: from then on it sees every call.
        harness.wait_until(lambda: self.lines, 10, what="dbus-monitor")

    def _read(self):
        for raw in self.proc.stdout:
            with self.cv:
                self.lines.append(raw.decode("utf-8", errors="strict").rstrip("\n"))
                self.cv.notify_all()

    def calls(self):
        """[(argv, cwd)] for every ExecuteCallback seen so far."""
        with self.cv:
            text = "\n".join(self.lines) + "\n"
        out = []
        for block in re.split(r"^(?=method call)", text, flags=re.M):
            if "member=ExecuteCallback" not in block or not block.startswith("method call"):
                continue
            m = re.search(r"^\s+array \[\n(.*?)^\s+\]\n\s+string \"(.*)\"$", block, re.M | re.S)
            if not m:
                continue
            argv = re.findall(r'^\s+string "(.*)"$', m.group(1), re.M)
            out.append((argv, m.group(2)))
        return out

    def wait_calls(self, n, timeout=10):
        return harness.wait_until(lambda: len(self.calls()) >= n and self.calls(), timeout,
                                  what=f"{n} ExecuteCallback call(s)")

    def close(self):
        self.proc.terminate()
        self.proc.wait(5)


class X:
    """The X input focus, read and moved with Xlib."""

    def __init__(self, display):
        self.lib = ctypes.CDLL("libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.dpy = ctypes.c_void_p(self.lib.XOpenDisplay(display.encode()))

    def focus(self):
        win, revert = ctypes.c_ulong(), ctypes.c_int()
        self.lib.XGetInputFocus(self.dpy, ctypes.byref(win), ctypes.byref(revert))
        return win.value

    def focus_root(self):
        self.lib.XSetInputFocus(self.dpy, ctypes.c_ulong(1), 1, ctypes.c_ulong(0))  # PointerRoot
        self.lib.XSync(self.dpy, 0)

    def close_window(self, window):
        """Sends WM_DELETE_WINDOW to window."""
        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                        ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                        ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                        ("pad", ctypes.c_char * 96)]  # an XEvent is 192 bytes
        self.lib.XInternAtom.restype = ctypes.c_ulong
        protocols = self.lib.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        delete = self.lib.XInternAtom(self.dpy, b"WM_DELETE_WINDOW", 0)
        ev = ClientMessage(type=33, window=window, message_type=protocols, format=32)
        ev.data[0] = delete
        self.lib.XSendEvent(self.dpy, ctypes.c_ulong(window), 0, ctypes.c_long(0), ctypes.byref(ev))
        self.lib.XSync(self.dpy, 0)

    def close(self):
        self.lib.XCloseDisplay(self.dpy)


class Pages:
    """Serves `first` for the first request of "/" and `later` for every later one."""

    def __init__(self, server, first, later=None):
        self.count = 0
        later = later if later is not None else page()

        def route(req):
            self.count += 1
            return 200, {"Content-Type": "text/html; charset=utf-8"}, first if self.count == 1 else later
        server.route("/", route)


class LinksTest(harness.TestCase):
    def start(self, first, *args, later=None):
        """The first shell on `first`; returns (app, its window, the first load report)."""
        Pages(self.s.server, first, later)
        app = self.s.launch(*args)
        loaded = self.s.server.wait_report("load", 40)
        win = self.s.wait_window(app)
        time.sleep(0.5)  # the shell has seen the load finish
        return app, win, loaded

    def second(self, *args):
        """A later launch of the real executable: it must end at once with status 0."""
        started = time.monotonic()
        later = self.s.launch(*args)
        self.assertEqual(later.wait(20), 0, later.stderr)
        self.assertEqual(later.stderr, "")
        return time.monotonic() - started

    def navigations(self):
        return self.s.server.reports_of("navigate")

    def loads(self):
        return self.s.server.reports_of("load")

    # -- start-up -----------------------------------------------------------------------------

    def test_startup_link_opens_the_link_target(self):
        cases = [
            ([LINK], TARGET),
            (["tavren-agent://open/"], harness.HOSTED_URL + "?desktop-open#path=%2F"),
            (["tavren-agent://opened/x"], harness.HOSTED_URL),   # not a desktop link
            ([LINK, "--extra"], harness.HOSTED_URL),              # not the only argument
            ([b"tavren-agent://open/x\xff"], harness.HOSTED_URL),  # not UTF-8: no link, starts
        ]
        for args, href in cases:
            with self.subTest(args=args):
                app, _, loaded = self.start(page(), *args)
                self.assertEqual(loaded["href"], href)
                self.assertEqual(self.navigations(), [])  # a start page, no script
                self.assertTrue(app.running())
                self.tearDown()

    # -- second launches ----------------------------------------------------------------------

    def test_second_launches_are_forwarded_and_exit_zero(self):
        app, win, _ = self.start(page("return true;"))
        bus = BusWatch(self.s)
        x = X(self.s.display)
        try:
            cases = [
                # (arguments, forwarded argv after the program name, in-page fragment or None)
                ([], [], None),
                (["tavren-agent://open/x"], ["tavren-agent://open/x"], "path=%2Fx"),
                (["tavren-agent://open/y", "--extra"], ["tavren-agent://open/y", "--extra"], None),
                (["other-scheme://open/z"], ["other-scheme://open/z"], None),
                ([b"tavren-agent://open/x\xff"], ["tavren-agent://open/x\ufffd"],
                 "path=%2Fx%25EF%25BF%25BD"),
            ]
            for n, (args, forwarded, fragment) in enumerate(cases, 1):
                with self.subTest(args=args):
                    x.focus_root()
                    before = len(self.navigations())
                    self.second(*args)
                    argv, cwd = bus.wait_calls(n)[n - 1]
                    self.assertEqual(argv[1:], forwarded)
                    self.assertTrue(argv[0].endswith("tavren-desktop-e2e"), argv[0])
                    self.assertEqual(cwd, self.s.home)
                    # Shown and focused whatever the arguments.
                    harness.wait_until(lambda: x.focus() == int(win.id, 16), 10,
                                       what="focus on the main window")
                    if fragment:
                        nav = self.s.server.wait_for(
                            lambda r: r.get("kind") == "navigate" and r["value"] == fragment, 10)
                        self.assertEqual(nav["href"], harness.HOSTED_URL)
                    time.sleep(0.5)
                    self.assertEqual(len(self.navigations()), before + (1 if fragment else 0))
            self.assertEqual(len(self.loads()), 1)  # the page was never reloaded
            self.assertEqual([w.id for w in self.s.windows()], [win.id])  # one window only
        finally:
            bus.close()
            x.close()

    def test_second_launch_loads_no_window_part_and_touches_no_data(self):
        # A later launch only forwards: the dynamic loader's own record shows what it mapped, and
        # folders of its own for data, cache and configuration stay empty. The window part is
        # found beside the executable only when this is the first instance.
        app, _, _ = self.start(page("return true;"))
        bus = BusWatch(self.s)
        try:
            fresh = {name: os.path.join(self.s.tmp, "second-" + name.lower())
                     for name in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME")}
            for folder in fresh.values():
                os.makedirs(folder)
            later = self.s.launch("tavren-agent://open/lean", env={**fresh, "LD_DEBUG": "files"})
            self.assertEqual(later.wait(20), 0, later.stderr)
            argv, _ = bus.wait_calls(1)[0]
            self.assertEqual(argv[1:], ["tavren-agent://open/lean"])
            self.s.server.wait_for(
                lambda r: r.get("kind") == "navigate" and r["value"] == "path=%2Flean", 10)
            loaded = re.findall(r"file=(\S+) \[0\];  needed by", later.stderr)
            self.assertTrue(any("libgio-2.0" in name for name in loaded), loaded)
            for name in loaded:
                self.assertNotRegex(name, "gtk|webkit|javascriptcore|soup|tavren-window")
            self.assertNotIn("tavren-window", later.stderr)
            for folder in fresh.values():
                self.assertEqual(os.listdir(folder), [], folder)
            self.assertTrue(app.running())
        finally:
            bus.close()

    def test_unusable_bus_starts_unguarded_shells(self):
        Pages(self.s.server, page(), page())
        for address, why in [
                ("unix:path=/nonexistent/tavren-bus", "the session bus socket /nonexistent/tavren-bus"
                 " is missing"),
                ("not a bus address", 'the session bus address "not a bus address" is not valid')]:
            with self.subTest(address=address):
                env = {"DBUS_SESSION_BUS_ADDRESS": address}
                one = self.s.launch(env=env)
                self.s.wait_window(one)
                two = self.s.launch(LINK, env=env)  # not forwarded: a shell of its own
                self.s.wait_window(two)
                self.s.server.wait_for(lambda r: r.get("kind") == "load" and r["href"] == TARGET, 40)
                # WebKit's sandbox needs the bus too: said once by each shell.
                said = f"Web content runs without its sandbox: {why}\n"
                self.assertEqual((one.stderr, two.stderr), (said, said))
                self.tearDown()
                Pages(self.s.server, page(), page())

    def test_gdbus_as_the_second_instance_and_introspection(self):
        self.start(page("return true;"))
        out = self.s.run(["gdbus", "call", "--session", "--dest", BUS_NAME, "--object-path",
                          OBJECT_PATH, "--method", "org.SingleInstance.DBus.ExecuteCallback",
                          "['prog', 'tavren-agent://open/from/gdbus']", "/"])
        self.assertEqual((out.returncode, out.stdout), (0, "()\n"), out.stderr)
        self.s.server.wait_for(lambda r: r.get("value") == "path=%2Ffrom%2Fgdbus", 10)

        out = self.s.run(["gdbus", "introspect", "--session", "--dest", BUS_NAME,
                          "--object-path", OBJECT_PATH, "--xml"])
        self.assertEqual(out.returncode, 0, out.stderr)
        node = ET.fromstring(out.stdout)
        self.assertEqual(sorted(i.get("name") for i in node.findall("interface")),
                         ["org.SingleInstance.DBus", "org.freedesktop.DBus.Introspectable",
                          "org.freedesktop.DBus.Peer", "org.freedesktop.DBus.Properties"])
        ours = node.find("interface[@name='org.SingleInstance.DBus']")
        self.assertEqual([(m.tag, m.get("name")) for m in ours], [("method", "ExecuteCallback")])
        self.assertEqual([(a.get("name"), a.get("type"), a.get("direction"))
                          for a in ours.find("method")],
                         [("argv", "as", "in"), ("cwd", "s", "in")])

    def test_launch_forwarded_while_the_first_starts(self):
        # The later launch may arrive before the first shell has its window: it waits for the
        # first to be ready and its link still reaches the window.
        Pages(self.s.server, page())
        first = self.s.launch()
        harness.wait_until(lambda: self.name_owned(), 20, interval=0.01, what="the instance name")
        later = self.s.launch(LINK)
        self.assertEqual(later.wait(30), 0, later.stderr)
        target = self.s.server.wait_for(
            lambda r: r.get("kind") == "load" and r["href"] == TARGET, 40)
        self.assertTrue(first.running())
        self.assertEqual(len(self.s.windows()), 1)
        self.assertIsNotNone(target)

    def name_owned(self):
        owner = self.s.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                            "--object-path", "/org/freedesktop/DBus", "--method",
                            "org.freedesktop.DBus.NameHasOwner", BUS_NAME])
        return owner.stdout.strip() == "(true,)"

    def test_name_is_released_at_exit_clean_up(self):
        app, win, _ = self.start(page())
        self.assertTrue(self.name_owned())
        watch = subprocess.Popen(
            ["dbus-monitor", "--session", "type='method_call',member='ReleaseName'"],
            env=self.s.env(), stdout=subprocess.PIPE, text=True)
        try:
            time.sleep(0.5)
            x = X(self.s.display)
            x.close_window(int(win.id, 16))  # as a window manager's close button does
            x.close()
            self.assertEqual(app.wait(20), 0)
            self.assertFalse(self.name_owned())
        finally:
            watch.terminate()
            out = watch.communicate(timeout=5)[0]
        self.assertIn('string "%s"' % BUS_NAME, out)  # released by the shell, not by the bus
        self.s.apps.clear()
        # A new launch is a first instance again: it opens a window instead of forwarding.
        Pages(self.s.server, page())
        again = self.s.launch()
        self.s.wait_window(again)

    # -- routing into the page ----------------------------------------------------------------

    def test_routing_true_only(self):
        cases = [
            ("return true;", False, "the page took it: no reload"),
            (None, True, "no function: full navigation"),
            ("return 1;", True, "truthy but not true"),
            ("return 'true';", True, "the string true"),
            ("throw new Error('no');", True, "an exception"),
        ]
        for navigate, reloads, why in cases:
            with self.subTest(why=why):
                _, _, first = self.start(page(navigate))
                self.second(LINK)
                if reloads:
                    target = self.s.server.wait_for(
                        lambda r: r.get("kind") == "load" and r["doc"] != first["doc"], 15)
                    self.assertEqual(target["href"], TARGET)
                else:
                    nav = self.s.server.wait_for(lambda r: r.get("kind") == "navigate", 15)
                    self.assertEqual(nav["value"], FRAGMENT)
                    time.sleep(1.0)
                    self.assertEqual(len(self.loads()), 1, "no second document")
                if navigate is not None:
                    self.assertEqual([r["value"] for r in self.navigations()], [FRAGMENT])
                self.tearDown()

    def test_page_still_loading_gets_a_full_navigation_without_script(self):
        # An image that never arrives keeps the first page loading.
        release = threading.Event()

        def stalled(req):
            release.wait(30)
            return 200, {"Content-Type": "image/gif"}, b""
        self.s.server.route("/stall.gif", stalled)
        try:
            Pages(self.s.server, page("return true;", "<img src='/stall.gif'>"))
            app = self.s.launch()
            self.s.wait_window(app)
            self.s.server.wait_request(lambda r: r.path == "/stall.gif", 40)
            self.second(LINK)
            target = self.s.server.wait_for(lambda r: r.get("kind") == "load", 15)
            self.assertEqual(target["href"], TARGET)
            self.assertEqual(self.navigations(), [])  # the in-page function was never offered it
        finally:
            release.set()


if __name__ == "__main__":
    harness.main()
