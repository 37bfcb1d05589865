"""Start-up work counted in instructions: the shell against the bare window with compositing off.

Wall-clock start-up on a shared two-core machine moves by +-10 % from run to run; instruction counts
do not. Each program runs under callgrind (valgrind), its WebKit helpers traced too, in the same
hermetic session as run.py, after one uncounted launch each (caches); when the page's load beacon
arrives every process dumps its count so far, and the program is stopped. Reported: instructions
per process (UI, web, network) to the beacon, medians over the runs, and the shell's over the bare
window's. Timers still fire by the clock while valgrind makes the beacon some hundred times later
(about 45 s here): periodic work that a real launch never reaches before its page is counted too,
such as the shell's memory check of its helpers every 30 s (about 25M in the network column).

With --baseline <another build's tavren-desktop-bench> (for example one built from main), the
programs are this build's shell and that one instead, and the ratios printed are shell / baseline:
the check that a change of start-up costs the first launch nothing. Under valgrind WebKit starts
its web process without bubblewrap whatever the shell asks, so these counts are of the shell
without the web-content sandbox (run.py --baseline compares the sandboxed launch by the clock).

Usage: python3 bench/startup/instructions.py <build folder> [--runs N] [--baseline EXE]
       (needs valgrind)
"""

import argparse
import glob
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import acceleration  # noqa: E402
import run  # noqa: E402
from run import harness  # noqa: E402


def counts_to_beacon(session, argv, env):
    """Instructions each process of the program ran until the page's load beacon, by role."""
    with tempfile.TemporaryDirectory(dir=session.tmp) as out:
        grind = ["valgrind", "--tool=callgrind", "--trace-children=yes",
                 f"--callgrind-out-file={out}/cg.%p"]
        with run.launched(session, grind + argv, env) as (_, wait):
            wait("/beacon", 600)
            subprocess.run(["callgrind_control", "--dump"], env=session.env(), check=True,
                           capture_output=True, timeout=60)
            harness.wait_until(lambda: len(glob.glob(f"{out}/cg.*.1")) >= 3, 60,
                               what="every process's dump")
        roles = {"ui": 0, "web": 0, "network": 0}
        for path in glob.glob(f"{out}/cg.*.1"):
            cmd, total = "", 0
            with open(path) as f:
                for line in f:
                    if line.startswith("cmd:"):
                        cmd = line.split(None, 1)[1]
                    elif line.startswith("totals:"):
                        total = int(line.split()[1])
            roles[run.role(os.path.basename(cmd.split()[0]))] += total
        return roles


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--baseline", help="another build's tavren-desktop-bench to compare with")
    args = parser.parse_args()
    every = acceleration.compositing_programs(args.build)
    if args.baseline:
        every["baseline"] = ([os.path.abspath(args.baseline)], every["shell"][1])
        reference = "baseline"
    else:
        reference = "bare-nocomp"
    programs = {name: every[name] for name in (reference, "shell")}
    results = {name: [] for name in programs}
    with harness.Session() as s:
        s.server.page("/", run.PAGE)
        for argv, env in programs.values():
            counts_to_beacon(s, argv, env)
        for i in range(args.runs):
            for name in run.rotated(list(programs), i):
                argv, env = programs[name]
                roles = counts_to_beacon(s, argv, env)
                results[name].append(roles)
                print(f"run {i + 1} {name:12s} " + ", ".join(
                    f"{role} {n / 1e6:.1f}M" for role, n in roles.items()), flush=True)

    def median(name, role):
        if role == "total":
            return statistics.median(sum(r.values()) for r in results[name])
        return statistics.median(r[role] for r in results[name])

    print()
    print(f"{'':14s}" + "".join(f"{role:>12s}" for role in ("ui", "web", "network", "total")))
    for name in programs:
        print(f"{name:14s}" + "".join(f"{median(name, role) / 1e6:11.1f}M"
                                      for role in ("ui", "web", "network", "total")))
    for role in ("ui", "web", "network", "total"):
        print(f"shell / {reference} {role}: "
              f"{median('shell', role) / median(reference, role):.3f}")


if __name__ == "__main__":
    main()
