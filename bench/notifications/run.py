"""Round trip, measured in the page, of window.__TAVREN_NOTIFICATIONS__.show next to a plain
command (pending), interleaved call by call in one page so both see the same machine load.

Three runs of the shell: the notification service answers each Notify after 500 ms, answers at
once, or is absent. show must stay near the plain round trip in all three, because the Notify call
goes out on the blocking pool after the command has answered. Every shown notice must still reach
the service.

Usage: python3 bench/notifications/run.py <build folder> [count]
"""

import json
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
COUNT = int(sys.argv[2]) if len(sys.argv) > 2 else 100  # samples per command
BATCH = 10  # calls per sample
os.environ.setdefault("TAVREN_E2E_EXE", os.path.join(BUILD, "bin", "tavren-desktop-e2e"))

import harness  # noqa: E402
from notify_service import NotifyService  # noqa: E402

ORG = "6f1c2a4e-9b3d-4c5e-8f70-1a2b3c4d5e6f"
WARMUP = 20

PAGE = """<!doctype html><html><head><meta charset=utf-8><script>
const n = window.__TAVREN_NOTIFICATIONS__;
const notice = {id: '123e4567-e89b-12d3-a456-426614174000', organizationId: %(org)s,
                title: 'bench', topicKey: 'bench', sound: false};
// The page's clock is coarse (about 1 ms), so one sample is the mean of a batch of calls.
async function time(f) {
  const t = performance.now();
  for (let i = 0; i < %(batch)d; i++) await f();
  return (performance.now() - t) / %(batch)d;
}
async function main() {
  await n.configure('org:' + %(org)s, false);
  for (let i = 0; i < %(warmup)d; i++) { await n.pending(); await n.show(notice); }
  const plain = [], show = [];
  const t0 = performance.now();
  for (let i = 0; i < %(count)d; i++) {
    plain.push(await time(() => n.pending()));
    show.push(await time(() => n.show(notice)));
  }
  const total = performance.now() - t0;
  fetch('/report', {method: 'POST', body: JSON.stringify({kind: 'result', plain, show, total})});
}
main().catch((e) => fetch('/report', {method: 'POST',
                                      body: JSON.stringify({kind: 'error', value: String(e)})}));
</script></head><body>bench</body></html>"""


def summary(values):
    values = sorted(values)
    return {"median": statistics.median(values), "p90": values[int(len(values) * 0.9) - 1],
            "max": values[-1]}


def run(session, delay_ms):
    service = NotifyService(session, delay_ms) if delay_ms is not None else None
    try:
        session.server.clear()
        session.server.page("/", PAGE % {"org": json.dumps(ORG), "count": COUNT,
                                         "warmup": WARMUP, "batch": BATCH})
        app = session.launch()
        result = session.server.wait_for(
            lambda r: r.get("kind") in ("result", "error"), 300, "the page's measurements")
        if result["kind"] == "error":
            raise RuntimeError(result["value"])
        delivered = None
        if service:
            # Every show reaches the service, the last ones shortly after the page is done.
            delivered = len(service.wait_calls(COUNT * BATCH + WARMUP, 120))
        app.stop()
        session.apps.clear()
        return result, delivered
    finally:
        if service:
            service.stop()


def main():
    rows = []
    with harness.Session() as session:
        for label, delay in (("service answers after 500 ms", 500),
                             ("service answers at once", 0), ("no service", None)):
            result, delivered = run(session, delay)
            rows.append((label, summary(result["plain"]), summary(result["show"]), delivered))
    print(f"{COUNT} interleaved samples per command and run, each the mean of {BATCH} round trips;"
          " milliseconds, measured in the page")
    print(f"{'run':30} {'pending med/p90':>16} {'show med/p90/max':>22} {'show/pending':>13} "
          f"{'Notify calls':>13}")
    for label, plain, show, delivered in rows:
        ratio = show["median"] / plain["median"]
        print(f"{label:30} {plain['median']:7.2f}/{plain['p90']:<7.2f} "
              f"{show['median']:7.2f}/{show['p90']:6.2f}/{show['max']:<7.2f} {ratio:13.2f} "
              f"{'-' if delivered is None else delivered:>13}")
    slow = rows[0][2]["median"] / rows[0][1]["median"]
    if slow > 3:
        print(f"FAIL: show takes {slow:.1f}x the plain round trip with a slow service")
        sys.exit(1)


if __name__ == "__main__":
    main()
