"""What asking for the microphone costs, in the probe shell with WebKit's mock capture devices.

1. getUserMedia({audio: true}) to a live track, measured in the page: the first request of a run,
   which goes through the prompt (answered at once by the probe's seam, so the figure is the
   shell's and the engine's part, not the user's), next to the same request from a fresh document
   of the same run, answered from the kept answer without a prompt. Both in every launch.
2. Start-up to the page's load event with no remembered answers next to a file of 2000 of them,
   launches interleaved: nothing about permissions is read before the first request, so the two
   must not differ beyond noise.

Usage: python3 bench/permissions/run.py <build folder> [launches]
"""

import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
LAUNCHES = int(sys.argv[2]) if len(sys.argv) > 2 else 10
os.environ["TAVREN_E2E_EXE"] = os.path.join(BUILD, "bin", "shell_probe")

import harness  # noqa: E402

PAGE = """<!doctype html><html><head><script>
async function main() {
  const t = performance.now();
  const stream = await navigator.mediaDevices.getUserMedia({audio: true});
  const live = stream.getAudioTracks()[0].readyState === 'live';
  const ms = performance.now() - t;
  stream.getTracks().forEach(track => track.stop());
  await fetch('/report', {method: 'POST', body: JSON.stringify({kind: 'gum', live, ms,
                                                                 again: location.search})});
  if (!location.search) location.href = '/?again';
}
main().catch(e => fetch('/report', {method: 'POST', body: JSON.stringify({kind: 'error',
                                                                          value: e.name})}));
</script></head><body>bench</body></html>"""


def summary(values):
    values = sorted(values)
    return {"median": round(statistics.median(values), 1), "min": round(values[0], 1),
            "max": round(values[-1], 1)}


def main():
    asked, kept, bare, loaded = [], [], [], []
    with harness.Session() as s:
        s.server.page("/", PAGE)
        store = os.path.join(s.xdg_data, "com.usetavren.agent", "permissions")
        for i in range(LAUNCHES):
            s.server.forget()
            app = s.launch(env={"PROBE_MOCK_CAPTURE": "1", "PROBE_PERMISSION": "allow"})
            harness.wait_until(lambda: len(s.server.reports_of("gum")) >= 2, 60,
                               what="two requests")
            first, second = s.server.reports_of("gum")[:2]
            assert first["live"] and second["live"] and not first["again"] and second["again"]
            assert app.stdout.count("permission-prompt ") == 1
            asked.append(first["ms"])
            kept.append(second["ms"])
            app.stop()
            # Start-up, alternating which of the two goes first.
            for remembered in ([False, True] if i % 2 == 0 else [True, False]):
                if remembered:
                    os.makedirs(os.path.dirname(store), exist_ok=True)
                    with open(store, "w") as f:
                        for n in range(2000):
                            f.write("allow microphone https://h%d.example\n" % n)
                elif os.path.exists(store):
                    os.unlink(store)
                s.server.page("/", "<!doctype html><body>start</body>")
                start = time.monotonic()
                app = s.launch()
                harness.wait_until(lambda: "finished " in app.stdout, 60, interval=0.005,
                                   what="the page load")
                (loaded if remembered else bare).append((time.monotonic() - start) * 1000)
                app.stop()
                s.server.page("/", PAGE)
    out = {
        "getUserMedia to live track, ms": {"asked (prompt answered at once)": summary(asked),
                                            "kept answer, no prompt": summary(kept),
                                            "ratio of medians": round(statistics.median(asked) /
                                                                      statistics.median(kept), 2)},
        "start-up to page load, ms": {"no remembered answers": summary(bare),
                                      "2000 remembered answers": summary(loaded),
                                      "ratio of medians": round(statistics.median(loaded) /
                                                                statistics.median(bare), 2)},
        "launches": LAUNCHES,
    }
    print(json.dumps(out, indent=2))


if __name__ == "__main__":
    main()
