"""The restart an installed update asks for keeps the page's website data: the relaunched shell
finds the cookies, localStorage and IndexedDB the first one stored just before it.

Runs shell_probe (tests/unit/shell/probe.cpp), whose notification_show with restart: true asks for that restart.
"""
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.environ.get("TAVREN_SOURCE_DIR", "."), "tests", "e2e"))
import harness  # noqa: E402
from website_data import Site, assert_kept, home  # noqa: E402

RESTART = 'await window.__TAVREN_IPC__.invoke("notification_show", {restart: true});'


class RestartDataTest(harness.TestCase):
    def test_relaunched_shell_finds_what_was_stored(self):
        site = Site(self.s.server)
        env, _ = home(self.s, "restart")
        site.store("t-restart", then=RESTART)
        app = self.s.launch(env=env)
        try:
            self.s.server.wait_report("stored", 40)
            helpers = app.descendants()[1:]
            self.assertEqual(app.wait(30), 0)
            # WebKit's processes had written and ended before the relaunch.
            self.assertEqual([pid for pid in helpers if pid in group_members(app.pid)], [])
            assert_kept(self, self.s.server, "t-restart")
        finally:
            stop_group(app.pid)  # the relaunched shell stays in the first one's process group


def group_members(pgid):
    """Pids of the live (not zombie) processes in process group pgid."""
    out = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] != "Z" and int(fields[2]) == pgid:
            out.append(int(entry))
    return out


def stop_group(pgid, timeout=10):
    try:
        os.killpg(pgid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        harness.wait_until(lambda: not group_members(pgid), timeout, what="the relaunched shell")
    except TimeoutError:
        os.killpg(pgid, signal.SIGKILL)


if __name__ == "__main__":
    harness.main()
