"""Installing an update end to end, against the same work done by hand.

The real shell (the e2e build) in a real window under Xvfb checks the HTTPS update site on
127.0.0.1:47311, then installs a signed package of each --sizes MiB (a static program padded with
random bytes) over its AppImage and restarts into it. In the same run, alternately, the same
package is fetched, verified and put in place by hand: curl -o, minisign -V, cp, sync, mv.

  - time: for the shell, from the page's install call (a beacon sent just before it) to the first
    line of the new process (its CLOCK_MONOTONIC at entry), split into its phases as seen from the
    AppImage's folder (the staged file appears with the first bytes of the download); for the
    hand-made way, the five commands one after another. The shell flushes the new file to disk
    before its rename, so the fair comparison includes the sync of the copy. Target: the shell
    at most 1.0 times curl -o + minisign -V + cp + sync + mv (also shown without sync).
  - memory: the installing shell's peak resident size (ru_maxrss of the UI process, from wait4)
    less its peak before the install call. Target: at most 16 MiB whatever the package's size.

Usage: python3 bench/update_install/run.py <build folder> [--sizes MIB ...] [--runs N]
"""

import argparse
import base64
import json
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "demo"))
import harness  # noqa: E402
import update_site  # noqa: E402

SECRET_KEY = os.path.join(ROOT, "tests", "fixtures", "e2e", "minisign.key")
PUBLIC_KEY = os.path.join(ROOT, "tests", "fixtures", "e2e", "minisign.pub")
ORIGIN = f"https://127.0.0.1:{harness.UPDATE_PORT}"
RELEASE = "0.2.61"

PAGE = """<!doctype html><html><head><script>
function report(kind, value) {
  return fetch(%s, {method: 'POST', body: JSON.stringify({kind: kind, value: value})});
}
(async () => {
  const u = window.__TAVREN_DESKTOP_UPDATE__;
  const offer = await u.check().catch(e => ({error: e}));
  await report('checked', offer);
  if (!offer || offer.error) return;
  while ((await fetch('/go', {cache: 'no-store'})).status !== 200)
    await new Promise(r => setTimeout(r, 50));
  await fetch('/mark', {cache: 'no-store'});
  u.install(offer.version).catch(e => report('failed', e));
})();
</script></head><body>bench</body></html>""" % json.dumps(harness.HOSTED_ORIGIN + "/report")


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def make_package(path, recorder, size_mib):
    with open(recorder, "rb") as f:
        program = f.read()
    with open(path, "wb") as f:
        f.write(program)
        left = (size_mib << 20) - len(program)
        while left > 0:
            block = os.urandom(min(left, 1 << 20))
            f.write(block)
            left -= len(block)


class Phases(threading.Thread):
    """Watches the AppImage's folder: when the staged file first appears beside the AppImage (the
    download has started writing it) and when the AppImage is replaced."""

    def __init__(self, appimage):
        super().__init__(daemon=True)
        self.appimage = appimage
        self.inode = os.stat(appimage).st_ino
        self.staged = self.replaced = None
        self.stop = False
        self.start()

    def run(self):
        folder, name = os.path.split(self.appimage)
        while not self.stop and self.replaced is None:
            now = time.monotonic()
            if self.staged is None and any(f != name for f in os.listdir(folder)
                                           if f != "web-extensions"):
                self.staged = now
            try:
                if os.stat(self.appimage).st_ino != self.inode:
                    self.replaced = now
            except FileNotFoundError:
                pass
            time.sleep(0.002)


class Bench:
    def __init__(self, session, size_mib):
        self.s = session
        # A folder per size: one session measures several.
        self.root = os.path.join(session.root, f"{size_mib}-mib")
        os.makedirs(self.root)
        self.tls = update_site.make_tls(os.path.join(self.root, "tls"), "Tavren bench")
        self.site = os.path.join(self.root, "site")
        package = os.path.join(self.root, "tavren.AppImage")
        make_package(package, harness.executable("e2e_arg_recorder"), size_mib)
        manifest = update_site.write_release(self.site, SECRET_KEY, package, RELEASE, ORIGIN,
                                             link=True)
        entry = manifest["platforms"]["linux-x86_64"]
        self.url = entry["url"]
        self.signature = os.path.join(self.root, "tavren.AppImage.minisig")
        with open(self.signature, "wb") as f:
            f.write(base64.b64decode(entry["signature"]))
        self.size = os.path.getsize(package)
        self.server = update_site.UpdateServer(self.site, harness.UPDATE_PORT, self.tls,
                                               lifetime=1800)
        self.record = os.path.join(self.root, "record.jsonl")
        self.allowed = False
        self.apps = os.path.join(self.root, "apps")
        os.makedirs(self.apps)

    def shell(self):
        """(seconds from the install call to the new process, peak growth KiB, peak KiB, phases)."""
        s = self.s
        appimage = os.path.join(self.apps, "Tavren.AppImage")
        shutil.copyfile(harness.executable(), appimage)
        os.chmod(appimage, 0o755)
        if os.path.exists(self.record):
            os.remove(self.record)
        self.allowed = False
        s.server.clear()
        s.server.page("/", PAGE)
        s.server.route("/go", lambda req: (200 if self.allowed else 204, {}, b""))
        s.server.route("/mark", lambda req: (204, {}, b""))
        app = s.launch(env={"APPIMAGE": appimage, "TAVREN_RECORD": self.record,
                            "SSL_CERT_FILE": os.path.join(self.tls, "ca.pem")})
        offer = s.server.wait_report("checked", 120)["value"]
        if offer != {"version": RELEASE}:
            raise RuntimeError(f"the check answered {offer!r}")
        time.sleep(1)  # let the page settle before the baseline is read
        before = status_kib(app.pid, "VmHWM")
        phases = Phases(appimage)
        self.allowed = True
        mark = s.server.wait_request(lambda r: r.path == "/mark", 60, "the install call").time
        deadline = time.monotonic() + 120
        while True:
            pid, status, usage = os.wait4(app.pid, os.WNOHANG)
            if pid:
                break
            if s.server.reports_of("failed") or time.monotonic() > deadline:
                raise RuntimeError(f"no restart: {s.server.reports_of('failed')!r}")
            time.sleep(0.01)
        if status != 0:
            raise RuntimeError(f"the shell ended with status {status}: {app.stderr}")
        record = harness.wait_until(lambda: os.path.exists(self.record) and open(self.record).read(),
                                    20, what="the new process")
        started = json.loads(record.splitlines()[0])["started_ns"] / 1e9
        phases.stop = True
        phases.join()
        s.apps.clear()
        split = None
        if phases.staged and phases.replaced:
            split = (phases.staged - mark, phases.replaced - phases.staged, started - phases.replaced)
        return started - mark, usage.ru_maxrss - before, usage.ru_maxrss, split

    def by_hand(self):
        work = os.path.join(self.root, "hand")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        target = os.path.join(work, "Tavren.AppImage")
        shutil.copyfile(harness.executable(), target)
        package = os.path.join(work, "download")
        steps = [
            ["curl", "-sS", "--cacert", os.path.join(self.tls, "ca.pem"), "-o", package, self.url],
            ["minisign", "-V", "-q", "-p", PUBLIC_KEY, "-m", package, "-x", self.signature],
            ["cp", package, target + ".new"],
            # Not part of the comparison: shows what flushing the copy to disk costs, which the
            # shell does before its rename and cp does not.
            ["sync", target + ".new"],
            ["mv", target + ".new", target],
        ]
        times = []
        for step in steps:
            began = time.monotonic()
            subprocess.run(step, check=True, env=self.s.env())
            times.append(time.monotonic() - began)
        shutil.rmtree(work, ignore_errors=True)
        return sum(times) - times[3], times


def measure(session, size_mib, runs):
    bench = Bench(session, size_mib)
    try:
        bench.by_hand()  # warm-up: the package in the page cache, the programs loaded
        shell_times, hand_times, synced_times, growths, peaks = [], [], [], [], []
        for run in range(runs):
            elapsed, growth, peak, split = bench.shell()
            hand, steps = bench.by_hand()
            shell_times.append(elapsed)
            hand_times.append(hand)
            synced_times.append(hand + steps[3])
            growths.append(growth)
            peaks.append(peak)
            print(f"{size_mib} MiB run {run + 1}: shell {elapsed:.3f} s, by hand {hand + steps[3]:.3f} s"
                  f" with sync, peak growth {growth / 1024:.1f} MiB (peak {peak / 1024:.1f} MiB)",
                  flush=True)
            print("       by hand: curl %.3f s, minisign %.3f s, cp %.3f s, sync %.3f s, "
                  "mv %.3f s" % tuple(steps), flush=True)
            if split:
                print("       shell: install call to first staged bytes %.3f s, download, "
                      "verification, flush and rename %.3f s, exit and relaunch %.3f s" % split,
                      flush=True)
    finally:
        bench.server.close()
        shutil.rmtree(bench.root, ignore_errors=True)
    return {"size_mib": bench.size / (1 << 20), "shell": statistics.median(shell_times),
            "hand": statistics.median(hand_times), "synced": statistics.median(synced_times),
            "growth_mib": max(growths) / 1024, "peak_mib": max(peaks) / 1024}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--sizes", type=int, nargs="+", default=[100, 500],
                        help="package sizes in MiB")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    os.environ.setdefault("TAVREN_E2E_EXE",
                          os.path.join(os.path.abspath(args.build), "bin", "tavren-desktop-e2e"))

    results = []
    with harness.Session() as session:
        for size in args.sizes:
            results.append(measure(session, size, args.runs))

    print(f"\nover HTTPS from 127.0.0.1, {args.runs} runs each (medians; memory: the largest)")
    for r in results:
        print(f"package {r['size_mib']:.0f} MiB: install call to new process {r['shell']:.3f} s; "
              f"curl -o + minisign -V + cp + sync + mv {r['synced']:.3f} s, ratio "
              f"{r['shell'] / r['synced']:.2f} (target 1.0 at most); without sync "
              f"{r['hand']:.3f} s, ratio {r['shell'] / r['hand']:.2f}")
        print(f"    peak resident growth of the installing shell {r['growth_mib']:.1f} MiB (target "
              f"16 MiB at most, whatever the size); its peak {r['peak_mib']:.1f} MiB")


if __name__ == "__main__":
    sys.exit(main())
