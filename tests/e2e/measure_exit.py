"""Measures the shell's exit after a page stored website data: the time from a window close or a
SIGTERM to the exit, and whether any of WebKit's processes outlive the shell.

    TAVREN_E2E_EXE=build/bin/tavren-desktop-e2e python3 tests/e2e/measure_exit.py [runs]
"""
import os
import signal
import statistics
import sys
import time

import harness
from website_data import Site, home


def webkit_processes():
    out = set()
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name, state = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2]
        if name.startswith("WebKit") and state != "Z":
            out.add(int(entry))
    return out


def main(runs):
    os.environ["TAVREN_E2E_EXE"] = os.path.abspath(harness.executable())  # the shell runs in HOME
    ends = {"window close": lambda s, app: s.close_window(s.wait_window(app).id),
            "SIGTERM": lambda s, app: os.kill(app.pid, signal.SIGTERM)}
    times = {name: [] for name in ends}
    outlived = {name: 0 for name in ends}
    with harness.Session() as s:
        site = Site(s.server)
        for i in range(runs):
            for name, end in ends.items():
                env, _ = home(s, f"{name.replace(' ', '-')}-{i}")
                site.store("t")
                app = s.launch(env=env)
                s.server.wait_report("stored", 40)
                before = webkit_processes()
                start = time.monotonic()
                end(s, app)
                if app.wait(20) != 0:
                    raise SystemExit(f"{name}: the shell did not exit with 0")
                times[name].append(time.monotonic() - start)
                outlived[name] += bool(before & webkit_processes())
    for name, values in times.items():
        print(f"{name}: exit after {statistics.median(values):.3f} s median, "
              f"{max(values):.3f} s max; WebKit processes outlived the shell in "
              f"{outlived[name]} of {runs} runs")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 5)
