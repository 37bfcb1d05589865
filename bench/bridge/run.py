#!/usr/bin/env python3
"""Bridge benchmark: the round trip of an admitted trivial command through the shell's command
channel, against a bare WebKitGTK script-message round trip (the transport's limit), measured in
the same page, in one run, alternating the two programs. The page clock has 1 ms resolution, so
latency samples are means over batches of 20 sequential calls.

    python3 bench/bridge/run.py [--bin build/bin] [--rounds 3]

Starts Xvfb when there is no DISPLAY and a page server on 127.0.0.1:47320 (the benchmark
configuration's hosted origin). Prints per-run figures, the medians and the ratios.
"""
import argparse
import json
import os
import queue
import statistics
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT = 47320
PAGE = """<!doctype html><html><body><script>
const ipc = window.__TAVREN_IPC__;
const call = ipc ? () => ipc.invoke('notification_pending', {})
                 : () => window.webkit.messageHandlers.bare.postMessage({});
(async () => {
  for (let i = 0; i < 1000; i++) await call();               // warm-up
  // The page clock ticks in whole milliseconds here, so each sample is the mean of a batch of 20
  // consecutive round trips (10,000 calls in 500 samples).
  const n = 10000, batch = 20, times = new Float64Array(n / batch);
  const start = performance.now();
  for (let b = 0; b < n / batch; b++) {
    const t = performance.now();
    for (let i = 0; i < batch; i++) await call();
    times[b] = (performance.now() - t) / batch;
  }
  const sequential = performance.now() - start;
  times.sort();
  const inFlight = 100, each = 100;
  const t0 = performance.now();
  await Promise.all(Array.from({length: inFlight}, async () => {
    for (let i = 0; i < each; i++) await call();
  }));
  const parallel = performance.now() - t0;
  await fetch('/result', {method: 'POST', body: JSON.stringify({
    kind: ipc ? 'shell' : 'bare',
    median_ms: times[times.length / 2], p99_ms: times[Math.floor(times.length * 0.99)],
    mean_ms: sequential / n,
    calls_per_s: inFlight * each / (parallel / 1000),
  })});
})();
</script></body></html>"""

results = queue.Queue()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        body = PAGE.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        data = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        results.put(json.loads(data))
        self.send_response(204)
        self.end_headers()


def start_xvfb():
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24",
                             "-nolisten", "tcp"], pass_fds=[w], stderr=subprocess.DEVNULL)
    os.close(w)
    display = os.read(r, 64).decode().strip()
    os.close(r)
    return proc, ":" + display


def run_once(program, env):
    proc = subprocess.Popen([program, "http://127.0.0.1:%d/" % PORT], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return results.get(timeout=300)
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(here, "..", "..", "build", "bin"))
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    programs = {"shell": os.path.join(args.bin, "bench_bridge_shell"),
                "bare": os.path.join(args.bin, "bench_bridge_bare")}

    server = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    xvfb = None
    env = dict(os.environ, NO_AT_BRIDGE="1", GDK_BACKEND="x11")
    if not env.get("DISPLAY"):
        xvfb, env["DISPLAY"] = start_xvfb()
    runs = {"shell": [], "bare": []}
    try:
        for _ in range(args.rounds):
            for kind in ("shell", "bare"):
                r = run_once(programs[kind], env)
                runs[kind].append(r)
                print("%-5s median %.3f ms  p99 %.3f ms  mean %.3f ms  %.0f calls/s (100 in flight)"
                      % (kind, r["median_ms"], r["p99_ms"], r["mean_ms"], r["calls_per_s"]))
    finally:
        server.shutdown()
        if xvfb:
            xvfb.terminate()
            xvfb.wait()

    def med(kind, key):
        return statistics.median(r[key] for r in runs[kind])

    print()
    for key, unit in (("median_ms", "ms"), ("p99_ms", "ms"), ("mean_ms", "ms"),
                      ("calls_per_s", "calls/s")):
        s, b = med("shell", key), med("bare", key)
        print("%-12s shell %10.3f  bare %10.3f  ratio %.2f %s" % (key, s, b, s / b, unit))


if __name__ == "__main__":
    sys.exit(main())
