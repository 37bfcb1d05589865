"""Start-up time and memory: the shell against a bare GTK 3 + WebKitGTK 4.1 window.

Both programs show the same page from the same loopback server in the same hermetic environment
(Xvfb, private session bus, temporary HOME), launched in rounds (A B, then B A, ...) after one
warm-up each:
  - load: from the launch to the arrival of a beacon the page sends from its own load handler;
  - memory: the sum of Pss over the process and all its descendants (the UI process, the
    WebKitWebProcess and WebKitNetworkProcess) 2 s after that beacon.

With --baseline <another build's tavren-desktop-bench> (for example one built from main), that
shell joins the rotation too, and the load ratio of this build's shell against it is printed: the
check that a change of start-up costs the first launch nothing.

Usage: python3 bench/startup/run.py <build folder> [--runs N] [--baseline EXE]
"""

import argparse
import contextlib
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import harness  # noqa: E402

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>bench</title></head>
<body><h1>Start-up benchmark</h1><p>The same page for both programs.</p>
<script>
addEventListener("load", () => navigator.sendBeacon("/beacon", location.href));
</script></body></html>
"""


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass  # a process that ended meanwhile
    return 0


def role(name):
    """Which part of the tree a process is: the UI process, or one of WebKit's helpers."""
    if name.startswith("WebKitWebProces"):
        return "web"
    if name.startswith("WebKitNetworkPr"):
        return "network"
    return "ui"


def names(pids):
    out = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                out.append(f.read().strip())
        except OSError:
            out.append("?")
    return out


@contextlib.contextmanager
def launched(session, argv, env=None):
    """Starts argv in the session; yields (app, wait), where wait(path, timeout) returns the first
    request for `path` since this launch. On leaving, stops the program and waits until its web and
    network processes have ended too, so that launches never overlap."""
    before = len(session.server.requests)
    app = session.launch(*argv[1:], exe=argv[0], env=env)

    def wait(path, timeout=60):
        return session.server.wait_request(
            lambda r: r.path == path and session.server.requests.index(r) >= before,
            timeout=timeout, what=f"the page's {path}")

    try:
        yield app, wait
    finally:
        pids = app.descendants()
        app.stop()
        harness.wait_until(lambda: not any(_alive(p) for p in pids), 10,
                           what="the processes to end")


def one_launch(session, argv, settle=2.0, timeout=60, env=None):
    start = time.monotonic()
    with launched(session, argv, env) as (app, wait):
        load_ms = (wait("/beacon", timeout).time - start) * 1000.0
        time.sleep(settle)
        pids = app.descendants()
        procs = names(pids)
        mem = {"total": 0, "ui": 0, "web": 0, "network": 0}
        for pid, name in zip(pids, procs):
            kib = pss_kib(pid)
            mem["total"] += kib
            mem[role(name)] += kib
    return load_ms, mem, procs


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def rotated(names, round_index):
    """The launch order of one round: each round starts one program later than the last, so that
    no program always follows the same one (what a launch leaves behind, the page cache, the
    helpers of the one before still being reaped, falls on each in turn)."""
    k = round_index % len(names)
    return names[k:] + names[:k]


def summary(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values),
            "n": len(values)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--baseline", help="another build's tavren-desktop-bench to compare with")
    args = parser.parse_args()
    bindir = os.path.join(os.path.abspath(args.build), "bin")
    shell = os.path.join(bindir, "tavren-desktop-bench")
    bare = os.path.join(bindir, "bare-webkit-window")
    programs = {"bare": [bare, harness.HOSTED_URL], "tavren": [shell]}
    if args.baseline:
        programs["baseline"] = [os.path.abspath(args.baseline)]
    os.environ.setdefault("TAVREN_E2E_EXE", shell)

    results = {k: {"load_ms": [], "pss_kib": []} for k in programs}
    with harness.Session() as s:
        s.server.page("/", PAGE)
        for name, argv in programs.items():  # warm-up: page cache, fonts, shader caches
            one_launch(s, argv)
        for i in range(args.runs):
            for name in rotated(list(programs), i):
                argv = programs[name]
                load_ms, mem, procs = one_launch(s, argv)
                results[name]["load_ms"].append(load_ms)
                results[name]["pss_kib"].append(mem)
                print(f"run {i + 1:2d} {name:6s} load {load_ms:7.1f} ms  Pss {mem['total'] / 1024:6.1f}"
                      f" MiB (ui {mem['ui'] / 1024:.1f}, web {mem['web'] / 1024:.1f}, network "
                      f"{mem['network'] / 1024:.1f})  [{', '.join(procs)}]", flush=True)

    def mib(name, part):
        return [m[part] / 1024 for m in results[name]["pss_kib"]]

    rows = {name: {"load_ms": summary(results[name]["load_ms"]),
                   **{f"pss_{part}_mib": summary(mib(name, part))
                      for part in ("total", "ui", "web", "network")}}
            for name in programs}
    t, b = rows["tavren"], rows["bare"]
    ratio_load = t["load_ms"]["median"] / b["load_ms"]["median"]
    # Each tavren launch against the bare launch of the same round: drift of the machine cancels.
    paired = statistics.median(x / y for x, y in zip(results["tavren"]["load_ms"],
                                                      results["bare"]["load_ms"]))
    overhead = t["pss_total_mib"]["median"] - b["pss_total_mib"]["median"]
    print()
    print(f"{'':8s}{'load median':>12s}{'min-max (ms)':>20s}{'Pss median':>12s}"
          f"{'min-max (MiB)':>18s}   Pss medians by process (MiB)")
    for name in programs:
        r = rows[name]
        print(f"{name:8s}{r['load_ms']['median']:10.1f}ms"
              f"{r['load_ms']['min']:11.1f}-{r['load_ms']['max']:.1f}"
              f"{r['pss_total_mib']['median']:10.1f}MiB"
              f"{r['pss_total_mib']['min']:10.1f}-{r['pss_total_mib']['max']:.1f}"
              f"   ui {r['pss_ui_mib']['median']:.1f}, web {r['pss_web_mib']['median']:.1f}, "
              f"network {r['pss_network_mib']['median']:.1f}")
    print(f"load ratio tavren/bare: {ratio_load:.3f} (medians), {paired:.3f} (median of pairs)")
    print(f"memory: ratio {t['pss_total_mib']['median'] / b['pss_total_mib']['median']:.3f}, "
          f"overhead {overhead:+.1f} MiB")
    if args.baseline:
        base = rows["baseline"]
        paired_base = statistics.median(x / y for x, y in zip(results["tavren"]["load_ms"],
                                                               results["baseline"]["load_ms"]))
        print(f"load ratio tavren/baseline: "
              f"{t['load_ms']['median'] / base['load_ms']['median']:.3f} (medians), "
              f"{paired_base:.3f} (median of pairs); memory ratio "
              f"{t['pss_total_mib']['median'] / base['pss_total_mib']['median']:.3f}")
    out = os.path.join(os.path.abspath(args.build), "bench-startup.json")
    with open(out, "w") as f:
        json.dump({"runs": results, "summary": rows, "load_ratio": ratio_load,
                   "load_ratio_paired": paired, "pss_overhead_mib": overhead}, f, indent=2)
    print(f"raw figures: {out}")


if __name__ == "__main__":
    main()
