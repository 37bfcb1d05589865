"""Soak: the hosted page fires COUNT random commands with random arguments (valid, invalid, huge,
nested) in batches, while three sub-frames of three origins keep navigating and calling, and the
notification service answers each Notify only after a delay, with web content in its sandbox (the
shell's default; the run fails if the web process is not in a mount namespace of its own). Every
promise must settle, the shell must survive, and the resident memory of the shell and of its web
process at the end must stay within 10 % of the value after the first 100,000 calls.

Usage: python3 bench/soak/run.py <build folder> [count] [service delay ms]
"""

import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
COUNT = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
DELAY_MS = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
# Calls after which the first memory figure is taken: past the warm-up (a tenth of a short run).
BASELINE = min(100_000, COUNT // 10)
BATCH = 500        # calls in flight at once
os.environ.setdefault("TAVREN_E2E_EXE", os.path.join(BUILD, "bin", "tavren-desktop-e2e"))

import harness  # noqa: E402
from notify_service import NotifyService  # noqa: E402

ORG = "6f1c2a4e-9b3d-4c5e-8f70-1a2b3c4d5e6f"

# Shared by the top page and the frames: a seeded generator of calls.
CALLS_JS = r"""
const NAMES = ['notification_show', 'notification_test', 'notification_pending',
  'notification_configure', 'notification_permission', 'event_listen', 'event_unlisten',
  'window_toggle_maximize', 'nope', '', 'notification_show\u0000x', '\u00e9\u2028'];
const ORG = %(org)s;
function nested(depth) { let v = [1]; for (let i = 0; i < depth; i++) v = {v: v, i: i}; return v; }
const HUGE = 'x'.repeat(256 * 1024);
const DEEP = nested(20000);  // deeper than JSON.stringify can go
let seed = %(seed)d;
function rnd(n) {  // mulberry32: exact in 32-bit integer arithmetic
  seed = (seed + 0x6d2b79f5) | 0;
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
  return ((t ^ (t >>> 14)) >>> 0) %% n;
}
function uuid() { return 'xxxxxxxx-xxxx-4xxx-8xxx-xxxxxxxxxxxx'.replace(/x/g, () => rnd(16).toString(16)); }
function notice() {
  return {id: uuid(), organizationId: rnd(4) ? ORG : uuid(), title: 'soak ' + rnd(1000),
          topicKey: 't', sound: !!rnd(2)};
}
function randomArgs() {
  switch (rnd(16)) {
    case 0: return undefined;
    case 1: return null;
    case 2: return rnd(1e9);
    case 3: return 'text';
    case 4: return [1, 'a', null];
    case 5: return {notice: notice()};
    case 6: return {notice: [uuid(), ORG, 'array form', 't', false]};
    case 7: return {notice: {id: 'bad'}};
    case 8: return {sound: rnd(2) === 0};
    case 9: return {scope: rnd(8) ? 'org:' + ORG : 'x'.repeat(101), push: false};
    case 10: return {request: true};
    case 11: return {event: 'soak://e', target: 'main', handler: rnd(100)};
    case 12: return {event: 'soak://e', eventId: rnd(100)};
    case 13: return rnd(20) ? {big: 'y'.repeat(rnd(4096))} : {huge: HUGE};
    case 14: return rnd(50) ? nested(rnd(64)) : DEEP;
    default: return () => 1;
  }
}
function randomCall() {
  const name = rnd(8) ? NAMES[rnd(NAMES.length)] : 'r' + rnd(1e6);
  return window.__TAVREN_IPC__.invoke(name, randomArgs());
}
function post(kind, value) {
  return fetch('/report', {method: 'POST', body: JSON.stringify({kind: kind, value: value})});
}
"""

TOP = """<!doctype html><html><head><meta charset=utf-8><script>%(calls)s
async function main() {
  await window.__TAVREN_IPC__.invoke('notification_configure', {scope: 'org:' + ORG, push: false});
  let done = 0, settled = 0, ok = 0;
  const reasons = new Map();
  const t0 = performance.now();
  while (done < %(count)d) {
    const n = Math.min(%(batch)d, %(count)d - done);
    const batch = [];
    for (let i = 0; i < n; i++) batch.push(randomCall());
    const results = await Promise.allSettled(batch);
    settled += results.length;
    ok += results.filter(r => r.status === 'fulfilled').length;
    for (const r of results)
      if (r.status === 'rejected') {
        const why = String(r.reason).slice(0, 60);
        reasons.set(why, (reasons.get(why) || 0) + 1);
      }
    const before = done;
    done += n;
    if (Math.floor(before / 10000) !== Math.floor(done / 10000) || done === %(count)d)
      await post('progress', {done, settled, ok, ms: performance.now() - t0});
  }
  const top = [...reasons.entries()].sort((a, b) => b[1] - a[1]).slice(0, 12);
  await post('done', {done, settled, ok, ms: performance.now() - t0, reasons: top});
}
main().catch(e => post('error', String(e && e.stack || e)));
</script></head><body>
<iframe src="%(a)s/frame.html?seed=11"></iframe>
<iframe src="%(b)s/frame.html?seed=12"></iframe>
<iframe src="%(c)s/frame.html?seed=13"></iframe>
</body></html>"""

# A frame fires a few calls (refused by the access rules unless it is on the hosted origin), then
# moves on to its next document.
FRAME = """<!doctype html><html><head><meta charset=utf-8><script>%(calls)s
(async () => {
  const n = Number(new URLSearchParams(location.search).get('n') || 0);
  const calls = [];
  for (let i = 0; i < 20; i++) calls.push(randomCall());
  await Promise.allSettled(calls);
  setTimeout(() => { location.href = '/frame.html?n=' + (n + 1) + '&seed=' + rnd(1000); }, 150);
})();
</script></head><body>frame</body></html>"""


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def sandboxed(app):
    """Whether the web process runs in a mount namespace other than the shell's."""
    webs = harness.web_processes(app)
    try:
        return bool(webs) and all(os.readlink(f"/proc/{p}/ns/mnt") !=
                                  os.readlink(f"/proc/{app.pid}/ns/mnt") for p in webs)
    except OSError:
        return False


def memory(app):
    """Resident KiB of the shell and of its web process(es)."""
    web = sum(rss_kib(p) for p in harness.web_processes(app))
    return rss_kib(app.pid), web


def main():
    frame_page = lambda seed: (FRAME % {"calls": CALLS_JS % {"org": json.dumps(ORG), "seed": seed}}
                               ).encode()
    with harness.Session() as session:
        third = harness.OtherSite(lambda path: (200, {"Content-Type": "text/html"},
                                                frame_page(int(time.monotonic() * 1000) % 997)))
        service = NotifyService(session, DELAY_MS)
        try:
            session.server.page("/frame.html", frame_page(5).decode())
            other = "http://localhost:%d" % harness.HOSTED_PORT
            session.server.page("/", TOP % {
                "calls": CALLS_JS % {"org": json.dumps(ORG), "seed": 7}, "count": COUNT,
                "batch": BATCH, "a": harness.HOSTED_ORIGIN, "b": other, "c": third.origin})
            app = session.launch()
            first = session.server.wait_for(
                lambda r: r.get("kind") in ("progress", "error") and
                (r.get("kind") == "error" or r["value"]["done"] >= BASELINE), 3600,
                f"the first {BASELINE:,} calls")
            if first["kind"] == "error":
                raise RuntimeError(first["value"])
            base = memory(app)
            if not sandboxed(app):
                raise RuntimeError("the web process is not in a sandbox of its own")
            last_print = time.monotonic()
            peak = list(base)
            while True:
                reports = [r for r in session.server.reports
                           if r.get("kind") in ("done", "error")]
                if reports:
                    break
                if not app.running():
                    raise RuntimeError("the shell ended: status %s\n%s" % (app.proc.poll(),
                                                                           app.stderr[-2000:]))
                now = memory(app)
                peak = [max(a, b) for a, b in zip(peak, now)]
                if time.monotonic() - last_print > 30:
                    progress = session.server.reports_of("progress")
                    if progress:
                        v = progress[-1]["value"]
                        print(f"  {v['done']:>9} calls, {v['done'] / v['ms'] * 1000:7.0f}/s, "
                              f"shell {now[0] / 1024:.1f} MiB, web {now[1] / 1024:.1f} MiB",
                              flush=True)
                    last_print = time.monotonic()
                time.sleep(1)
            end = reports[0]
            if end["kind"] == "error":
                raise RuntimeError(end["value"])
            time.sleep(2)  # the last replies and frame navigations
            final = memory(app)
            alive = app.running()
            confined = sandboxed(app)
            notify_calls = len(service.calls()) if hasattr(service, "calls") else None
            app.stop()
        finally:
            service.stop()
            third.close()
    v = end["value"]
    for why, n in v.get("reasons", []):
        print(f"  rejected {n:>8}: {why}")
    print(f"calls {v['done']}, settled {v['settled']}, resolved {v['ok']}, "
          f"rejected {v['settled'] - v['ok']}, {v['ms'] / 1000:.0f} s, "
          f"{v['done'] / v['ms'] * 1000:.0f} calls/s; Notify calls received {notify_calls}; "
          f"web process sandboxed at the end: {confined}")
    ok = True
    for name, b, f, p in (("shell", base[0], final[0], peak[0]), ("web process", base[1], final[1], peak[1])):
        change = (f - b) / b * 100 if b else float("nan")
        print(f"{name:12} after {BASELINE}: {b / 1024:7.1f} MiB  end: {f / 1024:7.1f} MiB  "
              f"peak: {p / 1024:7.1f} MiB  change {change:+.1f} %")
        ok = ok and abs(change) <= 10
    if v["settled"] != v["done"] or not alive or not confined:
        print("FAIL: calls left unsettled, the shell ended or its web process left the sandbox")
        sys.exit(1)
    if not ok:
        print("FAIL: resident memory changed by more than 10 %")
        sys.exit(1)


if __name__ == "__main__":
    main()
