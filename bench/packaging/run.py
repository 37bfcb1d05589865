"""Package sizes, and start-up of the packaged shell: the AppImage through FUSE, the AppImage with
--appimage-extract-and-run and the installed .deb, on the same page, launched in turn A B C A B C
after one warm-up each; time from launch to the beacon the page sends from its load handler.

Usage: python3 bench/packaging/run.py <folder with the three packages> [--runs N]
The packages must be built with tests/fixtures/e2e/tavren.json (hosted page on 127.0.0.1:47310),
as the packaging test fixture does. Installs the .deb for the run and purges it after (root).
"""
import argparse
import glob
import importlib.util
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import harness  # noqa: E402

# bench/startup's launch-to-load method.
_spec = importlib.util.spec_from_file_location("startup_bench",
                                               os.path.join(HERE, "..", "startup", "run.py"))
startup = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(startup)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("packages")
    p.add_argument("--runs", type=int, default=5)
    args = p.parse_args()
    deb, = glob.glob(os.path.join(args.packages, "tavren-desktop_*_amd64.deb"))
    rpm, = glob.glob(os.path.join(args.packages, "tavren-desktop-*.x86_64.rpm"))
    appimage, = glob.glob(os.path.join(args.packages, "Tavren-*-x86_64.AppImage"))
    for path in (deb, rpm, appimage):
        print(f"{os.path.basename(path)}: {os.path.getsize(path) / 1e6:.2f} MB")
    os.environ.setdefault("TAVREN_E2E_EXE", "/usr/bin/tavren-desktop")
    subprocess.run(["dpkg", "-i", deb], check=True, stdout=subprocess.DEVNULL)
    programs = {"AppImage (FUSE)": [appimage],
                "AppImage (extract-and-run)": [appimage, "--appimage-extract-and-run"],
                ".deb (installed)": ["/usr/bin/tavren-desktop"]}
    times = {name: [] for name in programs}
    try:
        with harness.Session() as s:
            s.server.page("/", startup.PAGE)
            for argv in programs.values():
                startup.one_launch(s, argv, settle=0.5)
            for _ in range(args.runs):
                for name, argv in programs.items():
                    times[name].append(startup.one_launch(s, argv, settle=0.5)[0])
    finally:
        subprocess.run(["dpkg", "--purge", "tavren-desktop"], stdout=subprocess.DEVNULL)
    print(f"launch to load event, median of {args.runs} (min-max), ms:")
    for name, values in times.items():
        print(f"  {name:28} {statistics.median(values):7.0f}  ({min(values):.0f}-{max(values):.0f})")


if __name__ == "__main__":
    main()
