"""What the web-content sandbox costs, side by side in one run, with run.py's method.

Programs, launched in turn after one warm-up each, each round starting one program later:
  bare          the bare WebKitGTK window, WebKit's default for the 4.1 API (no sandbox)
  bare-sandbox  the bare window with WEBKIT_FORCE_SANDBOX=1
  shell         the shell as shipped (sandbox on, after its start-up trial of bubblewrap)
  shell-off     the shell with TAVREN_SANDBOX=off
Figures: launch-to-load and Pss of the whole process tree (bubblewrap and the D-Bus proxy count),
then what the sandbox costs each: shell / shell-off against bare-sandbox / bare, per round (the
programs of one round ran under the same load) and as the median of rounds. The target is a ratio
of ratios within 1.03: the sandbox costs the shell no more than it costs the bare window.

Usage: python3 bench/startup/sandbox.py <build folder> [--runs N]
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


def sandbox_programs(build):
    """The four programs of the module's docstring by name: (argv, changes to the environment)."""
    bindir = os.path.join(os.path.abspath(build), "bin")
    shell = os.path.join(bindir, "tavren-desktop-bench")
    bare = os.path.join(bindir, "bare-webkit-window")
    os.environ.setdefault("TAVREN_E2E_EXE", shell)
    unset = {"TAVREN_SANDBOX": None, "WEBKIT_FORCE_SANDBOX": None,
             "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": None}
    return {
        "bare": ([bare, harness.HOSTED_URL], unset),
        "bare-sandbox": ([bare, harness.HOSTED_URL], {**unset, "WEBKIT_FORCE_SANDBOX": "1"}),
        "shell": ([shell], unset),
        "shell-off": ([shell], {**unset, "TAVREN_SANDBOX": "off"}),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    programs = sandbox_programs(args.build)
    results = {k: {"load_ms": [], "pss_mib": [], "procs": []} for k in programs}
    with harness.Session() as s:
        s.server.page("/", run.PAGE)
        for argv, env in programs.values():
            run.one_launch(s, argv, env=env)
        for i in range(args.runs):
            for name in run.rotated(list(programs), i):
                argv, env = programs[name]
                load_ms, mem, procs = run.one_launch(s, argv, env=env)
                results[name]["load_ms"].append(load_ms)
                results[name]["pss_mib"].append(mem["total"] / 1024)
                results[name]["procs"].append(len(procs))
                print(f"run {i + 1:2d} {name:13s} load {load_ms:7.1f} ms  Pss "
                      f"{mem['total'] / 1024:6.1f} MiB  {len(procs)} processes", flush=True)

    med = {n: {k: statistics.median(v) for k, v in r.items()} for n, r in results.items()}
    print()
    print(f"{'':14s}{'load ms':>9s}{'Pss MiB':>9s}{'processes':>11s}")
    for n, m in med.items():
        print(f"{n:14s}{m['load_ms']:9.1f}{m['pss_mib']:9.1f}{m['procs']:11.0f}")
    figures = {}
    for key, label in (("load_ms", "launch-to-load"), ("pss_mib", "Pss")):
        r = results
        rounds = [(s / so) / (bs / b) for s, so, bs, b in
                  zip(r["shell"][key], r["shell-off"][key], r["bare-sandbox"][key], r["bare"][key])]
        shell_cost = med["shell"][key] / med["shell-off"][key]
        bare_cost = med["bare-sandbox"][key] / med["bare"][key]
        figures[key] = {"shell": shell_cost, "bare": bare_cost,
                        "ratio_of_medians": shell_cost / bare_cost,
                        "median_of_rounds": statistics.median(rounds)}
        print(f"{label}: sandbox costs the shell x{shell_cost:.3f}, the bare window "
              f"x{bare_cost:.3f}; ratio of ratios {shell_cost / bare_cost:.3f} (medians), "
              f"{statistics.median(rounds):.3f} (median of rounds; target <= 1.03)")
    out = os.path.join(os.path.abspath(args.build), "bench-sandbox.json")
    with open(out, "w") as f:
        json.dump({"runs": results, "medians": med, "figures": figures}, f, indent=2)
    print(f"raw figures: {out}")


if __name__ == "__main__":
    main()
