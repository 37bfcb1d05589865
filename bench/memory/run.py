"""The web process's memory over a session: the shell's memory settings against WebKit's own.

The shell (the bench build, hosted application on 127.0.0.1:47310) shows the demo page
(demo/index.html) with a small driver appended. For each launch:
  loaded   web process Pss 2 s after the demo page's load;
  after    the page then navigates within its origin, N times (/?nav=1 ... /?nav=N, each on the
           previous page's load), and the web process Pss is read 2 s after the last load;
  settled  and again after one more poll interval of the shell's memory settings (32 s).
Two programs, alternated A B A B after one warm-up each, so drift of the machine hits both alike:
  bounded  the shell as shipped;
  webkit   the same build with TAVREN_BENCH_WEB_MEMORY=webkit (WebKit's default memory-pressure
           settings and cache model).

Usage: python3 bench/memory/run.py <build folder> [--runs N] [--navigations N]
                                  [--images | --spa | --heavy K]
"""

import argparse
import json
import os
import statistics
import sys
import struct
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "startup"))
import run as startup  # noqa: E402
from run import harness  # noqa: E402

DEMO = os.path.join(HERE, "..", "..", "demo", "index.html")

# Waits for the bench's go-ahead on the first page, then walks /?nav=1 .. /?nav=N.
DRIVER = """<script>
(() => {
  const total = %d;
  const n = Number(new URLSearchParams(location.search).get("nav") || 0);
  const next = () => location.assign("/?nav=" + (n + 1));
  addEventListener("load", () => setTimeout(async () => {
    await window.pagePictures;  // --heavy: the page's pictures decoded and painted
    if (n === 0) {
      navigator.sendBeacon("/loaded", "");
      while ((await (await fetch("/go")).text()) !== "go")
        await new Promise(r => setTimeout(r, 100));
      next();
    } else if (n < total) {
      next();
    } else {
      navigator.sendBeacon("/done", "");
    }
  }, 0));
})();
</script>
"""

# --images: each page also shows a picture of its own (800 x 800, 1.8 MiB encoded, 2.4 MiB
# decoded), as pages of a hosted application show attachments, from a loopback image host that
# lets them be cached for an hour, as such hosts do.
IMAGE_TAG = '''<img src="http://127.0.0.1:%d/image.png?n=%%s" width="400" height="400" alt="">'''


def png(size, raw, level):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    rows = b"".join(b"\0" + raw[y * size * 3:(y + 1) * size * 3] for y in range(size))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, level)) + chunk(b"IEND", b""))


def noise_png(size=800):
    return png(size, os.urandom(size * size * 3), 1)


# --heavy K: each page shows K pictures of its own, 2000 x 2000 (15.3 MiB each once decoded, a
# few KiB encoded: bands of colour), so decoded image data, the memory cache and the back/forward
# cache can take the web process past the release thresholds within the 200 navigations. The
# driver waits until they are decoded and a frame painted before it moves on.
HEAVY_SIZE = 2000


def banded_png(size=HEAVY_SIZE):
    row = b"".join(bytes(((x * 7) & 255, (x * 3) & 255, 200)) for x in range(size))
    return png(size, row * size, 9)


HEAVY_TAGS = """<script>
(() => {
  const n = new URLSearchParams(location.search).get("nav") || 0, box = document.createElement("div");
  const pictures = [];
  for (let k = 0; k < %d; k++) {
    const img = new Image(120, 120);
    img.src = "http://127.0.0.1:%d/image.png?n=" + n + "-" + k;
    box.append(img);
    pictures.push(img.decode().catch(() => {}));
  }
  document.body.prepend(box);
  window.pagePictures = Promise.all(pictures).then(() => new Promise(r =>
    requestAnimationFrame(() => requestAnimationFrame(r))));
})();
</script>
"""


class ImageHost:
    """Serves one picture under any query on 127.0.0.1, cacheable; stops with the bench."""

    def __init__(self, body):
        self.served = 0
        host = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                host.served += 1
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Cache-Control", "public, max-age=3600")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        class Server(ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # a page that goes away mid-picture

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


# --spa: the navigations stay in one document, as a single-page application moves between its
# views (history.pushState), each view showing its own picture from the image host.
SPA_DRIVER = """<script>
(() => {
  const total = %d, host = %d;
  addEventListener("load", () => setTimeout(async () => {
    navigator.sendBeacon("/loaded", "");
    while ((await (await fetch("/go")).text()) !== "go")
      await new Promise(r => setTimeout(r, 100));
    const view = document.createElement("img");
    view.width = view.height = 400;
    document.body.append(view);
    for (let n = 1; n <= total; n++) {
      history.pushState({n}, "", "/?nav=" + n);
      view.src = "http://127.0.0.1:" + host + "/image.png?n=" + n;
      try { await view.decode(); } catch (e) {}
      // WebKit refuses more than 100 history entries in 10 s.
      await new Promise(r => setTimeout(r, 110));
    }
    navigator.sendBeacon("/done", "");
  }, 0));
})();
</script>
"""

SETTLE = 2.0
POLL_WAIT = 32.0


def pss_mib(app, role="web"):
    pids = app.descendants()
    return sum(startup.pss_kib(p) for p, n in zip(pids, startup.names(pids))
               if startup.role(n) == role) / 1024


def one_session(session, exe, env, gate):
    gate["go"] = False
    with startup.launched(session, [exe], env) as (app, beacon):
        beacon("/loaded", 60)
        time.sleep(SETTLE)
        loaded = pss_mib(app)
        start = time.monotonic()
        gate["go"] = True
        beacon("/done", 600)
        walk_s = time.monotonic() - start
        time.sleep(SETTLE)
        after = pss_mib(app)
        time.sleep(POLL_WAIT)
        settled = pss_mib(app)
        network = pss_mib(app, "network")
    return {"loaded": loaded, "after": after, "settled": settled, "network": network,
            "walk_s": walk_s}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--navigations", type=int, default=200)
    parser.add_argument("--images", action="store_true")
    parser.add_argument("--spa", action="store_true")
    parser.add_argument("--heavy", type=int, metavar="K", default=0)
    args = parser.parse_args()
    exe = os.path.join(os.path.abspath(args.build), "bin", "tavren-desktop-bench")
    os.environ.setdefault("TAVREN_E2E_EXE", exe)
    with open(DEMO) as f:
        demo = f.read()
    if args.heavy and (args.images or args.spa):
        parser.error("--heavy stands alone")
    host = None
    if args.heavy:
        host = ImageHost(banded_png())
    elif args.images or args.spa:
        host = ImageHost(noise_png())
    if args.spa:
        page = demo.replace("</body>", (SPA_DRIVER % (args.navigations, host.port)) + "</body>", 1)
    else:
        page = demo.replace("</body>", (DRIVER % args.navigations) + "</body>", 1)
    if args.heavy:
        page = page.replace("</body>", (HEAVY_TAGS % (args.heavy, host.port)) + "</body>", 1)
    elif host and not args.spa:
        tag = IMAGE_TAG % host.port
        page = page.replace("</body>", f"""<script>document.body.insertAdjacentHTML("beforeend",
  '{tag}'.replace("%s", new URLSearchParams(location.search).get("nav") || 0));</script></body>""",
                            1)
    programs = {"bounded": {"TAVREN_BENCH_WEB_MEMORY": None},
                "webkit": {"TAVREN_BENCH_WEB_MEMORY": "webkit"}}
    results = {name: [] for name in programs}
    gate = {"go": False}
    try:
        with harness.Session() as s:
            s.server.page("/", page)
            s.server.route("/go", lambda req: (200, {"Content-Type": "text/plain"},
                                               "go" if gate["go"] else "wait"))
            for env in programs.values():  # warm-up: page cache, fonts
                one_session(s, exe, env, gate)
            for i in range(args.runs):
                for name, env in programs.items():
                    r = one_session(s, exe, env, gate)
                    results[name].append(r)
                    print(f"run {i + 1} {name:8s} web Pss loaded {r['loaded']:6.1f} MiB, after "
                          f"{args.navigations} navigations {r['after']:6.1f}, {POLL_WAIT:.0f} s later "
                          f"{r['settled']:6.1f} (network {r['network']:.1f})  (walk {r['walk_s']:.1f} s)", flush=True)

    finally:
        if host:
            print(f"image host: {host.served} pictures served")
            host.close()

    med = {n: {k: statistics.median(r[k] for r in rs) for k in rs[0]} for n, rs in results.items()}
    print()
    print(f"web process Pss, medians of {args.runs} (MiB)")
    print(f"{'':10s}{'loaded':>9s}{'after':>9s}{'settled':>9s}{'growth':>9s}{'network':>9s}"
          f"{'walk s':>8s}")
    for n, m in med.items():
        print(f"{n:10s}{m['loaded']:9.1f}{m['after']:9.1f}{m['settled']:9.1f}"
              f"{m['settled'] - m['loaded']:+9.1f}{m['network']:9.1f}{m['walk_s']:8.1f}")
    b, w = med["bounded"], med["webkit"]
    print(f"bounded / webkit: loaded {b['loaded'] / w['loaded']:.3f}, after {b['after'] / w['after']:.3f}"
          f", settled {b['settled'] / w['settled']:.3f}")
    out = os.path.join(os.path.abspath(args.build), "bench-memory.json")
    with open(out, "w") as f:
        json.dump({"navigations": args.navigations, "runs": results, "medians": med}, f, indent=2)
    print(f"raw figures: {out}")


if __name__ == "__main__":
    main()
