"""Web content in WebKit's sandbox, in the real window: the web process in namespaces of its own,
blind to the home folder, with the page's bootstrap values, commands, events, notifications and a
desktop link working as before; the one line and the unsandboxed shell where bubblewrap is refused;
the off switch."""

# ctest-timeout: 300

import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from notify_service import NotifyService  # noqa: E402

ORG = "6f1c2a4e-9b3d-4c5e-8f70-1a2b3c4d5e6f"
LINK = "tavren-agent://open/threads/7"
TAGS_JSON = '{"distribution":"desktop","shell_version":"0.2.60"}'
REFUSAL = "bwrap: No permissions to create a new namespace (refused for this test)"

# Reports the bootstrap values, then uses the channel: a refused command, a notification and a
# listener for desktop links, whose events it reports as they come.
PAGE = """<!doctype html><html><head><meta charset=utf-8><script>
const report = (kind, value) =>
    fetch('/report', {method: 'POST', body: JSON.stringify({kind, value})});
const settle = (p) => p.then((v) => ({ok: true, value: v === undefined ? null : v}),
                              (e) => ({ok: false, value: String(e)}));
report('view', {redirect: window.__TAVREN_WORKOS_REDIRECT_URI__,
                tags: JSON.stringify(window.__TAVREN_SENTRY_TAGS__),
                ipc: typeof window.__TAVREN_IPC__,
                notifications: typeof window.__TAVREN_NOTIFICATIONS__});
window.__TAVREN_NAVIGATE__ = (arg) => { report('navigate', arg); return true; };
(async () => {
  const ipc = window.__TAVREN_IPC__;
  const n = window.__TAVREN_NOTIFICATIONS__;
  const handler = ipc.callback((payload) => report('event', payload));
  const result = {
    refused: await settle(ipc.invoke('nope', {})),
    listen: await settle(ipc.invoke('event_listen',
                                    {event: 'deep-link://new-url', target: 'main', handler})),
    configure: await settle(n.configure('org:' + %(org)s, false)),
    show: await settle(n.show({id: '123e4567-e89b-12d3-a456-426614174000',
                               organizationId: %(org)s, title: 'From the sandbox',
                               topicKey: 't', sound: false})),
  };
  report('calls', result);
})();
</script></head><body>sandbox</body></html>""" % {"org": json.dumps(ORG)}


def namespace(pid, kind):
    return os.readlink(f"/proc/{pid}/ns/{kind}")


class SandboxTest(harness.TestCase):
    def setUp(self):
        self.service = NotifyService(self.s)
        self.s.server.page("/", PAGE)
        # A file of the user's that web content has no business reading.
        self.secret = os.path.join(self.s.home, "Documents", "secret.txt")
        os.makedirs(os.path.dirname(self.secret), exist_ok=True)
        with open(self.secret, "w") as f:
            f.write("not for web content\n")

    def tearDown(self):
        super().tearDown()
        self.service.stop()

    def launch(self, env=None, refuse_bwrap=False):
        """The shell, optionally in a mount namespace of its own where WebKit's bwrap (at its
        fixed path) is a program that refuses as bwrap does where user namespaces are refused.
        Returns (app, its web process, its UI process)."""
        if not refuse_bwrap:
            app = self.s.launch(env=env)
        else:
            if os.geteuid() != 0 or not shutil.which("unshare"):
                self.skipTest("making bwrap fail needs a mount namespace (root, unshare)")
            fake = os.path.join(self.s.root, "refusing-bwrap")
            with open(fake, "w") as f:
                f.write(f"#!/bin/sh\necho '{REFUSAL}' >&2\nexit 1\n")
            os.chmod(fake, 0o755)
            app = self.s.launch(
                "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                'mount --bind "$0" /usr/bin/bwrap && exec "$@"', fake, harness.executable(),
                exe=shutil.which("unshare"), env=env)
        self.s.wait_window(app)
        webs = harness.wait_until(
            lambda: harness.web_processes(app), 20,
            what="the web process")
        return app, webs[0]

    def check_page(self, app):
        """The bootstrap values and the channel, as before the sandbox."""
        view = self.s.server.wait_report("view", 40)["value"]
        self.assertRegex(view["redirect"], r"^http://127\.0\.0\.1:[1-9][0-9]*/$")
        self.assertEqual(view["tags"], TAGS_JSON)
        self.assertEqual((view["ipc"], view["notifications"]), ("object", "object"))
        calls = self.s.server.wait_report("calls", 40)["value"]
        self.assertEqual(calls["refused"], {"ok": False, "value": "Command nope not allowed by ACL"})
        self.assertTrue(calls["listen"]["ok"], calls)
        self.assertEqual(calls["show"], {"ok": True, "value": None})
        notify = self.service.wait_calls(1, 20)[0]
        self.assertIn("From the sandbox", json.dumps(notify))
        self.assertTrue(app.running())

    def test_web_content_is_confined_and_everything_works(self):
        app, web = self.launch()
        self.check_page(app)
        ui = app.pid
        self.assertNotEqual(namespace(web, "mnt"), namespace(ui, "mnt"))
        self.assertNotEqual(namespace(web, "pid"), namespace(ui, "pid"))
        self.assertNotEqual(namespace(web, "net"), namespace(ui, "net"))
        # Unprivileged, bubblewrap needs a user namespace; as root it makes none.
        self.assertEqual(namespace(web, "user") != namespace(ui, "user"), os.geteuid() != 0)
        # Its root holds the system's libraries and the extension, not the user's files.
        root = f"/proc/{web}/root"
        extension = os.path.join(os.path.dirname(harness.executable()), "web-extensions",
                                 "tavren-web-extension.so")
        self.assertTrue(os.path.exists(root + os.path.realpath(extension)))
        self.assertTrue(os.path.isdir(root + "/usr/lib"))
        self.assertTrue(os.path.exists(self.secret))
        self.assertFalse(os.path.exists(root + self.secret))
        self.assertFalse(os.path.exists(root + os.path.dirname(self.secret)))
        # A desktop link from a second launch reaches the page as navigation and as event.
        later = self.s.launch(LINK)
        self.assertEqual(later.wait(20), 0, later.stderr)
        self.assertEqual(self.s.server.wait_report("navigate", 20)["value"], "path=%2Fthreads%2F7")
        self.assertIn(LINK, json.dumps(self.s.server.wait_report("event", 20)["value"]))
        self.assertNotIn("sandbox", app.stderr)

    def test_refused_or_switched_off_runs_unsandboxed(self):
        line = f"Web content runs without its sandbox: {REFUSAL}"
        cases = [
            # (environment, bwrap refuses, what standard error says of the sandbox)
            (None, True, [line]),
            ({"TAVREN_SANDBOX": "off"}, True, []),   # not even tried: no line
            ({"TAVREN_SANDBOX": "off"}, False, []),
        ]
        for env, refuse, said in cases:
            with self.subTest(env=env, refuse=refuse):
                app, web = self.launch(env, refuse_bwrap=refuse)
                self.check_page(app)
                self.assertEqual(namespace(web, "mnt"), namespace(app.pid, "mnt"))
                self.assertFalse(any(harness.comm(p) == "bwrap" for p in app.descendants()))
                # The only line the shell writes.
                self.assertEqual(app.stderr.splitlines(), said)
                self.tearDown()
                self.setUp()


if __name__ == "__main__":
    harness.main()
