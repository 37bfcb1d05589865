"""The update commands in a real window: the update object, the two commands behind the channel
and its access rules, and the calling-window gate.

Runs updater_window_probe (window_probe.cpp) with the e2e harness; the hosted origin is
http://127.0.0.1:47310, and http://localhost:47310 (same server) plays another origin. The probe's
updater always offers 1.4.0 from the release archive and installs without fail.
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.environ.get("TAVREN_SOURCE_DIR", "."), "tests", "e2e"))
import harness  # noqa: E402

HOSTED = harness.HOSTED_ORIGIN
OTHER = "http://localhost:%d" % harness.HOSTED_PORT
REPORT = json.dumps(HOSTED + "/report")

# report(kind, value); settle(promise) -> {ok, value} (never rejects); within(ms, promise) -> the
# settlement or 'unsettled'.
HELPERS = """<script>
function report(kind, value) {
  return fetch(%s, {method: 'POST', body: JSON.stringify({kind: kind, value: value})});
}
function settle(p) { return p.then(v => ({ok: true, value: v}), e => ({ok: false, value: e})); }
function call(cmd, args) { return settle(window.__TAVREN_IPC__.invoke(cmd, args)); }
function within(ms, p) {
  return Promise.race([settle(p), new Promise(r => setTimeout(() => r('unsettled'), ms))]);
}
</script>""" % REPORT

WRONG_WINDOW = "Updates are available only from the production application window"


def page(body):
    return "<!doctype html><html><head>%s</head><body>%s</body></html>" % (HELPERS, body)


# A frame page that reports whether it got the object and what a direct check answers it.
FRAME = page("""<script>
(async () => {
  await report('frame', {origin: location.origin, object: typeof window.__TAVREN_DESKTOP_UPDATE__,
                         check: await call('desktop_update_check')});
})();
</script>""")


class UpdateWindowTest(harness.TestCase):
    def lines(self, app, prefix):
        return [l[len(prefix):] for l in app.stdout.splitlines() if l.startswith(prefix)]

    def test_hosted_page_checks_and_installs(self):
        self.s.server.page("/frame.html", FRAME)
        self.s.server.page("/", page("""<script>
(async () => {
  const u = window.__TAVREN_DESKTOP_UPDATE__;
  const out = {object: typeof u};
  out.early = await settle(u.install('1.4.0'));
  out.check = await settle(u.check());
  out.wrong = await settle(u.install('v1.4.0'));
  out.noVersion = await call('desktop_update_install', {});
  out.numeric = await call('desktop_update_install', {version: 140});
  out.install = await within(1500, u.install('1.4.0'));
  out.again = await settle(u.install('1.4.0'));
  out.checkAgain = await settle(u.check());
  report('hosted', out);
  // Only now, so its check cannot come before the calls above.
  const frame = document.createElement('iframe');
  frame.src = '/frame.html';
  document.body.appendChild(frame);
})();
</script>"""))
        app = self.s.launch()
        v = self.s.server.wait_report("hosted")["value"]
        changed = "The available release changed. Check again before installing."
        busy = "An update is already being installed"
        self.assertEqual(v["object"], "object")
        self.assertEqual(v["early"], {"ok": False, "value": changed})
        self.assertEqual(v["check"], {"ok": True, "value": {"version": "1.4.0"}})
        self.assertEqual(v["wrong"], {"ok": False, "value": changed})
        self.assertEqual(v["noVersion"], {"ok": False, "value":
                         "invalid args `version` for command `desktop_update_install`: "
                         "command desktop_update_install missing required key version"})
        self.assertFalse(v["numeric"]["ok"])
        self.assertTrue(v["numeric"]["value"].startswith(
            "invalid args `version` for command `desktop_update_install`: invalid type: "),
            v["numeric"])
        # A successful installation restarts the shell and never answers the page.
        self.assertEqual(v["install"], "unsettled")
        self.assertEqual(v["again"], {"ok": False, "value": busy})
        self.assertEqual(v["checkAgain"], {"ok": False, "value": busy})
        harness.wait_until(lambda: "restart" in self.lines(app, ""), 10, what="the restart")
        self.assertEqual(self.lines(app, "check "), ["300000"])
        self.assertEqual(self.lines(app, "download "),
                         ["https://127.0.0.1:%d/releases/tavren.AppImage" % harness.UPDATE_PORT])
        self.assertEqual(self.lines(app, "install "), ["1.4.0 3"])
        # A frame of the hosted origin has no object, but may call the commands directly: the
        # main window shows the hosted origin, so its check passes the window gate and meets the
        # running installation.
        frame = self.s.server.wait_report("frame")["value"]
        self.assertEqual(frame, {"origin": HOSTED, "object": "undefined",
                                 "check": {"ok": False, "value": busy}})

    def test_window_gate_judges_the_top_level_document(self):
        # A hosted frame inside a page of another origin passes the access rules, which judge the
        # calling document, but not the commands, which judge what the main window shows.
        self.s.server.page("/frame.html", FRAME)
        self.s.server.page("/", page("""<iframe src=%s></iframe><script>
(async () => {
  report('top', {object: typeof window.__TAVREN_DESKTOP_UPDATE__,
                 check: await call('desktop_update_check')});
})();
</script>""" % json.dumps(HOSTED + "/frame.html")))
        app = self.s.launch(OTHER + "/")
        top = self.s.server.wait_report("top")["value"]
        self.assertEqual(top, {"object": "undefined", "check": {
            "ok": False, "value": "Command desktop_update_check not allowed by ACL"}})
        frame = self.s.server.wait_report("frame")["value"]
        self.assertEqual(frame, {"origin": HOSTED, "object": "undefined",
                                 "check": {"ok": False, "value": WRONG_WINDOW}})
        self.assertEqual(self.lines(app, "check "), [])

    def test_offer_outside_the_release_archive_is_refused(self):
        self.s.server.page("/", page("""<script>
(async () => {
  const u = window.__TAVREN_DESKTOP_UPDATE__;
  report('outside', {check: await settle(u.check()), install: await settle(u.install('1.4.0'))});
})();
</script>"""))
        outside = "https://127.0.0.1:%d/download/tavren.AppImage" % harness.UPDATE_PORT
        app = self.s.launch(env={"PROBE_OFFER_URL": outside})
        v = self.s.server.wait_report("outside")["value"]
        self.assertEqual(v["check"], {
            "ok": False, "value": "The update download is outside the release archive"})
        self.assertEqual(v["install"], {
            "ok": False, "value": "The available release changed. Check again before installing."})
        self.assertEqual(self.lines(app, "download "), [])


if __name__ == "__main__":
    harness.main()
