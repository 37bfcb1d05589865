"""GPU compositing on and off, side by side in one run, with run.py's method.

Programs, launched in turn after one warm-up each, each round starting one program later:
  bare          the bare WebKitGTK window, WebKit's defaults (compositing on)
  bare-nocomp   the bare window with WEBKIT_DISABLE_COMPOSITING_MODE=1
  shell         the shell as shipped (TAVREN_HARDWARE_ACCELERATION unset: chosen by the renderer)
  shell-on      the shell with TAVREN_HARDWARE_ACCELERATION=on
Figures: launch-to-load and Pss (as run.py), then scroll smoothness: a long page scrolls itself
by requestAnimationFrame for 3 s and reports the frames per second it got.

Usage: python3 bench/startup/acceleration.py <build folder> [--runs N]
"""

import argparse
import json
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run  # noqa: E402
from run import harness  # noqa: E402

LONG = """<!doctype html>
<html><head><meta charset="utf-8"><title>scroll</title>
<style>section { height: 400px; margin: 8px; border-radius: 8px;
  background: linear-gradient(135deg, #8ad, #fc8); box-shadow: 0 2px 6px #0004; }</style></head>
<body>%s
<script>
addEventListener("load", () => setTimeout(() => {
  let frames = 0;
  const start = performance.now();
  function step(now) {
    if (now - start < 3000) {
      frames++;
      scrollBy(0, 37);
      requestAnimationFrame(step);
    } else {
      navigator.sendBeacon("/fps?v=" + (frames * 1000 / (now - start)).toFixed(2), "");
    }
  }
  requestAnimationFrame(step);
}, 500));
</script></body></html>
""" % "".join(f"<section><h2>Section {i}</h2><p>{'Lorem ipsum dolor sit amet. ' * 30}</p>"
              "</section>" for i in range(400))


def scroll_fps(session, argv, env):
    with run.launched(session, argv, env) as (_, wait):
        return float(wait("/fps").query["v"][0])


def compositing_programs(build):
    """The four programs of the module's docstring by name: (argv, changes to the environment)."""
    bindir = os.path.join(os.path.abspath(build), "bin")
    shell = os.path.join(bindir, "tavren-desktop-bench")
    bare = os.path.join(bindir, "bare-webkit-window")
    os.environ.setdefault("TAVREN_E2E_EXE", shell)
    unset = {"TAVREN_HARDWARE_ACCELERATION": None, "WEBKIT_DISABLE_COMPOSITING_MODE": None}
    return {
        "bare": ([bare, harness.HOSTED_URL], unset),
        "bare-nocomp": ([bare, harness.HOSTED_URL], {**unset, "WEBKIT_DISABLE_COMPOSITING_MODE": "1"}),
        "shell": ([shell], unset),
        "shell-on": ([shell], {**unset, "TAVREN_HARDWARE_ACCELERATION": "on"}),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    programs = compositing_programs(args.build)
    results = {k: {"load_ms": [], "pss_mib": [], "web_mib": [], "fps": []} for k in programs}
    with harness.Session() as s:
        s.server.page("/", run.PAGE)
        for argv, env in programs.values():
            run.one_launch(s, argv, env=env)
        for i in range(args.runs):
            for name in run.rotated(list(programs), i):
                argv, env = programs[name]
                load_ms, mem, _ = run.one_launch(s, argv, env=env)
                results[name]["load_ms"].append(load_ms)
                results[name]["pss_mib"].append(mem["total"] / 1024)
                results[name]["web_mib"].append(mem["web"] / 1024)
                print(f"run {i + 1} {name:12s} load {load_ms:7.1f} ms  Pss {mem['total'] / 1024:6.1f}"
                      f" MiB (web {mem['web'] / 1024:.1f})", flush=True)
        s.server.page("/", LONG)
        for i in range(max(2, args.runs // 2)):
            for name in run.rotated(list(programs), i):
                argv, env = programs[name]
                fps = scroll_fps(s, argv, env)
                results[name]["fps"].append(fps)
                print(f"scroll {i + 1} {name:12s} {fps:6.1f} fps", flush=True)

    med = {n: {k: statistics.median(v) for k, v in r.items()} for n, r in results.items()}
    print()
    print(f"{'':14s}{'load ms':>9s}{'Pss MiB':>9s}{'web MiB':>9s}{'scroll fps':>12s}")
    for n, m in med.items():
        print(f"{n:14s}{m['load_ms']:9.1f}{m['pss_mib']:9.1f}{m['web_mib']:9.1f}{m['fps']:12.1f}")
    # Each round launches every program once: a ratio within a round cancels the machine's drift.
    def paired(a, b):
        return statistics.median(x / y for x, y in zip(results[a]["load_ms"], results[b]["load_ms"]))

    print(f"shell / bare-nocomp launch-to-load: {med['shell']['load_ms'] / med['bare-nocomp']['load_ms']:.3f}"
          f" (medians), {paired('shell', 'bare-nocomp'):.3f} (median of rounds; target <= 1.05)")
    print(f"shell / bare launch-to-load: {med['shell']['load_ms'] / med['bare']['load_ms']:.3f}"
          f" (medians), {paired('shell', 'bare'):.3f} (median of rounds; target < 1)")
    print(f"shell Pss {med['shell']['pss_mib']:.1f} MiB (target <= 200)")
    out = os.path.join(os.path.abspath(args.build), "bench-acceleration.json")
    with open(out, "w") as f:
        json.dump({"runs": results, "medians": med}, f, indent=2)
    print(f"raw figures: {out}")


if __name__ == "__main__":
    main()
