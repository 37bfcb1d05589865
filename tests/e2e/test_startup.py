"""Start-up and page bootstrap in the real window: the window itself, the scripts every top-level
document of the main window gets (and the documents that get none), and the start-up failures."""

import json
import os
import re
import shutil
import socket
import time

import harness

# ctest-timeout: 400

VERSION = "0.2.60"
TAGS_JSON = '{"distribution":"desktop","shell_version":"%s"}' % VERSION
REDIRECT = re.compile(r"^http://127\.0\.0\.1:([1-9][0-9]*)/$")
# Every global the bootstrap scripts may set, in the order the scripts run. The command channel's
# own global (__TAVREN_IPC__) comes from the web-process extension, not from these scripts.
SCRIPT_GLOBALS = ["__TAVREN_WORKOS_REDIRECT_URI__", "__TAVREN_NOTIFICATIONS__",
                  "__TAVREN_DESKTOP_UPDATE__", "__TAVREN_SENTRY_TAGS__"]
BRIDGES = ["__TAVREN_NOTIFICATIONS__", "__TAVREN_DESKTOP_UPDATE__"]

# What a document sees of the shell, evaluated before any other script of the page.
VIEW = """({
  href: location.href,
  globals: Object.getOwnPropertyNames(window).filter(n => n.startsWith("__TAVREN_") && n !== "__TAVREN_IPC__"),
  redirect: window.__TAVREN_WORKOS_REDIRECT_URI__,
  tags: JSON.stringify(window.__TAVREN_SENTRY_TAGS__),
  bridges: [typeof window.__TAVREN_NOTIFICATIONS__, typeof window.__TAVREN_DESKTOP_UPDATE__],
})"""


def page(kind, body=""):
    """A page whose first script reports what the document saw at its start."""
    return ("<!doctype html><html><head><meta charset=utf-8><script>%s</script></head>"
            "<body>%s</body></html>" % (harness.report_script(kind, VIEW), body))


class BootstrapTest(harness.TestCase):
    def assert_top_level_view(self, view, port=None):
        """The four scripts' globals, in script order, with their exact values; returns the port."""
        names = view["globals"]
        self.assertEqual(names, [n for n in SCRIPT_GLOBALS if n in names], "script order")
        self.assertEqual(names[0], "__TAVREN_WORKOS_REDIRECT_URI__")
        self.assertEqual(names[-1], "__TAVREN_SENTRY_TAGS__")
        m = REDIRECT.match(view["redirect"] or "")
        self.assertTrue(m, view["redirect"])
        if port is not None:
            self.assertEqual(int(m.group(1)), port)
        self.assertEqual(view["tags"], TAGS_JSON)
        return int(m.group(1))

    def test_window_title_size_position_and_hints(self):
        self.s.server.page("/", page("load"))
        app = self.s.launch()
        self.s.server.wait_report("load", 40)
        win = self.s.wait_window(app)
        self.assertEqual(win.title, "Tavren")
        self.assertEqual((win.width, win.height), (1440, 900))
        # Centred on the 1920 x 1080 screen.
        self.assertEqual((win.x, win.y), ((1920 - 1440) // 2, (1080 - 900) // 2))
        hints = self.s.xprop(win.id, "WM_NORMAL_HINTS")
        self.assertIn("minimum size: 480 by 560", hints)
        self.assertNotIn("maximum size", hints)  # resizable, no maximum
        self.assertIn("Icon (32 x 32)", self.s.xprop(win.id, "_NET_WM_ICON"))
        self.assertEqual(app.stdout, "")

    def test_scale_two_keeps_the_logical_size_and_offers_sharp_icons(self):
        # X counts device pixels, the page logical ones.
        size_page = "<!doctype html><script>addEventListener('load', () => { %s })</script>"
        self.s.server.page("/", size_page % harness.report_script(
            "size", "{width: innerWidth, height: innerHeight, ratio: devicePixelRatio}"))
        app = self.s.launch(env={"GDK_SCALE": "2"})
        size = self.s.server.wait_report("size", 40)["value"]
        self.assertEqual(size, {"width": 1440, "height": 900, "ratio": 2})
        win = self.s.wait_window(app)
        self.assertEqual((win.width, win.height), (2880, 1800))
        self.assertIn("minimum size: 960 by 1120", self.s.xprop(win.id, "WM_NORMAL_HINTS"))
        # Both sizes are offered, so a 64 px slot is filled from the 128 px icon, not the 32 px
        # one blown up.
        icons = re.findall(r"Icon \((\d+) x (\d+)\)", self.s.xprop(win.id, "_NET_WM_ICON"))
        self.assertEqual(icons, [("32", "32"), ("128", "128")])

    def test_scripts_values_order_and_the_bound_port(self):
        self.s.server.page("/", page("load"))
        app = self.s.launch()
        view = self.s.server.wait_report("load", 40)["value"]
        self.assertEqual(view["href"], harness.HOSTED_URL)
        port = self.assert_top_level_view(view)
        # The hosted origin gets the bridges that exist in this build, never only one half of one.
        for name, kind in zip(BRIDGES, view["bridges"]):
            self.assertEqual(kind, "object" if name in view["globals"] else "undefined", name)
        # The port in the page is the shell's own loopback socket, bound on 127.0.0.1.
        self.assertIn(("0100007F", port), app.listening_ports())
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            pass

    def test_each_launch_binds_its_own_port(self):
        self.s.server.page("/", page("load"))
        ports = []
        for _ in range(2):
            app = self.s.launch()
            view = self.s.server.wait_report("load", 40)["value"]
            ports.append(self.assert_top_level_view(view))
            self.assertIn(("0100007F", ports[-1]), app.listening_ports())
            app.stop()
            self.s.server.reports.clear()
        # Chosen anew by the system at each start (the same port twice is a 1 in ~28,000 event).
        self.assertNotEqual(ports[0], ports[1])

    def test_scripts_run_again_on_reload_and_after_an_in_origin_navigation(self):
        # First load reloads, the reload navigates to another page of the hosted origin.
        self.s.server.page("/", page("load", """<script>
            if (!sessionStorage.reloaded) { sessionStorage.reloaded = 1; location.reload(); }
            else { location.href = "/next?q=1#frag"; }
            </script>"""))
        self.s.server.page("/next", page("load"))
        self.s.launch()
        loads = harness.wait_until(lambda: len(self.s.server.reports_of("load")) >= 3 and
                                   self.s.server.reports_of("load"), 40, what="three loads")
        views = [r["value"] for r in loads[:3]]
        self.assertEqual([v["href"] for v in views],
                         [harness.HOSTED_URL, harness.HOSTED_URL,
                          harness.HOSTED_ORIGIN + "/next?q=1#frag"])
        port = self.assert_top_level_view(views[0])
        for view in views[1:]:
            self.assert_top_level_view(view, port)
            self.assertEqual(view["globals"], views[0]["globals"])

    def test_no_script_in_a_sub_frame(self):
        # A same-origin frame reports from inside; srcdoc and about:blank frames are read by the
        # parent, which may reach them because they share its origin.
        self.s.server.page("/frame", page("frame"))
        self.s.server.page("/", page("load", """
            <iframe src="/frame"></iframe>
            <iframe id=srcdoc srcdoc="<p>srcdoc</p>"></iframe>
            <iframe id=blank src="about:blank"></iframe>
            <script>
            addEventListener("load", () => {
              const seen = id => Object.getOwnPropertyNames(document.getElementById(id).contentWindow)
                  .filter(n => n.startsWith("__TAVREN_") && n !== "__TAVREN_IPC__");
              %s
            });
            </script>""" % harness.report_script("frames", "[seen('srcdoc'), seen('blank')]")))
        self.s.launch()
        self.assert_top_level_view(self.s.server.wait_report("load", 40)["value"])
        inner = self.s.server.wait_report("frame", 20)["value"]
        self.assertEqual(inner["href"], harness.HOSTED_ORIGIN + "/frame")
        self.assertEqual(inner["globals"], [])
        self.assertEqual((inner.get("redirect"), inner.get("tags")), (None, None))
        self.assertEqual(self.s.server.wait_report("frames", 20)["value"], [[], []])

    def test_about_blank_gets_the_unguarded_scripts_but_no_bridge(self):
        self.s.server.page("/", page("load"))
        app = self.s.launch(inspect=True)
        port = self.assert_top_level_view(self.s.server.wait_report("load", 40)["value"])
        inspector = app.inspector()
        inspector.evaluate("location.href = 'about:blank'")

        def blank_view():
            try:
                view = inspector.evaluate(VIEW)
            except (RuntimeError, TimeoutError):
                return None  # between documents
            return view if view and view["href"] == "about:blank" else None

        view = harness.wait_until(blank_view, 20, interval=0.2, what="about:blank")
        self.assertEqual(view["globals"],
                         ["__TAVREN_WORKOS_REDIRECT_URI__", "__TAVREN_SENTRY_TAGS__"])
        self.assert_top_level_view(view, port)
        self.assertEqual(view["bridges"], ["undefined", "undefined"])


class StartupFailureTest(harness.TestCase):
    """Start-up failures: their one line on standard error, their status, and no window."""

    CASES = [
        # (program, first line of standard error)
        ("tavren-desktop-e2e-broken",
         r"the generated configuration context failed during creation: .+"),
        ("tavren-desktop-e2e-nowindow",
         r"expected the configuration to declare the main window, but app.windows is empty"),
        ("tavren-desktop-e2e-badurl", r"frontendDist must be the hosted application URL"),
        # The window entry's start page is no URL, so building the main window fails.
        ("tavren-desktop-e2e-badstart",
         r"Failed to setup app: error encountered during setup hook: "
         r"the window's start page is not a URL: http://\[start"),
    ]

    def test_failures(self):
        self.s.server.page("/", page("load"))
        for program, line in self.CASES:
            with self.subTest(program):
                app = self.s.launch(exe=harness.executable(program))
                windows_seen = []
                deadline = time.monotonic() + 30
                while app.running() and time.monotonic() < deadline:
                    windows_seen += self.s.windows(app.pid)
                    time.sleep(0.1)
                self.assertEqual(app.wait(5), 101)
                self.assertEqual(windows_seen, [])
                self.assertRegex(app.stderr, "^" + line + "\n")
                self.assertEqual(self.s.server.reports_of("load"), [])
                self.assertEqual(app.stdout, "")

    def test_missing_web_extension_stops_start_up(self):
        # Without the extension no page could reach the shell; the copy beside no extension
        # folder says where it looked instead of opening a window without a channel.
        self.s.server.page("/", page("load"))
        alone = os.path.join(self.s.tmp, "alone", "bin")
        os.makedirs(alone)
        exe = os.path.join(alone, "tavren-desktop-e2e")
        shutil.copy2(harness.executable(), exe)
        parent = os.path.dirname(alone)
        # The window part comes along; only the extension is missing.
        os.makedirs(os.path.join(parent, "lib", "tavren-desktop"))
        shutil.copy2(window_part(), os.path.join(parent, "lib", "tavren-desktop"))
        app = self.s.launch(exe=exe)
        self.assertEqual(app.wait(30), 101)
        self.assertEqual(app.stderr, "Failed to build the application: the web-process extension "
                         "tavren-web-extension.so is missing; searched %s/web-extensions, "
                         "%s/lib/tavren-desktop/web-extensions, %s/lib/tavren-desktop\n"
                         % (alone, parent, parent))
        self.assertEqual(self.s.server.reports_of("load"), [])


    def test_missing_window_part_stops_start_up(self):
        # The first launch cannot run without the library beside the executable: it says which
        # file it could not load, with the status of any start-up failure, and shows nothing.
        self.s.server.page("/", page("load"))
        alone = os.path.join(self.s.tmp, "nolib", "bin")
        os.makedirs(alone)
        exe = os.path.join(alone, "tavren-desktop-e2e")
        shutil.copy2(harness.executable(), exe)
        app = self.s.launch(exe=exe)
        self.assertEqual(app.wait(30), 101)
        self.assertRegex(app.stderr, "^Failed to build the application: %s: cannot open shared "
                         "object file: No such file or directory\n$" % re.escape(
                             os.path.join(alone, "../lib/tavren-desktop/libtavren-window.so")))
        self.assertEqual(self.s.server.reports_of("load"), [])
        self.assertEqual(self.s.windows(), [])


def window_part():
    """The window part the executable under test loads."""
    return os.path.join(os.path.dirname(harness.executable()), "..", "lib", "tavren-desktop",
                        "libtavren-window.so")


if __name__ == "__main__":
    harness.main()
