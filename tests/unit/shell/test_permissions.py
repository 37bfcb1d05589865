"""Permission requests in a real window: getUserMedia from the hosted page asks the user (the
prompt answered through the probe's seam), and is denied without a question everywhere else.

Runs shell_probe (tests/unit/shell/probe.cpp) with WebKit's mock capture devices; the hosted origin
is http://127.0.0.1:47310, and http://localhost:47310 (same server) plays another origin.
"""
import json
import os
import stat
import sys

sys.path.insert(0, os.path.join(os.environ.get("TAVREN_SOURCE_DIR", "."), "tests", "e2e"))
import harness  # noqa: E402

HOSTED = harness.HOSTED_ORIGIN
OTHER = "http://localhost:%d" % harness.HOSTED_PORT
PROMPT = "permission-prompt "

# ask(where): getUserMedia({audio: true}) and then the device names; reports what came of it.
ASK = """<script>
async function ask(where) {
  const out = {where: where};
  try {
    const stream = await navigator.mediaDevices.getUserMedia({audio: true});
    const track = stream.getAudioTracks()[0];
    out.track = {kind: track.kind, state: track.readyState};
  } catch (e) {
    out.error = e.name;
  }
  try {
    const devices = await navigator.mediaDevices.enumerateDevices();
    out.labelled = devices.some(d => d.label);
  } catch (e) {
    out.devicesError = e.name;
  }
  try {
    out.query = (await navigator.permissions.query({name: 'microphone'})).state;
  } catch (e) {
    out.query = e.name;
  }
  fetch(%s, {method: 'POST', body: JSON.stringify({kind: 'media', value: out})});
}
</script>""" % json.dumps(HOSTED + "/report")


def page(body):
    return "<!doctype html><html><head>%s</head><body>%s</body></html>" % (ASK, body)


class PermissionTest(harness.TestCase):
    def launch(self, answer, *args):
        return self.s.launch(*args, env={"PROBE_MOCK_CAPTURE": "1", "PROBE_PERMISSION": answer})

    def prompts(self, app):
        return [l[len(PROMPT):] for l in app.stdout.splitlines() if l.startswith(PROMPT)]

    def ask_from_the_top(self, answer):
        self.s.server.forget()
        app = self.launch(answer)
        v = self.s.server.wait_report("media", 40)["value"]
        prompts = self.prompts(app)
        app.stop()
        return v, prompts

    def test_the_hosted_page_is_asked_and_the_answer_decides(self):
        self.s.server.page("/", page("<script>ask('top')</script>"))
        v, prompts = self.ask_from_the_top("allow")
        self.assertEqual(v["track"], {"kind": "audio", "state": "live"})
        self.assertTrue(v["labelled"])  # device names follow the microphone's answer
        self.assertEqual(v["query"], "granted")
        self.assertEqual(prompts, [HOSTED + " microphone | Tavren (" + HOSTED +
                                   ") asks to use your microphone."])
        v, prompts = self.ask_from_the_top("deny")
        self.assertEqual(v["error"], "NotAllowedError")
        self.assertNotIn("track", v)
        self.assertFalse(v["labelled"])
        self.assertEqual(v["query"], "denied")
        self.assertEqual(len(prompts), 1)  # an answer for this run only is asked again next run

    def test_a_remembered_answer_holds_after_a_restart_until_withdrawn(self):
        self.s.server.page("/", page("<script>ask('top')</script>"))
        remembered = os.path.join(self.s.xdg_data, "com.usetavren.agent", "permissions")
        try:
            v, prompts = self.ask_from_the_top("allow remember")
            self.assertEqual((v["track"]["state"], len(prompts)), ("live", 1))
            self.assertEqual(stat.S_IMODE(os.stat(remembered).st_mode), 0o600)
            with open(remembered) as f:
                self.assertIn("allow microphone " + HOSTED + "\n", f.read())
            # The prompt would deny now: the remembered answer is given without it.
            v, prompts = self.ask_from_the_top("deny")
            self.assertEqual((v["track"]["state"], prompts), ("live", []))
            # Withdrawn with the shell's own option, the next request asks again.
            done = self.s.run([harness.executable("tavren-desktop-e2e"), "--forget-permissions"])
            self.assertEqual((done.returncode, done.stderr), (0, ""))
            self.assertFalse(os.path.exists(remembered))
            v, prompts = self.ask_from_the_top("deny")
            self.assertEqual((v["error"], len(prompts)), ("NotAllowedError", 1))
        finally:
            if os.path.exists(remembered):
                os.unlink(remembered)

    def test_every_other_document_is_denied_without_a_question(self):
        frame = page("<script>ask(location.search.slice(1))</script>")
        self.s.server.page("/frame.html", frame)
        self.s.server.page("/", page("""
<iframe allow="microphone" src="/frame.html?same-origin-frame"></iframe>
<iframe allow="microphone" src="%s/frame.html?other-origin-frame"></iframe>
<iframe allow="microphone" sandbox="allow-scripts allow-same-origin"
        src="/frame.html?sandboxed-frame"></iframe>
<iframe allow="microphone" sandbox="allow-scripts" src="/frame.html?opaque-frame"></iframe>
<script>
Notification.requestPermission().then(p => fetch('/report', {method: 'POST',
    body: JSON.stringify({kind: 'notification', value: p})}));
</script>""" % OTHER))
        app = self.launch("allow")
        frames = ["same-origin-frame", "other-origin-frame", "sandboxed-frame", "opaque-frame"]
        harness.wait_until(lambda: len(self.s.server.reports_of("media")) >= len(frames), 40,
                           what="every frame's answer")
        got = {r["value"]["where"]: r["value"] for r in self.s.server.reports_of("media")}
        for where in frames:
            with self.subTest(frame=where):
                self.assertEqual(got[where]["error"], "NotAllowedError")
                self.assertFalse(got[where].get("labelled"))
        self.assertEqual(self.s.server.wait_report("notification")["value"], "denied")
        app.stop()
        # Another origin's top-level page.
        self.s.server.forget()
        self.s.server.page("/", page("<script>ask('other-top')</script>"))
        other = self.launch("allow", OTHER + "/")
        v = self.s.server.wait_report("media", 40)["value"]
        self.assertEqual(v["error"], "NotAllowedError")
        self.assertEqual(self.prompts(app) + self.prompts(other), [])


if __name__ == "__main__":
    harness.main()
