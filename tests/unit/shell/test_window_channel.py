"""The shell in a real window: the command channel, its access check and identity, events,
document-start scripts, navigation and page-load hooks, evaluate, exit and restart.

Runs shell_probe (tests/unit/shell/probe.cpp) with the e2e harness; the hosted origin is
http://127.0.0.1:47310, and http://localhost:47310 (same server) plays another origin.
"""
import json
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.environ.get("TAVREN_SOURCE_DIR", "."), "tests", "e2e"))
import harness  # noqa: E402

HOSTED = harness.HOSTED_ORIGIN
OTHER = "http://localhost:%d" % harness.HOSTED_PORT
REPORT = json.dumps(HOSTED + "/report")

# Page helpers: report(kind, value) and call(cmd, args) -> {ok, value} (never rejects).
HELPERS = """<script>
function report(kind, value) {
  return fetch(%s, {method: 'POST', body: JSON.stringify({kind: kind, value: value})});
}
function call(cmd, args) {
  return window.__TAVREN_IPC__.invoke(cmd, args).then(
      v => ({ok: true, value: v}), e => ({ok: false, value: e}));
}
</script>""" % REPORT


def page(body):
    return "<!doctype html><html><head>%s</head><body>%s</body></html>" % (HELPERS, body)


# A frame page that reports what it sees and what the channel answers it.
FRAME = page("""<script>
(async () => {
  await report('frame', {origin: location.origin, href: location.href,
                         order: typeof window.__PROBE_ORDER__,
                         echo: await call('notification_pending', {from: 'frame'})});
  // A frame of another origin moves itself within its origin: it stays in its frame.
  if (location.origin !== %s && !location.search) location.href = '/frame.html?moved=1';
})();
</script>""" % json.dumps(HOSTED))


class ChannelTest(harness.TestCase):
    def launch(self, *args, env=None):
        app = self.s.launch(*args, env=env)
        return app

    def lines(self, app, prefix):
        return [l[len(prefix):] for l in app.stdout.splitlines() if l.startswith(prefix)]

    def test_admitted_refused_and_decoding_texts_from_the_hosted_page(self):
        self.s.server.page("/", page("""<script>
(async () => {
  const out = {
    order: window.__PROBE_ORDER__,
    echo: await call('notification_pending', {a: [1, 'x']}),
    noArgs: await call('notification_pending'),
    acl: await call('fs_read_file', {path: '/etc/passwd'}),
    notFound: await call('desktop_update_install', {version: '1'}),
    decodeType: await call('notification_test', {sound: 'x'}),
    decodeMissing: await call('notification_test', {}),
    decoded: await call('notification_test', {sound: true, extra: 1}),
    dropped: await call('desktop_update_check'),
    badName: await call(42),
    cyclic: await (() => { const o = {}; o.o = o; return call('notification_pending', o); })(),
  };
  report('page', out);
})();
</script>"""))
        app = self.launch()
        v = self.s.server.wait_report("page")["value"]
        self.assertEqual(v["order"], ["object", "second"])  # channel exists before scripts run
        self.assertEqual(v["echo"], {"ok": True, "value": {
            "args": {"a": [1, "x"]}, "url": HOSTED + "/", "label": "main", "mainFrame": True}})
        self.assertEqual(v["noArgs"]["value"]["args"], None)
        self.assertEqual(v["acl"], {"ok": False, "value": "Command fs_read_file not allowed by ACL"})
        self.assertEqual(v["notFound"],
                         {"ok": False, "value": "Command desktop_update_install not found"})
        self.assertEqual(v["decodeType"], {"ok": False, "value":
            "invalid args `sound` for command `notification_test`: "
            "invalid type: string \"x\", expected a boolean"})
        self.assertEqual(v["decodeMissing"], {"ok": False, "value":
            "invalid args `sound` for command `notification_test`: "
            "command notification_test missing required key sound"})
        self.assertEqual(v["decoded"], {"ok": True, "value": True})
        self.assertEqual(v["dropped"], {"ok": False, "value": "command was dropped"})
        self.assertFalse(v["badName"]["ok"])
        self.assertFalse(v["cyclic"]["ok"])
        self.assertTrue(app.running())

    def test_frames_are_judged_by_their_own_url(self):
        self.s.server.page("/frame.html", FRAME)
        self.s.server.page("/", page("""
<iframe src="/frame.html"></iframe>
<iframe src="%s/frame.html"></iframe>""" % OTHER))
        app = self.launch()
        got = {}
        self.s.server.wait_for(lambda r: r.get("kind") == "frame" and
                               len(self.s.server.reports_of("frame")) >= 2, what="two frames")
        for r in self.s.server.reports_of("frame"):
            got[r["value"]["origin"]] = r["value"]
        self.s.server.wait_for(lambda r: "moved=1" in r.get("value", {}).get("href", ""),
                               what="the frame that moved itself")
        same, cross = got[HOSTED], got[OTHER]
        self.assertEqual(same["echo"], {"ok": True, "value": {
            "args": {"from": "frame"}, "url": HOSTED + "/frame.html", "label": "main",
            "mainFrame": False}})
        self.assertEqual(cross["echo"],
                         {"ok": False, "value": "Command notification_pending not allowed by ACL"})
        # Document-start scripts run in the top frame only.
        self.assertEqual(same["order"], "undefined")
        self.assertEqual(cross["order"], "undefined")
        # Sub-frame loads stay in their frame: the navigation hook sees top-level ones only.
        self.assertEqual(self.lines(app, "nav "), [HOSTED + "/"])

    def test_another_origin_is_refused_every_command(self):
        self.s.server.page("/", page("""<script>
(async () => {
  const names = ['notification_pending', 'notification_test', 'event_listen',
                 'window_toggle_maximize', 'desktop_update_check'];
  const out = {};
  for (const n of names) out[n] = await call(n, {});
  report('other', {order: window.__PROBE_ORDER__, out: out});
})();
</script>"""))
        self.launch(OTHER + "/")
        v = self.s.server.wait_report("other")["value"]
        self.assertEqual(v["order"], ["object", "second"])
        for name, answer in v["out"].items():
            self.assertEqual(answer, {"ok": False, "value": "Command %s not allowed by ACL" % name})

    def test_documents_with_an_opaque_origin_are_refused_every_command(self):
        # Each frame calls the admitted names and reports what it got and which origin it has.
        names = ['notification_pending', 'notification_test', 'notification_show',
                 'notification_configure', 'notification_permission', 'desktop_update_check',
                 'desktop_update_install', 'event_listen', 'event_unlisten',
                 'window_toggle_maximize', 'window_start_dragging']
        calls = """<script>
(async () => {
  const out = {};
  for (const n of %s) out[n] = await call(n, {});
  report('calls', {name: document.title || location.href, origin: self.origin, out: out});
})();
</script>""" % json.dumps(names)
        self.s.server.page("/calls.html", page(calls))
        self.s.server.page("/csp-sandboxed.html", page(calls),
                           headers={"Content-Security-Policy": "sandbox allow-scripts"})
        titled = lambda title: HELPERS + "<title>%s</title>" % title + calls
        self.s.server.page("/", page("""
<iframe sandbox="allow-scripts" src="/calls.html?opaque"></iframe>
<iframe sandbox="allow-scripts allow-same-origin" src="/calls.html?same"></iframe>
<iframe src="/csp-sandboxed.html"></iframe>
<iframe srcdoc="%s"></iframe>
<iframe src="data:text/html,%s"></iframe>""" % (
            titled("srcdoc").replace('"', "&quot;"),
            urllib.parse.quote(titled("data")))))
        self.launch()
        srv = self.s.server
        harness.wait_until(lambda: len(srv.reports_of("calls")) >= 5, 30, what="five frames")
        got = {r["value"]["name"]: r["value"] for r in srv.reports_of("calls")}
        refused = lambda n: {"ok": False, "value": "Command %s not allowed by ACL" % n}
        cases = [  # frame, its origin, whether the hosted commands are open to it
            (HOSTED + "/calls.html?opaque", "null", False),
            (HOSTED + "/calls.html?same", HOSTED, True),  # allow-same-origin keeps the origin
            (HOSTED + "/csp-sandboxed.html", "null", False),  # sandboxed by its response
            ("srcdoc", HOSTED, False),  # hosted origin, but its URL is not on it: as before
            ("data", "null", False),
        ]
        for name, origin, admitted in cases:
            with self.subTest(frame=name):
                self.assertEqual(got[name]["origin"], origin)
                out = got[name]["out"]
                self.assertEqual(sorted(out), sorted(names))
                if admitted:
                    self.assertEqual(out["notification_pending"]["value"]["url"], name)
                    self.assertNotIn(refused("notification_show"), out.values())
                else:
                    for n in names:
                        self.assertEqual(out[n], refused(n))

    def test_a_hosted_page_sandboxed_by_its_response_is_refused(self):
        self.s.server.page("/", page("""<script>
(async () => report('top', {origin: self.origin,
                            pending: await call('notification_pending', {}),
                            maximize: await call('window_toggle_maximize', {})}))();
</script>"""), headers={"Content-Security-Policy": "sandbox allow-scripts"})
        self.launch()
        v = self.s.server.wait_report("top")["value"]
        self.assertEqual(v["origin"], "null")
        self.assertEqual(v["pending"], {"ok": False, "value":
                                        "Command notification_pending not allowed by ACL"})
        self.assertEqual(v["maximize"], {"ok": False, "value":
                                         "Command window_toggle_maximize not allowed by ACL"})

    def test_tampering_gains_nothing(self):
        # The other-origin page takes the channel function of a child document it can reach, then
        # moves that child to the hosted origin and calls through the function it kept.
        self.s.server.page("/frame.html", page("<p>hosted frame</p>"))
        self.s.server.page("/steal.html", page("""<iframe id="f" src="about:blank"></iframe><script>
(async () => {
  const f = document.getElementById('f');
  const stolen = f.contentWindow.__TAVREN_IPC__.invoke;
  await new Promise(r => { f.onload = r; f.src = %s; });
  const viaStolen = await stolen('notification_pending', {}).then(
      v => ({ok: true, value: v}), e => ({ok: false, value: e}));
  report('steal', {viaStolen: viaStolen});
})();
</script>""" % json.dumps(HOSTED + "/frame.html")))
        self.s.server.page("/", page("""<script>
(async () => {
  const out = {};
  const original = window.__TAVREN_IPC__;
  window.__TAVREN_IPC__ = {invoke: () => Promise.resolve('fake')};
  try { delete window.__TAVREN_IPC__; } catch (e) {}
  try { Object.defineProperty(window, '__TAVREN_IPC__', {value: 1}); out.redefined = true; }
  catch (e) { out.redefined = false; }
  try { original.invoke = () => 'x'; } catch (e) {}
  out.same = window.__TAVREN_IPC__ === original;
  out.handlers = typeof (window.webkit && window.webkit.messageHandlers);
  out.echo = await call('notification_pending', {});
  await report('tamper', out);
  location.href = %s;
})();
</script>""" % json.dumps(OTHER + "/steal.html")))
        self.launch()
        v = self.s.server.wait_report("tamper")["value"]
        self.assertEqual(v["redefined"], False)
        self.assertTrue(v["same"])
        self.assertEqual(v["handlers"], "undefined")
        self.assertEqual(v["echo"]["value"]["url"], HOSTED + "/")
        stolen = self.s.server.wait_report("steal")["value"]["viaStolen"]
        self.assertFalse(stolen["ok"], stolen)
        self.assertNotIn("url", json.dumps(stolen))

    def test_a_kept_binding_never_speaks_for_a_later_document(self):
        # A frame of another origin keeps the channel function of an about:blank child it can
        # reach, then gets a hosted document into that child in each way below; every call
        # through the kept function is refused, while the hosted documents' own calls work.
        self.s.server.page("/plain.html", page("""<script>
call('notification_pending', {from: location.search}).then(v => report('own', {
  href: location.href, v: v}));
</script><p>hosted</p>"""))
        self.s.server.page("/blank.html", "<!doctype html><p>other</p>")
        self.s.server.page("/attack.html", page("""<script>
const H = %s, O = %s;
function child(sandbox) {
  const f = document.createElement('iframe');
  if (sandbox !== undefined) f.setAttribute('sandbox', sandbox);
  document.body.appendChild(f);
  return f;
}
// Resolves when the frame has loaded, or after a while if the shell refused the navigation.
function load(f, go) {
  return new Promise(r => { f.onload = () => setTimeout(r, 50); setTimeout(r, 5000); go(); });
}
function via(invoke) {
  return invoke('notification_pending', {}).then(
      v => ({ok: true, value: v}), e => ({ok: false, value: e}));
}
(async () => {
  const out = {};
  // Sandboxed without scripts after the function was taken: the new document runs nothing.
  let f = child(), kept = f.contentWindow.__TAVREN_IPC__.invoke;
  f.setAttribute('sandbox', 'allow-same-origin');
  await load(f, () => { f.src = H + '/plain.html?sandboxed'; });
  out.sandboxed = await via(kept);
  // The child moves itself there, from a document of this origin.
  for (const [name, sandbox] of [['self', 'allow-same-origin allow-scripts'],
                                 ['selfSandboxed', 'allow-same-origin']]) {
    f = child();
    await load(f, () => { f.src = O + '/blank.html'; });
    kept = f.contentWindow.__TAVREN_IPC__.invoke;
    f.setAttribute('sandbox', sandbox);
    const to = H + '/plain.html?' + name;
    await load(f, () => f.contentWindow.eval('location.replace(' + JSON.stringify(to) + ')'));
    out[name] = await via(kept);
  }
  // The same document rewritten: still this origin's.
  f = child(); kept = f.contentWindow.__TAVREN_IPC__.invoke;
  f.contentDocument.open(); f.contentDocument.write('<p>rewritten</p>'); f.contentDocument.close();
  out.rewritten = await via(kept);
  // Back to a hosted document through the history (the shell may refuse the traversal).
  f = child(); kept = f.contentWindow.__TAVREN_IPC__.invoke;
  await load(f, () => { f.src = H + '/plain.html?history'; });
  await load(f, () => { f.src = O + '/blank.html'; });
  await load(f, () => f.contentWindow.history.back());
  out.history = await via(kept);
  report('kept', out);
})().catch(e => report('kept', {error: String(e)}));
</script>""" % (json.dumps(HOSTED), json.dumps(OTHER))))
        self.s.server.page("/", page("""<iframe src="%s/attack.html"></iframe><script>
call('notification_pending', {from: 'top'}).then(v => report('top', v));
</script>""" % OTHER))
        self.launch()
        srv = self.s.server
        out = srv.wait_report("kept", 30)["value"]
        refused = {"ok": False, "value": "Command notification_pending not allowed by ACL"}
        for case in ("sandboxed", "self", "selfSandboxed", "rewritten", "history"):
            with self.subTest(case=case):
                self.assertEqual(out[case], refused)
        self.assertEqual(srv.wait_report("top")["value"]["value"]["url"], HOSTED + "/")
        # The hosted documents that run script answer their own calls, from their own URL.
        harness.wait_until(lambda: len(srv.reports_of("own")) >= 2, 10, what="hosted frames")
        own = {r["value"]["href"]: r["value"]["v"] for r in srv.reports_of("own")}
        for href in (HOSTED + "/plain.html?self", HOSTED + "/plain.html?history"):
            with self.subTest(own=href):
                self.assertEqual(own[href], {"ok": True, "value": {
                    "args": {"from": href[href.index("?"):]}, "url": href, "label": "main",
                    "mainFrame": False}})
        self.assertNotIn(HOSTED + "/plain.html?sandboxed", own)

    def test_oversized_calls_are_refused_unread(self):
        # A frame of another origin sends many large arguments: refused by the rules, unread.
        # The hosted page's own calls are judged by size only once admitted.
        big = "'x'.repeat(%d)" % (8 << 20)
        self.s.server.page("/flood.html", page("""<script>
(async () => {
  const s = %s, out = [];
  for (let i = 0; i < 16; i++) out.push(call('notification_pending', {s: s}));
  report('flood', await Promise.all(out));
})();
</script>""" % big))
        self.s.server.page("/", page("""<iframe src="%s/flood.html"></iframe><script>
(async () => {
  const limit = 1 << 20;
  report('sizes', {
    under: await call('notification_pending', {s: 'x'.repeat(limit - 100)}),
    over: await call('notification_pending', {s: 'x'.repeat(limit)}),
    longName: await call('n'.repeat(300), {}),
    afterwards: await call('notification_pending', {a: 1}),
  });
})();
</script>""" % OTHER))
        app = self.launch()
        srv = self.s.server
        sizes = srv.wait_report("sizes", 30)["value"]
        self.assertEqual(len(sizes["under"]["value"]["args"]["s"]), (1 << 20) - 100)
        self.assertEqual(sizes["over"], {"ok": False, "value": "arguments must be JSON"})
        self.assertEqual(sizes["longName"], {
            "ok": False, "value": "Command %s not allowed by ACL" % ("n" * 300)})
        self.assertEqual(sizes["afterwards"]["value"]["args"], {"a": 1})
        flood = srv.wait_report("flood", 60)["value"]
        self.assertEqual(flood, [{"ok": False, "value":
                                  "Command notification_pending not allowed by ACL"}] * 16)
        self.assertTrue(app.running())

    def test_events_reach_native_listeners_and_subscribed_pages(self):
        self.s.server.page("/", page("""<script>
(async () => {
  const got = [];
  const handler = window.__TAVREN_IPC__.callback(p => got.push(p));
  const sub = await call('event_listen', {event: 'probe://event', target: 'main', handler: handler});
  const other = await call('event_listen', {event: 'probe://other', target: 'main', handler: handler});
  await call('notification_permission', {n: 1});
  await new Promise(r => setTimeout(r, 300));
  const un = await call('event_unlisten', {event: 'probe://event', eventId: sub.value});
  await call('notification_permission', {n: 2});
  await new Promise(r => setTimeout(r, 300));
  const bad = await call('event_listen', {event: 'probe://event', target: 'main'});
  report('events', {sub: sub, other: other, un: un, got: got, bad: bad});
})();
</script>"""))
        app = self.launch()
        v = self.s.server.wait_report("events")["value"]
        self.assertTrue(v["sub"]["ok"] and isinstance(v["sub"]["value"], int), v)
        self.assertNotEqual(v["sub"]["value"], v["other"]["value"])
        self.assertEqual(v["un"], {"ok": True, "value": None})
        self.assertEqual(v["got"], [{"n": 1}])  # the second emit came after unlisten
        self.assertEqual(v["bad"]["value"], "invalid args `handler` for command `event_listen`: "
                         "command event_listen missing required key handler")
        harness.wait_until(lambda: len(self.lines(app, "native-event ")) == 2, 10,
                           what="native listener calls")
        self.assertEqual(self.lines(app, "native-event "), ['{"n":1}', '{"n":2}'])

    def test_ten_thousand_random_calls_all_settle(self):
        self.s.server.page("/", page("""<script>
(async () => {
  const names = ['notification_pending', 'notification_test', 'event_unlisten', 'nope',
                 'desktop_update_check', 'desktop_update_install', '', 'x'.repeat(300), '\u00e9\u2028'];
  const values = [null, undefined, 1, -1.5, 'str', true, [1, [2]], {sound: 'x'}, {sound: false},
                  {event: 'e', eventId: 3}, {deep: {deeper: {deepest: [null]}}}];
  let seed = 7;
  const rnd = n => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed % n; };
  const calls = [];
  for (let i = 0; i < 10000; i++) {
    const name = rnd(5) ? names[rnd(names.length)] : 'r' + rnd(1e6);
    calls.push(window.__TAVREN_IPC__.invoke(name, values[rnd(values.length)]));
  }
  const done = await Promise.allSettled(calls);
  const ok = done.filter(d => d.status === 'fulfilled').length;
  report('flood', {settled: done.length, ok: ok, rejected: done.length - ok,
                   stillWorks: await call('notification_pending', {after: true})});
})();
</script>"""))
        app = self.launch()
        v = self.s.server.wait_report("flood", timeout=120)["value"]
        self.assertEqual(v["settled"], 10000)
        self.assertGreater(v["ok"], 0)
        self.assertGreater(v["rejected"], 0)
        self.assertTrue(v["stillWorks"]["ok"])
        self.assertTrue(app.running())

    def test_commands_that_throw_reject_and_the_shell_goes_on(self):
        self.s.server.page("/", page("""<script>
(async () => {
  const out = {};
  for (let i = 0; i < 3; i++) {
    out['sync' + i] = await call('notification_configure', {sync: true});
    out['task' + i] = await call('notification_configure', {scope: '', push: false});
  }
  out.after = await call('notification_test', {sound: true});
  out.fn = await call('notification_test', () => 1);
  out.symbol = await call('notification_test', Symbol('s'));
  report('throws', out);
})();
</script>"""))
        app = self.launch()
        v = self.s.server.wait_report("throws")["value"]
        for i in range(3):
            self.assertEqual(v["sync%d" % i],
                             {"ok": False, "value": "Command notification_configure failed"})
            self.assertEqual(v["task%d" % i], {"ok": False, "value": "command was dropped"})
        self.assertEqual(v["after"], {"ok": True, "value": True})
        # Arguments that have no JSON form are refused as such, not as a missing key.
        self.assertEqual(v["fn"], {"ok": False, "value": "arguments must be JSON"})
        self.assertEqual(v["symbol"], {"ok": False, "value": "arguments must be JSON"})
        self.assertTrue(app.running())

    def test_hooks_evaluate_and_worker_url(self):
        self.s.server.page("/", page("""<script>
window.__PROBE_ORDER__.push('page');
report('ready', {notification: Notification.permission});
Notification.requestPermission().then(p => report('permission', p));
setTimeout(() => { location.href = 'mailto:someone@example.com'; }, 100);
setTimeout(() => { location.href = '/blocked'; }, 300);
setTimeout(() => report('stayed', location.href), 1500);
</script>"""))
        app = self.launch(env={"PROBE_EVALUATE": "1"})
        self.assertEqual(self.s.server.wait_report("permission")["value"], "denied")
        harness.wait_until(lambda: len(self.lines(app, "eval ")) == 8, 20, what="evaluations")
        evals = dict(l.split(" ", 1) for l in self.lines(app, "eval "))
        self.assertEqual([evals[str(i)] for i in (0, 1, 2, 3, 4, 5, 7)],
                         ["true", "false", "2", "text", "null", "undefined", '{"a":[1,2]}'])
        self.assertNotEqual(evals["6"], "true")
        self.assertIn("boom", evals["6"])
        harness.wait_until(lambda: self.lines(app, "worker-url "), 10, what="worker url")
        self.assertEqual(self.lines(app, "worker-url "), [HOSTED + "/"])
        self.assertIn(HOSTED + "/", self.lines(app, "started "))
        self.assertIn(HOSTED + "/", self.lines(app, "finished "))
        # A refused top-level navigation leaves the page where it is; a scheme the webview cannot
        # show is decided and never loaded.
        self.assertEqual(self.s.server.wait_report("stayed")["value"], HOSTED + "/")
        self.assertEqual(self.lines(app, "nav "),
                         [HOSTED + "/", "mailto:someone@example.com", HOSTED + "/blocked"])


class DownloadTest(harness.TestCase):
    """Downloads started by page content go through the save dialog (answered by the probe as
    PROBE_SAVE says); a frame of another origin starts downloads that are refused unasked."""

    def setUp(self):
        super().setUp()
        self.downloads = os.path.join(self.s.home, "Downloads")
        os.makedirs(self.downloads, exist_ok=True)
        os.makedirs(self.s.xdg_config, exist_ok=True)
        with open(os.path.join(self.s.xdg_config, "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        srv = self.s.server
        srv.page("/report.txt", "hosted link", content_type="text/plain")
        srv.page("/export.bin", "hosted attachment", content_type="application/octet-stream",
                 headers={"Content-Disposition": 'attachment; filename="export.bin"'})
        srv.page("/evil-link.txt", "evil link", content_type="text/plain")
        srv.page("/evil-attach.bin", "evil attachment", content_type="application/octet-stream",
                 headers={"Content-Disposition": 'attachment; filename="evil-attach.bin"'})
        srv.page("/evil.html", page("""<a id="l" download href="/evil-link.txt">x</a><script>
document.getElementById('l').click();
setTimeout(() => { location.href = '/evil-attach.bin'; }, 300);
</script>"""))
        srv.page("/", page("""<a id="l" download href="/report.txt">x</a>
<iframe src="%s/evil.html"></iframe><script>
setTimeout(() => document.getElementById('l').click(), 200);
setTimeout(() => { const f = document.createElement('iframe'); f.src = '/export.bin';
                   document.body.appendChild(f); }, 600);
</script>""" % OTHER))

    def written(self):
        found = []
        for root, _, files in os.walk(self.s.root):
            found += [os.path.join(root, f) for f in files
                      if f.startswith(("report", "export", "evil")) and "logs" not in root]
        return sorted(found)

    def wait_evil_served(self):
        for path in ("/evil-link.txt", "/evil-attach.bin"):
            self.s.server.wait_request(lambda r, p=path: r.path == p, what=path)

    def test_saved_where_the_user_chose_and_never_for_another_origin(self):
        chosen = os.path.join(self.s.tmp, "chosen")
        os.makedirs(chosen)
        app = self.s.launch(env={"PROBE_SAVE": chosen})
        want = [os.path.join(chosen, "export.bin"), os.path.join(chosen, "report.txt")]
        harness.wait_until(lambda: all(os.path.exists(w) for w in want), 20, what="saved files")
        self.wait_evil_served()
        harness.wait_until(lambda: len(self.lines(app)) >= 2, 10, what="dialogs")
        import time
        time.sleep(1.5)
        self.assertEqual(sorted(self.lines(app)), [os.path.join(self.downloads, "export.bin"),
                                                   os.path.join(self.downloads, "report.txt")])
        with open(want[0]) as f:
            self.assertEqual(f.read(), "hosted attachment")
        with open(want[1]) as f:
            self.assertEqual(f.read(), "hosted link")
        self.assertEqual(self.written(), want)
        self.assertTrue(app.running())

    def test_cancelled_writes_nothing(self):
        app = self.s.launch(env={"PROBE_SAVE": "cancel"})
        harness.wait_until(lambda: len(self.lines(app)) >= 2, 20, what="dialogs")
        self.wait_evil_served()
        import time
        time.sleep(1.5)
        self.assertEqual(len(self.lines(app)), 2)
        self.assertEqual(self.written(), [])
        self.assertTrue(app.running())

    def lines(self, app):
        return [l[len("save-dialog "):] for l in app.stdout.splitlines()
                if l.startswith("save-dialog ")]


class LifecycleTest(harness.TestCase):
    def test_setup_failure_message_and_status(self):
        app = self.s.launch(env={"PROBE_SETUP_FAIL": "no socket"})
        self.assertEqual(app.wait(30), 101)
        self.assertEqual(app.stderr,
                         "Failed to setup app: error encountered during setup hook: no socket\n")

    def test_exit_code_requested_from_a_worker(self):
        self.s.server.page("/", page("<p>x</p>"))
        app = self.s.launch(env={"PROBE_EXIT_CODE": "3"})
        self.assertEqual(app.wait(30), 3)

    def test_restart_relaunches_with_the_same_arguments(self):
        self.s.server.page("/", page("<p>x</p>"))
        mark = os.path.join(self.s.tmp, "restart-mark")
        app = self.s.launch(HOSTED + "/", env={"PROBE_RESTART": mark})
        self.assertEqual(app.wait(30), 0)
        def read():
            with open(mark) as f:
                return f.read()
        harness.wait_until(lambda: "relaunched" in read(), 30, what="the relaunch")
        lines = read().split()
        self.assertEqual(lines[0], "first")
        self.assertNotEqual(lines[1], lines[3])  # another process
        # The relaunched shell got the same start page (its only argument).
        self.s.server.wait_request(lambda r: r.path == "/" and
                                   sum(1 for q in self.s.server.requests if q.path == "/") >= 2,
                                   what="second page load")


if __name__ == "__main__":
    harness.main()
