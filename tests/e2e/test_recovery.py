"""Recovery in the real window: a killed web process brings the page back (with its scripts, its
command channel and its event subscriptions), repeated deaths end on the built-in error page, and
the error page stands in when the hosted application cannot be reached, without scripts or
command rights, until a retry brings the page back."""
# ctest-timeout: 500

import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

ORIGIN = harness.HOSTED_ORIGIN
LINK = "tavren-agent://open/threads/42"
FRAGMENT = "path=%2Fthreads%2F42"
TARGET = harness.HOSTED_URL + "?desktop-open#" + FRAGMENT
BOOTSTRAP = ["__TAVREN_WORKOS_REDIRECT_URI__", "__TAVREN_NOTIFICATIONS__",
             "__TAVREN_DESKTOP_UPDATE__", "__TAVREN_SENTRY_TAGS__"]
ACL_REFUSAL = "Command notification_pending not allowed by ACL"

# Every document reports its load with the shell globals it saw first, calls a command, listens
# for forwarded links and (when NAVIGATE) takes desktop links in-page.
PAGE = """<!doctype html><html><head><meta charset=utf-8><script>
const doc = Math.random().toString(36).slice(2);
function report(kind, value) {
  fetch(%(report)s, {method: 'POST', body: JSON.stringify({kind, doc, href: location.href, value})});
}
report('load', Object.getOwnPropertyNames(window).filter(n => n.startsWith('__TAVREN_')));
const ipc = window.__TAVREN_IPC__;
ipc.invoke('notification_pending', {}).then(v => report('cmd', {ok: true, v}),
                                             e => report('cmd', {ok: false, e}));
ipc.invoke('event_listen', {event: 'deep-link://new-url', target: 'main',
                            handler: ipc.callback(p => report('event', p))})
   .then(() => report('listening', null));
%(navigate)s
</script></head><body>hosted</body></html>"""


def page(navigate=False):
    fn = "window.__TAVREN_NAVIGATE__ = (a) => { report('navigate', a); return true; };"
    return PAGE % {"report": json.dumps(ORIGIN + "/report"), "navigate": fn if navigate else ""}


# What the window shows when it is the error page; null for any other document.
ERROR_VIEW = """(() => {
  const retry = document.getElementById('retry');
  if (!retry) return null;
  return {title: document.getElementById('title').textContent,
          detail: document.getElementById('detail').textContent, href: location.href,
          globals: Object.getOwnPropertyNames(window).filter(n => n.startsWith('__TAVREN_'))};
})()"""


def kill_web_process(app, avoid=()):
    """SIGKILLs the window's web process (not one already killed); returns its pid."""
    pid = harness.wait_until(
        lambda: next((p for p in harness.web_processes(app) if p not in avoid), None), 10,
        what="a live web process")
    os.kill(pid, signal.SIGKILL)
    return pid


def safe(fn):
    try:
        return fn()
    except (RuntimeError, TimeoutError, EOFError, OSError):
        return None


def tls_site(root):
    """The https test configuration's hosted origin, 127.0.0.1:47312, under a certificate no
    system root vouches for."""
    key, cert = os.path.join(root, "tls.key"), os.path.join(root, "tls.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    return harness.OtherSite(lambda path: (200, {"Content-Type": "text/html"}, page().encode()),
                             port=47312, tls=(cert, key))


class RecoveryTest(harness.TestCase):
    def wait_doc(self, kind, other_than=(), timeout=20, pred=lambda r: True):
        return self.s.server.wait_for(
            lambda r: isinstance(r, dict) and r.get("kind") == kind
            and r.get("doc") not in other_than and pred(r), timeout, f"report {kind!r}")

    def wait_error_page(self, app, timeout=20):
        def look():
            # A web process that died takes its inspector target along: ask afresh each time.
            app.drop_inspector()
            return app.inspector().evaluate(ERROR_VIEW)
        return harness.wait_until(lambda: safe(look), timeout, interval=0.2,
                                  what="the error page")

    def assert_no_rights(self, app, view):
        """The error page has none of the bootstrap scripts, and the channel refuses it."""
        self.assertEqual([g for g in view["globals"] if g != "__TAVREN_IPC__"], [], view)
        insp = app.inspector()
        insp.evaluate("window.__r = null; window.__TAVREN_IPC__.invoke('notification_pending', {})"
                      ".then(v => window.__r = {ok: true, v}, e => window.__r = {ok: false, e}); 1")
        answer = harness.wait_until(lambda: safe(lambda: insp.evaluate("window.__r")), 10,
                                    what="the channel's answer to the error page")
        self.assertEqual(answer, {"ok": False, "e": ACL_REFUSAL})

    def restart_server(self, navigate=False):
        self.s.server = harness.HostedApp()
        self.s.server.page("/", page(navigate))

    def test_killed_web_process_comes_back_with_scripts_channel_and_events(self):
        self.s.server.page("/", page(navigate=True))
        app = self.s.launch()
        first = self.wait_doc("cmd", timeout=40)
        self.wait_doc("listening", pred=lambda r: r["doc"] == first["doc"])
        killed = kill_web_process(app)
        start = time.monotonic()
        answer = self.wait_doc("cmd", other_than={first["doc"]}, timeout=10)
        elapsed = time.monotonic() - start
        self.assertLess(elapsed, 2.0, "page and its commands back within 2 s")
        self.assertTrue(answer["value"]["ok"], answer)
        self.assertEqual(answer["href"], harness.HOSTED_URL)
        load = self.wait_doc("load", pred=lambda r: r["doc"] == answer["doc"])
        self.assertEqual([g for g in load["value"] if g != "__TAVREN_IPC__"], BOOTSTRAP)
        self.assertNotIn(killed, harness.web_processes(app))
        # Subscriptions and desktop links work as after a normal reload.
        self.wait_doc("listening", pred=lambda r: r["doc"] == answer["doc"])
        later = self.s.launch(LINK)
        self.assertEqual(later.wait(20), 0)
        nav = self.wait_doc("navigate", pred=lambda r: r["doc"] == answer["doc"])
        self.assertEqual(nav["value"], FRAGMENT)
        event = self.wait_doc("event", pred=lambda r: r["doc"] == answer["doc"])
        self.assertEqual(event["value"], [LINK])

    def test_link_arriving_during_recovery_is_routed(self):
        self.s.server.page("/", page())
        app = self.s.launch()
        first = self.wait_doc("cmd", timeout=40)
        kill_web_process(app)
        later = self.s.launch(LINK)
        self.assertEqual(later.wait(20), 0)
        landed = self.wait_doc("load", other_than={first["doc"]},
                               pred=lambda r: r["href"] == TARGET)
        self.assertEqual(landed["href"], TARGET)

    def test_four_deaths_within_a_minute_end_on_the_error_page_and_retry_brings_it_back(self):
        self.s.server.page("/", page())
        app = self.s.launch(inspect=True)
        docs = {self.wait_doc("cmd", timeout=40)["doc"]}
        killed = []
        for _ in range(3):
            killed.append(kill_web_process(app, killed))
            docs.add(self.wait_doc("cmd", other_than=docs)["doc"])
        killed.append(kill_web_process(app, killed))
        view = self.wait_error_page(app)
        self.assertEqual(view["title"], "Tavren stopped working")
        self.assertIn("Retry", view["detail"])
        self.assertNotIn(harness.HOSTED_ORIGIN, view["href"])  # not the hosted origin's document
        self.assertEqual(len([r for r in self.s.server.reports_of("cmd")]), 4)  # no fifth load
        self.assert_no_rights(app, view)
        app.inspector().evaluate("document.getElementById('retry').click(), 1")
        back = self.wait_doc("cmd", other_than=docs)
        self.assertTrue(back["value"]["ok"], back)

    def test_unreachable_server_shows_the_error_page_until_it_comes_back(self):
        self.s.server.close()
        app = self.s.launch(inspect=True)
        self.s.wait_window(app)
        view = self.wait_error_page(app, 40)
        self.assertEqual(view["title"], "Tavren cannot be reached")
        self.assertIn("did not accept the connection", view["detail"])
        self.assert_no_rights(app, view)
        # The page-loaded flag stayed false: a link is routed by navigation once the server is up.
        self.restart_server()
        later = self.s.launch(LINK)
        self.assertEqual(later.wait(20), 0)
        landed = self.wait_doc("cmd", pred=lambda r: r["href"] == TARGET)
        self.assertTrue(landed["value"]["ok"], landed)
        # The server goes away under the page; its next load fails, and the page comes back by
        # itself once the server returns.
        self.s.server.close()
        app.inspector().evaluate("location.reload(), 1")
        self.wait_error_page(app)
        self.restart_server()
        back = self.wait_doc("cmd", timeout=45)
        self.assertTrue(back["value"]["ok"], back)

    def test_tls_failure_on_an_https_hosted_origin_is_never_bypassed(self):
        site = tls_site(self.s.root)
        try:
            app = self.s.launch(exe=harness.executable("tavren-desktop-e2e-https"), inspect=True)
            self.s.wait_window(app)
            view = self.wait_error_page(app, 40)
            self.assertEqual(view["title"], "Tavren cannot be reached")
            self.assertIn("secure connection", view["detail"])
            self.assert_no_rights(app, view)
            self.assertEqual(site.paths, [], "no request got through the failed handshake")
        finally:
            site.close()


if __name__ == "__main__":
    harness.main()
