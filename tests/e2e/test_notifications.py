"""The page's notifications object in the real window: every command as the page sees it, the
Notify calls that reach a recording notification service, the scope across a reload, and the
object's absence where the page is not the hosted origin."""

# ctest-timeout: 240

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from notify_service import NotifyService  # noqa: E402

ORG = "6f1c2a4e-9b3d-4c5e-8f70-1a2b3c4d5e6f"
OTHER_ORG = "00000000-0000-0000-0000-000000000001"
ID = "123e4567-e89b-12d3-a456-426614174000"
BODY = "Open Tavren to see the update."
TEST_TITLE = "Your Tavren notifications are working"

# Runs each step in order and reports {"kind": name, "ok": resolved?, "value": what came back}.
PAGE = """<!doctype html><html><head><title>notifications</title><script>
const report = (body) => fetch('/report', {method: 'POST', body: JSON.stringify(body)});
const n = window.__TAVREN_NOTIFICATIONS__;
const notice = (org, extra) => Object.assign(
    {id: %(id)s, organizationId: org, title: 'Reply in #general', topicKey: 'thread:1',
     sound: true}, extra || {});
async function step(kind, f) {
  try {
    const value = await f();
    await report({kind, ok: true, value: value === undefined ? '(undefined)' :
                                          typeof value === 'function' ? '(function)' : value});
  } catch (e) {
    await report({kind, ok: false, value: e});
  }
}
async function main() {
  // The first load runs FIRST and reloads the page; the reload runs SECOND.
  const phase = sessionStorage.getItem('phase') || 'first';
  await report({kind: 'loaded', phase, type: typeof n, keys: n ? Object.keys(n) : null});
  if (!n) return;
  if (phase === 'first') {
    %(first)s
    await report({kind: 'done', phase});
    sessionStorage.setItem('phase', 'second');
    location.reload();
  } else {
    %(second)s
    const frame = document.createElement('iframe');
    frame.src = %(frame)s;
    document.body.appendChild(frame);
    await report({kind: 'done', phase});
  }
}
main();
</script></head><body>notifications</body></html>"""

FIRST = """
  await step('show-unconfigured', () => n.show(notice(%(org)s)));
  await step('permission', () => n.permission());
  await step('permission-false', () => n.permission(false));
  await step('permission-true', () => n.permission(true));
  await step('test-true', () => n.test(true));
  await step('test-false', () => n.test(false));
  await step('test-none', () => n.test());
  await step('configure-no-push', () => n.configure('org:' + %(org)s));
  await step('configure', () => n.configure('org:' + %(org)s, false));
  await step('show', () => n.show(notice(%(org)s, {title: 'Ünïcödé ✓'})));
  await step('show-array', () => n.show([%(id)s, %(org)s, 'As array', 'k', false]));
  await step('show-extra', () => n.show(notice(%(org)s, {title: 'Extra', urgent: 1})));
  await step('show-other', () => n.show(notice(%(other)s)));
  await step('show-bad-id', () => n.show(notice(%(org)s, {id: %(id)s.replaceAll('-', '')})));
  await step('show-long-title', () => n.show(notice(%(org)s, {title: 'é'.repeat(100) + 'a'})));
  await step('show-no-sound', () => { const x = notice(%(org)s); delete x.sound; return n.show(x); });
  await step('show-sound-text', () => n.show(notice(%(org)s, {sound: 'yes'})));
  await step('configure-long', () => n.configure('x'.repeat(101), true));
  await step('configure-nul', () => n.configure('org:\\u0000' + %(org)s, true));
  await step('show-kept-scope', () => n.show(notice(%(org)s, {title: 'Kept'})));
  await step('pending', () => n.pending());
  await step('listen', async () => { const u = await n.listen(() => {}); return [typeof u, u()]; });
  await step('web-permission', () => Notification.requestPermission());
  await step('web-notification', () => { new Notification('web page notification'); return Notification.permission; });
""" % {"org": json.dumps(ORG), "other": json.dumps(OTHER_ORG), "id": json.dumps(ID)}

# After a reload the object is new but the scope set before is still in force.
SECOND = """
  await step('show-after-reload', () => n.show(notice(%(org)s, {title: 'After reload'})));
  await step('configure-empty', () => n.configure('', true));
  await step('show-disabled', () => n.show(notice(%(org)s)));
""" % {"org": json.dumps(ORG)}

# A frame of another origin inside the hosted page: no object, and the channel refuses it.
FRAME = """<!doctype html><script>
const report = (body) => fetch(%(report)s, {method: 'POST', body: JSON.stringify(body)});
const ipc = window.__TAVREN_IPC__;
report({kind: 'frame-loaded', type: typeof window.__TAVREN_NOTIFICATIONS__,
        origin: location.origin});
(ipc ? ipc.invoke('notification_test', {sound: false}) : Promise.reject('no channel')).then(
    (v) => report({kind: 'frame-call', ok: true, value: v}),
    (e) => report({kind: 'frame-call', ok: false, value: e}));
</script>""" % {"report": json.dumps(harness.HOSTED_ORIGIN + "/report")}


def page(frame_url):
    return PAGE % {"id": json.dumps(ID), "first": FIRST, "second": SECOND,
                   "frame": json.dumps(frame_url)}


def bridge_error(key, command, reason):
    return f"invalid args `{key}` for command `{command}`: {reason}"


class NotificationsTest(harness.TestCase):
    def setUp(self):
        self.service = NotifyService(self.s)

    def tearDown(self):
        super().tearDown()
        self.service.stop()

    def results(self, phase):
        srv = self.s.server
        srv.wait_for(lambda r: r.get("kind") == "done" and r.get("phase") == phase, 60,
                     f"the {phase} page to finish")
        return srv

    def test_every_command_as_the_page_sees_it(self):
        srv = self.s.server
        other = harness.OtherSite(
            lambda path: (200, {"Content-Type": "text/html; charset=utf-8"}, FRAME.encode()))
        self.addCleanup(other.close)
        srv.page("/", page(other.origin + "/frame"))
        app = self.s.launch()
        self.s.wait_window(app)
        self.results("first")
        loaded = srv.reports_of("loaded")[0]
        self.assertEqual(loaded["type"], "object")
        self.assertEqual(loaded["keys"],
                         ["permission", "configure", "test", "show", "pending", "listen"])

        def got(kind):
            (r,) = srv.reports_of(kind)
            return r["ok"], r["value"]

        disabled = (False, "Notifications are disabled for this scope")
        invalid = (False, "Invalid notification")
        bad_scope = (False, "Invalid notification scope")
        expected = {
            "show-unconfigured": disabled,
            "permission": (True, "granted"),
            "permission-false": (True, "granted"),
            "permission-true": (True, "granted"),
            "test-true": (True, None),
            "test-false": (True, None),
            "test-none": (False, bridge_error(
                "sound", "notification_test",
                "command notification_test missing required key sound")),
            "configure-no-push": (False, bridge_error(
                "push", "notification_configure",
                "command notification_configure missing required key push")),
            "configure": (True, {"installationId": ""}),
            "show": (True, None),
            "show-array": (True, None),
            "show-extra": (True, None),
            "show-other": disabled,
            "show-bad-id": invalid,
            "show-long-title": invalid,
            "show-no-sound": (False, bridge_error("notice", "notification_show",
                                                  "missing field `sound`")),
            "configure-long": bad_scope,
            "configure-nul": bad_scope,
            "show-kept-scope": (True, None),
            "pending": (True, []),
            "listen": (True, ["function", None]),
        }
        for kind, want in expected.items():
            with self.subTest(kind):
                self.assertEqual(got(kind), want)
        ok, text = got("show-sound-text")
        self.assertFalse(ok)
        self.assertTrue(text.startswith(bridge_error("notice", "notification_show",
                                                     "invalid type: ")), text)
        # The page's standard Notification object is refused by the webview.
        self.assertEqual(got("web-permission"), (True, "denied"))

        # The page reloaded itself: a new object, the scope set before still in force.
        self.results("second")
        self.assertEqual(srv.reports_of("loaded")[1]["type"], "object")
        self.assertEqual(got("show-after-reload"), (True, None))
        self.assertEqual(got("configure-empty"), (True, {"installationId": ""}))
        self.assertEqual(got("show-disabled"), disabled)

        # A document of another origin has no object and cannot call the commands.
        frame = srv.wait_report("frame-loaded")
        self.assertEqual((frame["type"], frame["origin"]), ("undefined", other.origin))
        self.assertEqual(srv.wait_report("frame-call")["value"],
                         "Command notification_test not allowed by ACL")

        # Exactly the shown notices reached the service, each as one Notify call.
        self.service.wait_calls(7)
        time.sleep(1)  # room for a call that should not come
        calls = self.service.calls()
        exe = os.path.basename(harness.executable())
        summaries = sorted(c["summary"] for c in calls)
        self.assertEqual(summaries, sorted([TEST_TITLE, TEST_TITLE, "Ünïcödé ✓", "As array",
                                            "Extra", "Kept", "After reload"]))
        for c in calls:
            self.assertEqual(c["destination"], "org.freedesktop.Notifications")
            self.assertEqual(c["path"], "/org/freedesktop/Notifications")
            self.assertEqual(c["interface"], "org.freedesktop.Notifications")
            self.assertEqual(c["member"], "Notify")
            self.assertEqual(c["signature"], "(susssasa{sv}i)")
            self.assertEqual((c["app_name"], c["replaces_id"], c["app_icon"]), (exe, 0, exe))
            self.assertEqual((c["body"], c["actions"], c["hints"], c["expire_timeout"]),
                             (BODY, [], "@a{sv} {}", -1))
        # One connection carried them all.
        self.assertEqual(len({c["sender"] for c in calls}), 1)


if __name__ == "__main__":
    harness.main()
