"""Files dropped onto the window with a real XDND drag: a small GTK drag source (e2e_drag_source)
offers the files, real pointer input (XTEST) drags them onto the shell's page. What lands on the
page's drop zone reaches its drop event as File objects; a drop anywhere else loads nothing and
opens nothing; a drop onto another origin's frame goes to that frame alone."""
# ctest-timeout: 400

import base64
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_context_menu import XInput  # noqa: E402

HOSTED = harness.HOSTED_ORIGIN
OTHER = "http://localhost:%d" % harness.HOSTED_PORT
REPORT = json.dumps(HOSTED + "/report")

# Each document reports the files of a drop it takes: name, type, size and bytes (base64).
FILES = """<script>
function report(kind, value) {
  fetch(%s, {method: 'POST', body: JSON.stringify({kind: kind, value: value})});
}
async function files(list) {
  const out = [];
  for (const f of list) {
    const bytes = new Uint8Array(await f.arrayBuffer());
    out.push({name: f.name, type: f.type, size: f.size,
              bytes: btoa(String.fromCharCode.apply(null, bytes)), file: f instanceof File});
  }
  return out;
}
function dropZone(el, kind) {
  let over = false;  // said once a drag, so that the test lets go only when the page is ready
  el.addEventListener('dragover', e => {
    e.preventDefault();
    if (!over) report(kind + '-over', null);
    over = true;
  });
  el.addEventListener('drop', async e => {
    e.preventDefault();
    over = false;
    report(kind + '-types', Array.from(e.dataTransfer.types));
    report(kind, {files: await files(e.dataTransfer.files), href: location.href});
  });
}
</script>""" % REPORT

PAGE = """<!doctype html><html><head>%s</head><body style='margin:0;min-height:100vh'>
<div id=zone style='position:absolute;left:100px;top:100px;width:200px;height:200px;background:#cde'>
  drop here</div>
<iframe id=frame src='%s/frame.html' style='position:absolute;left:400px;top:100px;width:300px;
  height:200px;border:0'></iframe>
<script>
dropZone(document.getElementById('zone'), 'zone');
// Every drop the top document sees, wherever it lands; then, a moment later, that it still stands.
let over = false;
addEventListener('dragover', e => {
  if (!over && e.target.localName === 'body') report('top-over', null);
  over = true;
});
addEventListener('drop', e => {
  over = false;
  report('top-drop', {target: e.target.id || e.target.localName});
  setTimeout(() => report('alive', location.href), 1000);
});
addEventListener('load', () => {
  const rects = {};
  for (const id of ['zone', 'frame']) {
    const r = document.getElementById(id).getBoundingClientRect();
    rects[id] = [r.left + r.width / 2, r.top + r.height / 2];
  }
  report('loaded', rects);
});
</script></body></html>""" % (FILES, OTHER)

FRAME = """<!doctype html><html><head>%s</head>
<body style='margin:0;width:100vw;height:100vh;background:#edc'>
<script>dropZone(document.body, 'frame');</script></body></html>""" % FILES


class DropTest(harness.TestCase):
    def setUp(self):
        self.s.fake_program("xdg-open")
        self.input = XInput(self.s.display)
        self.sources = []

    def tearDown(self):
        for proc in self.sources:
            harness._stop_process(proc)
        self.input.close()
        super().tearDown()

    def source(self, paths):
        """Starts the drag source for `paths` at the screen's top-left corner."""
        proc = subprocess.Popen([harness.executable("e2e_drag_source"), *paths],
                                env=self.s.env(), stdout=subprocess.PIPE, text=True,
                                preexec_fn=harness._die_with_parent)
        self.sources.append(proc)
        line = harness.wait_until(lambda: proc.stdout.readline(), 20, what="the drag source")
        self.assertEqual(line.strip(), "ready")
        return proc

    def drag(self, x, y, ready, start=(80, 60)):
        """Presses on the drag source, moves to (x, y) on the screen and lets go there once the
        report `ready` says the document there has seen the drag."""
        move = lambda px, py: (self.input.xtst.XTestFakeMotionEvent(self.input.d, -1, int(px),
                                                                      int(py), 0),
                               self.input.x11.XSync(self.input.d, 0), time.sleep(0.05))
        move(*start)
        time.sleep(0.3)
        move(start[0] + 1, start[1])  # the document under the pointer knows it is there
        time.sleep(0.3)
        self.input.xtst.XTestFakeButtonEvent(self.input.d, 1, 1, 0)
        self.input.x11.XSync(self.input.d, 0)
        time.sleep(0.5)  # the source takes the press before the drag begins
        for i in range(1, 6):  # past GTK's drag threshold
            move(start[0] + 4 * i, start[1] + 4 * i)
        steps = 20
        sx, sy = start[0] + 20, start[1] + 20
        for i in range(1, steps + 1):
            move(sx + (x - sx) * i / steps, sy + (y - sy) * i / steps)
        # XDND asks the page at each move; let go only once it has answered.
        try:
            deadline = time.monotonic() + 20
            dx = 1
            while not self.s.server.reports_of(ready) and time.monotonic() < deadline:
                time.sleep(0.2)
                move(x + dx, y)
                dx = -dx
            self.assertTrue(self.s.server.reports_of(ready), "no dragover reached the page")
            time.sleep(0.5)
        finally:
            self.input.xtst.XTestFakeButtonEvent(self.input.d, 1, 0, 0)
            self.input.x11.XSync(self.input.d, 0)

    def test_drops_reach_the_document_under_them_and_never_navigate(self):
        srv = self.s.server
        srv.page("/frame.html", FRAME)
        contents = {"notes.txt": b"hello, agent\n", "data.json": b'{"a": [1, 2]}',
                    "pixel.png": bytes(range(256)) * 3}
        paths = {}
        for name, data in contents.items():
            paths[name] = os.path.join(self.s.tmp, name)
            with open(paths[name], "wb") as f:
                f.write(data)
        page_url = HOSTED + "/"
        srv.page("/", PAGE)
        app = self.s.launch()
        win = self.s.wait_window(app)
        rects = srv.wait_report("loaded", 30)["value"]
        at = lambda name: (win.x + rects[name][0], win.y + rects[name][1])
        outside = (win.x + 150, win.y + 600)
        srv.forget()
        loads = []  # every page request after the first load: none is expected
        expected = lambda names: [{"name": n, "type": t, "size": len(contents[n]),
                                   "bytes": base64.b64encode(contents[n]).decode(), "file": True}
                                  for n, t in names]
        cases = [  # what is dragged, where to, which document takes it
            (["notes.txt"], at("zone"), "zone", [("notes.txt", "text/plain")]),
            (["notes.txt", "data.json", "pixel.png"], at("zone"), "zone",
             [("notes.txt", "text/plain"), ("data.json", "application/json"),
              ("pixel.png", "image/png")]),
            (["notes.txt"], outside, None, []),
            (["data.json"], at("frame"), "frame", [("data.json", "application/json")]),
        ]
        for names, (x, y), taker, files in cases:
            with self.subTest(names=names, taker=taker):
                loads += [r.path for r in srv.requests if r.method == "GET"]
                srv.forget()
                source = self.source([paths[n] for n in names])
                self.drag(x, y, (taker or "top") + "-over")
                if taker:
                    got = srv.wait_report(taker, 20)["value"]
                    # As a browser shows a drop of files.
                    self.assertEqual(srv.wait_report(taker + "-types")["value"][0], "Files")
                    self.assertEqual(got["files"], expected(files))
                    self.assertEqual(got["href"], page_url if taker == "zone"
                                     else OTHER + "/frame.html")
                if taker != "frame":
                    # The top document saw its drop, and still stands a moment later.
                    self.assertEqual(srv.wait_report("top-drop")["value"]["target"],
                                     "zone" if taker else "body")
                    self.assertEqual(srv.wait_report("alive")["value"], page_url)
                else:
                    time.sleep(1.5)
                    self.assertEqual(srv.reports_of("top-drop"), [])
                harness._stop_process(source)
        self.assertTrue(app.running())
        self.assertEqual(self.s.calls("xdg-open"), [])
        # Nothing loaded the page again or went anywhere else.
        loads += [r.path for r in srv.requests if r.method == "GET"]
        self.assertEqual(loads, [])


if __name__ == "__main__":
    harness.main()
