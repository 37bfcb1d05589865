"""The shell as a native Wayland client: the real executable under a headless Weston compositor,
with no X display at all, so GTK can only choose its Wayland backend. The window, the page with
its bootstrap scripts, a command round trip, notifications, a forwarded second launch and the
sign-in callback; then the same window on an output of scale 2."""
# ctest-timeout: 400

import json
import os
import re
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from notify_service import NotifyService  # noqa: E402

ORIGIN = harness.HOSTED_ORIGIN
ORG = "6f1c2a4e-9b3d-4c5e-8f70-1a2b3c4d5e6f"
NOTICE_ID = "123e4567-e89b-12d3-a456-426614174000"
TAGS_JSON = '{"distribution":"desktop","shell_version":"0.2.60"}'

# Every document reports what it saw at its start and its size once laid out; it takes every
# forwarded link in its navigation function. With commands, it then reports the answers of a few
# commands, one of them a notification.
PAGE = """<!doctype html><html><head><meta charset=utf-8><title>hosted</title><script>
const report = (body) => fetch(%(report)s, {method: 'POST', body: JSON.stringify(
    Object.assign({href: location.href}, body))});
const start = {
  globals: Object.getOwnPropertyNames(window).filter(n => n.startsWith('__TAVREN_') &&
                                                          n !== '__TAVREN_IPC__'),
  redirect: window.__TAVREN_WORKOS_REDIRECT_URI__ || null,
  tags: JSON.stringify(window.__TAVREN_SENTRY_TAGS__),
};
window.__TAVREN_NAVIGATE__ = (arg) => { report({kind: 'navigate', value: arg}); return true; };
async function settle(p) {
  try { return {ok: true, value: await p}; } catch (e) { return {ok: false, value: String(e)}; }
}
addEventListener('load', async () => {
  await report(Object.assign({kind: 'load', width: innerWidth, height: innerHeight,
                              ratio: devicePixelRatio, visibility: document.visibilityState},
                             start));
  if (!%(commands)s) return;
  const n = window.__TAVREN_NOTIFICATIONS__;
  report({kind: 'commands', calls: {
    permission: await settle(n.permission()),
    unknown: await settle(window.__TAVREN_IPC__.invoke('no_such_command', {})),
    configure: await settle(n.configure('org:' + %(org)s, false)),
    show: await settle(n.show({id: %(id)s, organizationId: %(org)s, title: 'On Wayland',
                               topicKey: 'thread:1', sound: false})),
  }});
});
</script></head><body>hosted</body></html>"""


def page(commands=False):
    return PAGE % {"report": json.dumps(ORIGIN + "/report"), "org": json.dumps(ORG),
                   "id": json.dumps(NOTICE_ID), "commands": json.dumps(commands)}


def own_lines(stderr):
    """Standard error without GTK's complaints that the headless compositor has no seat (no
    keyboard, no pointer), which no desktop lacks, and that the private bus has no desktop portal,
    which GTK in the sandboxed web process reads its settings from under Wayland (GNOME's and KDE's
    sessions run one)."""
    return [line for line in stderr.splitlines() if line.strip() and
            not re.search(r"Gdk-CRITICAL .*assertion 'GDK_IS_(SEAT|DEVICE) \(", line) and
            not re.search(r"\(WebKitWebProcess:\d+\): Gdk-WARNING .*Failed to read portal "
                          r"settings: .*org\.freedesktop\.portal\.Desktop was not provided", line)]


def exchange(port, request, timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as c:
        c.sendall(request)
        out = b""
        while chunk := c.recv(4096):
            out += chunk
        return out


class WaylandCase(harness.TestCase):
    scale = 1

    @classmethod
    def setUpClass(cls):
        cls.s = harness.WaylandSession(scale=cls.scale)

    def start(self, body=None):
        """The shell on the hosted page; returns (app, its toplevel, the first load report)."""
        self.s.server.page("/", body or page())
        app = self.s.launch()
        loaded = self.s.server.wait_report("load", 60)

        def probe():
            if not app.running():
                raise AssertionError(f"shell exited with {app.proc.returncode}; stderr:\n"
                                     f"{app.stderr}")
            return self.s.toplevels(app.pid)
        (window,) = harness.wait_until(probe, 30, interval=0.2, what="the shell's toplevel")
        return app, window, loaded

    def assert_window(self, window, loaded):
        self.assertEqual((window["title"], window["app_id"]),
                         ("Tavren", os.path.basename(harness.executable())))
        # Placed by the compositor; the surface holds the logical size and the frame GTK draws.
        x0, y0, x1, y1 = window["extent"]
        self.assertGreaterEqual(x1 - x0, 1440)
        self.assertGreaterEqual(y1 - y0, 900)
        self.assertEqual(loaded["visibility"], "visible")
        self.assertEqual((loaded["width"], loaded["height"]), (1440, 900))


class WaylandTest(WaylandCase):
    def test_window_and_page_with_its_scripts(self):
        app, window, loaded = self.start()
        self.assert_window(window, loaded)
        self.assertEqual(loaded["ratio"], 1)
        self.assertEqual(loaded["href"], harness.HOSTED_URL)
        self.assertEqual(loaded["globals"][0], "__TAVREN_WORKOS_REDIRECT_URI__")
        self.assertEqual(loaded["globals"][-1], "__TAVREN_SENTRY_TAGS__")
        self.assertIn("__TAVREN_NOTIFICATIONS__", loaded["globals"])
        self.assertRegex(loaded["redirect"], r"^http://127\.0\.0\.1:[1-9][0-9]*/$")
        self.assertEqual(loaded["tags"], TAGS_JSON)
        self.assertEqual(own_lines(app.stderr), [])

    def test_commands_round_trip_and_notifications_reach_the_bus(self):
        service = NotifyService(self.s)
        self.addCleanup(service.stop)
        self.start(page(commands=True))
        calls = self.s.server.wait_report("commands", 30)["calls"]
        self.assertEqual(calls, {
            "permission": {"ok": True, "value": "granted"},
            "unknown": {"ok": False, "value": "Command no_such_command not allowed by ACL"},
            "configure": {"ok": True, "value": {"installationId": ""}},
            "show": {"ok": True, "value": None},
        })
        (call,) = service.wait_calls(1)
        self.assertEqual((call["member"], call["summary"]), ("Notify", "On Wayland"))

    def test_second_launch_forwards_its_link_and_the_page_routes_it(self):
        self.start()
        time.sleep(0.5)  # the shell has seen the load finish
        later = self.s.launch("tavren-agent://open/threads/42")
        self.assertEqual(later.wait(20), 0, later.stderr)
        self.assertEqual(own_lines(later.stderr), [])
        nav = self.s.server.wait_report("navigate", 20)
        self.assertEqual((nav["value"], nav["href"]), ("path=%2Fthreads%2F42", harness.HOSTED_URL))
        # Still the one window, on the same document.
        self.assertEqual(len(self.s.toplevels()), 1)
        self.assertEqual(len(self.s.server.reports_of("load")), 1)

    def test_sign_in_callback_navigates_the_window(self):
        _, _, loaded = self.start()
        port = int(re.fullmatch(r"http://127\.0\.0\.1:(\d+)/", loaded["redirect"]).group(1))
        reply = exchange(port, b"GET /callback?code=abc&state=xyz HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:100])
        self.s.server.wait_for(lambda r: r.get("kind") == "load" and
                               r["href"] == ORIGIN + "/?code=abc&state=xyz", 20,
                               "the window on the callback address")


class ScaledWaylandTest(WaylandCase):
    """An output of scale 2: the window keeps its logical size and the page draws at twice the
    pixels."""
    scale = 2

    def test_logical_size_and_device_pixel_ratio(self):
        _, window, loaded = self.start()
        self.assert_window(window, loaded)
        self.assertEqual(loaded["ratio"], 2)


if __name__ == "__main__":
    harness.main()
