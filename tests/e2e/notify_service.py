"""The recording notification service (tavren-test-notify-service) on a session's bus.

It owns org.freedesktop.Notifications, prints one JSON line per Notify call it receives (the
message's signature and the eight values) and answers after an optional delay.
"""

import json
import select
import subprocess
import threading
import time

import harness


class NotifyService:
    def __init__(self, session, delay_ms=0):
        self._calls = []
        self._lock = threading.Condition()
        self.proc = subprocess.Popen(
            [harness.executable("tavren-test-notify-service"), "--delay-ms", str(delay_ms)],
            env=session.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=harness._die_with_parent)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        line = self.proc.stdout.readline().decode().strip() if ready else ""
        if line != "ready":
            self.stop()
            raise RuntimeError("notification service did not start: " + line +
                               self.proc.stderr.read().decode(errors="replace"))
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            call = json.loads(line)
            call["received"] = time.monotonic()
            with self._lock:
                self._calls.append(call)
                self._lock.notify_all()

    def calls(self):
        with self._lock:
            return list(self._calls)

    def wait_calls(self, count, timeout=10):
        deadline = time.monotonic() + timeout
        with self._lock:
            while len(self._calls) < count:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(f"{count} Notify call(s) expected, got {self._calls!r}")
                self._lock.wait(remaining)
            return list(self._calls)

    def stop(self):
        harness._stop_process(self.proc)
