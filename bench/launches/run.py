"""Second launches while the shell runs: 50 launches of the real executable with distinct desktop
links, back to back and then all at once, against one running shell. Each must exit 0; every link
must reach the page exactly once, in the order the shell took the launches (as seen on the bus);
the page must keep ticking and the shell must still answer afterwards. For scale, the same number
of bare `gdbus call` forwards runs side by side (the D-Bus part alone, no process start-up).

Then the wait a user sees: from starting a launch to the arrival of its link in the page (the
page's report of its __TAVREN_NAVIGATE__ call, as the server receives it), one launch at a time,
the real executable and a bare `gdbus call` of the same forward alternating, `count` of each;
median and p95, and their ratios. With --appimage PATH (an AppImage built from the same
end-to-end build, e.g. build/packaging-test/Tavren-*-x86_64.AppImage) its second launches join the
alternation, through its FUSE mount (and through --appimage-extract-and-run when FUSE is not
usable), which shows what the image's own mount costs a second launch. Each --also NAME=PATH
adds one more program launched the same way, for example the image's AppRun extracted with
--appimage-extract, or the executable of the .deb unpacked with `dpkg-deb -x`: with the AppImage,
they part its cost into the mount (AppImage against extracted) and AppRun (extracted against the
.deb's executable).

Usage: python3 bench/launches/run.py <build folder> [count] [--appimage PATH] [--also NAME=PATH]...
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

_parser = argparse.ArgumentParser()
_parser.add_argument("build", nargs="?", default="build")
_parser.add_argument("count", nargs="?", type=int, default=50)
_parser.add_argument("--appimage", help="an AppImage of the same end-to-end build")
_parser.add_argument("--also", action="append", default=[], metavar="NAME=PATH",
                     help="another program of the same build to launch alongside")
ARGS = _parser.parse_args()
BUILD = os.path.abspath(ARGS.build)
COUNT = ARGS.count
os.environ.setdefault("TAVREN_E2E_EXE", os.path.join(BUILD, "bin", "tavren-desktop-e2e"))

import harness  # noqa: E402
from test_links import BusWatch  # noqa: E402

BUS_NAME = "com.usetavren.agent.SingleInstance"
OBJECT_PATH = "/com/usetavren/agent/SingleInstance"

PAGE = """<!doctype html><html><head><meta charset=utf-8><script>
function report(kind, value) {
  fetch(%(report)s, {method: 'POST', body: JSON.stringify({kind, value, t: performance.now()})});
}
window.__TAVREN_NAVIGATE__ = (arg) => { report('navigate', arg); return true; };
addEventListener('load', () => { report('load', location.href); setInterval(() => report('tick', null), 100); });
</script></head><body>bench</body></html>""" % {"report": json.dumps(harness.HOSTED_ORIGIN + "/report")}


def fragment(tag, i):
    return f"path=%2F{tag}%2F{i}"


def received(s, tag):
    """The links the page was offered, in the order its function ran (reports may arrive out of
    order: each is its own fetch)."""
    reports = [r for r in s.server.reports_of("navigate") if r["value"].startswith(f"path=%2F{tag}%2F")]
    return [r["value"] for r in sorted(reports, key=lambda r: r["t"])]


def wait_links(s, tag, n, timeout=60, settle=0.5):
    harness.wait_until(lambda: len(received(s, tag)) >= n, timeout, what=f"{n} {tag} links")
    time.sleep(settle)  # late duplicates would show up now
    return received(s, tag)


def max_tick_gap(s, since):
    ticks = [r["t"] for r in s.server.reports_of("tick")]
    ticks = [t for t in ticks if t >= since]
    return max((b - a for a, b in zip(ticks, ticks[1:])), default=0.0)


def page_now(s):
    before = len(s.server.reports_of("tick"))
    harness.wait_until(lambda: len(s.server.reports_of("tick")) > before, 5, what="a tick")
    return s.server.reports_of("tick")[-1]["t"]


def launch_args(tag, i):
    return [f"tavren-agent://open/{tag}/{i}"]


def run_sequential(s, tag):
    codes = []
    start = time.monotonic()
    for i in range(COUNT):
        app = s.launch(*launch_args(tag, i))
        codes.append(app.wait(30))
    return time.monotonic() - start, codes


def run_concurrent(s, tag):
    start = time.monotonic()
    apps = [s.launch(*launch_args(tag, i)) for i in range(COUNT)]
    codes = [a.wait(120) for a in apps]
    return time.monotonic() - start, codes


def run_gdbus(s, tag):
    # Started exactly as the real executable is (the harness's launch), so the two differ only in
    # the program.
    codes = []
    start = time.monotonic()
    for i in range(COUNT):
        codes.append(s.launch(*gdbus_argv(tag, i), exe="gdbus").wait(30))
    return time.monotonic() - start, codes


def gdbus_argv(tag, i):
    return ["call", "--session", "--dest", BUS_NAME, "--object-path", OBJECT_PATH, "--method",
            "org.SingleInstance.DBus.ExecuteCallback",
            json.dumps(["prog", f"tavren-agent://open/{tag}/{i}"]).replace('"', "'"), "/"]


def fuse_usable():
    return os.path.exists("/dev/fuse") and os.access("/dev/fuse", os.R_OK | os.W_OK)


def run_latency(s):
    """Launch to arrival in the page, one launch at a time, the ways alternating (each starting
    one later each round, so none always follows the same one). Every way is started the same
    way (the harness's launch) and must exit 0."""
    ways = {"real": lambda tag, i: s.launch(*launch_args(tag, i)),
            "gdbus": lambda tag, i: s.launch(*gdbus_argv(tag, i), exe="gdbus")}
    if ARGS.appimage:
        extra = () if fuse_usable() else ("--appimage-extract-and-run",)
        ways["appimage"] = lambda tag, i: s.launch(*launch_args(tag, i), *extra,
                                                   exe=os.path.abspath(ARGS.appimage))
    for name, path in (also.split("=", 1) for also in ARGS.also):
        path = os.path.abspath(path)
        # An extracted image's AppRun gets its folder as the runtime gives it.
        env = {"APPDIR": os.path.dirname(path)} if os.path.basename(path) == "AppRun" else None
        ways[name] = lambda tag, i, path=path, env=env: s.launch(*launch_args(tag, i), exe=path,
                                                                 env=env)
    names = list(ways)
    times = {name: [] for name in names}
    failures = {name: 0 for name in names}
    for i in range(COUNT):
        k = i % len(names)
        for name in names[k:] + names[:k]:
            tag = "lat" + name
            needle = json.dumps(fragment(tag, i)).encode()  # whole: 1 is no match for 10
            started = time.monotonic()
            app = ways[name](tag, i)
            arrived = s.server.wait_request(
                lambda r: r.path == "/report" and needle in (r.body or b""), 30,
                what=f"{tag} {i} in the page").time
            if app.wait(30) != 0:
                failures[name] += 1
            times[name].append((arrived - started) * 1000.0)
    out = {}
    for name in names:
        values = sorted(times[name])
        p95 = values[min(len(values) - 1, int(round(0.95 * (len(values) - 1))))]
        out[name] = {"median_ms": round(statistics.median(values), 1), "p95_ms": round(p95, 1),
                     "min_ms": round(values[0], 1), "nonzero_exits": failures[name]}
    return out


def main():
    results = {}
    with harness.Session() as s:
        s.server.page("/", PAGE)
        shell = s.launch()
        s.server.wait_report("load", 60)
        s.wait_window(shell)
        time.sleep(0.5)
        bus = BusWatch(s)
        try:
            for tag, runner in [("seq", run_sequential), ("gdbus", run_gdbus),
                                ("par", run_concurrent)]:
                seen_before = len(bus.calls())
                t0 = page_now(s)
                elapsed, codes = runner(s, tag)
                got = wait_links(s, tag, COUNT)
                # The order the shell took them: the order of ExecuteCallback on the bus.
                taken = [argv[1].rsplit("/", 1)[1] for argv, _ in bus.calls()[seen_before:]
                         if len(argv) == 2 and f"/{tag}/" in argv[1]]
                expected_order = [fragment(tag, i) for i in map(int, taken)]
                results[tag] = {
                    "launches": COUNT,
                    "seconds": round(elapsed, 3),
                    "launches_per_s": round(COUNT / elapsed, 1),
                    "nonzero_exits": sum(1 for c in codes if c != 0),
                    "received": len(got),
                    "lost": len(set(fragment(tag, i) for i in range(COUNT)) - set(got)),
                    "duplicated": len(got) - len(set(got)),
                    "in_bus_order": got == expected_order,
                    "in_launch_order": got == [fragment(tag, i) for i in range(COUNT)],
                    "max_page_tick_gap_ms": round(max_tick_gap(s, t0), 1),
                }
            results["latency"] = run_latency(s)
            # Still responsive: one more forwarded link, end to end.
            t = time.monotonic()
            s.launch("tavren-agent://open/final/0").wait(30)
            wait_links(s, "final", 1, 10, settle=0)
            results["final_link_ms"] = round((time.monotonic() - t) * 1000, 1)
            results["shell_running"] = shell.running()
            results["page_loads"] = len(s.server.reports_of("load"))
        finally:
            bus.close()
    print(json.dumps(results, indent=2))
    seq, par = results["seq"], results["par"]
    print(f"\nsecond launches, back to back: {seq['launches_per_s']}/s, lost {seq['lost']}, "
          f"duplicated {seq['duplicated']}, in order {seq['in_launch_order']}")
    print(f"second launches, all at once:  {par['launches_per_s']}/s, lost {par['lost']}, "
          f"duplicated {par['duplicated']}, in the order the shell took them {par['in_bus_order']}")
    print(f"bare gdbus forwards:           {results['gdbus']['launches_per_s']}/s "
          f"(real launch costs {results['gdbus']['launches_per_s'] / seq['launches_per_s']:.1f}x "
          f"a bare forward)")
    lat = results["latency"]
    real, bare = lat["real"], lat["gdbus"]
    print(f"launch to link in the page (one at a time, {COUNT} each): real median "
          f"{real['median_ms']} ms, p95 {real['p95_ms']} ms; bare gdbus median {bare['median_ms']} "
          f"ms, p95 {bare['p95_ms']} ms; ratio {real['median_ms'] / bare['median_ms']:.2f} "
          f"(median), {real['p95_ms'] / bare['p95_ms']:.2f} (p95)")
    print(f"launches per second, real/bare: "
          f"{seq['launches_per_s'] / results['gdbus']['launches_per_s']:.2f} "
          f"(bare forwards {results['gdbus']['launches_per_s'] / seq['launches_per_s']:.2f}x "
          f"faster)")
    if "appimage" in lat:
        img = lat["appimage"]
        print(f"AppImage second launch: median {img['median_ms']} ms, p95 {img['p95_ms']} ms; "
              f"its mount and AppRun cost {img['median_ms'] - real['median_ms']:.1f} ms over the "
              f"bare executable (median)")
    for name in (also.split("=", 1)[0] for also in ARGS.also):
        way = lat[name]
        print(f"{name} second launch: median {way['median_ms']} ms, p95 {way['p95_ms']} ms; "
              f"{way['median_ms'] - real['median_ms']:+.1f} ms against the bare executable"
              + (f", {way['median_ms'] - lat['appimage']['median_ms']:+.1f} ms against the "
                 "AppImage" if "appimage" in lat else "") + " (medians)")
    ok = all(r["nonzero_exits"] == 0 and r["lost"] == 0 and r["duplicated"] == 0 and r["in_bus_order"]
             for r in (seq, par, results["gdbus"])) and seq["in_launch_order"] and results["shell_running"]
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
