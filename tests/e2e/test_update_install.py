"""Self-update of the real shell, end to end: the page checks the HTTPS update site on
127.0.0.1:47311 (its own certificate authority given through SSL_CERT_FILE), installs a release
signed with the test minisign key, and the shell replaces its AppImage (a copy in a temporary
folder named by APPIMAGE) and restarts into it. The new release is arg_recorder, a static program
that records how it was started.
"""
# ctest-timeout: 600

import json
import os
import shutil
import stat
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

SOURCE = os.environ.get("TAVREN_SOURCE_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "demo"))
import update_site  # noqa: E402

SECRET_KEY = os.path.join(SOURCE, "tests", "fixtures", "e2e", "minisign.key")
ORIGIN = f"https://127.0.0.1:{harness.UPDATE_PORT}"
RELEASE = "0.2.61"
FAILED = "The desktop update could not be installed. Try again."
LINK = "tavren-agent://open/threads/42"

# Checks, reports the offer, then waits for the test's go-ahead at /go before each install; a
# failed install is reported and retried at the next go-ahead (a success never answers).
PAGE = """<!doctype html><html><head><script>
function report(kind, value) {
  return fetch(%s, {method: 'POST', body: JSON.stringify({kind: kind, value: value})});
}
function settle(p) { return p.then(v => ({ok: true, value: v}), e => ({ok: false, value: e})); }
async function go(n) {
  while ((await fetch('/go?n=' + n, {cache: 'no-store'})).status !== 200)
    await new Promise(r => setTimeout(r, 100));
}
(async () => {
  const u = window.__TAVREN_DESKTOP_UPDATE__;
  const check = await settle(u.check());
  await report('checked', check);
  if (!check.ok || !check.value) return;
  for (let n = 1; ; ++n) {
    await go(n);
    await report('install', await settle(u.install(check.value.version)));
  }
})();
</script></head><body>updates</body></html>""" % json.dumps(harness.HOSTED_ORIGIN + "/report")


def listing(folder):
    try:
        return sorted(os.listdir(folder))
    except FileNotFoundError:
        return []


def digest(path):
    with open(path, "rb") as f:
        return f.read()


class UpdateInstallTest(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        s = cls.s
        cls.tls = update_site.make_tls(os.path.join(s.root, "tls"), "Tavren e2e")
        cls.site = os.path.join(s.root, "site")
        # The release is written per test; the server only needs the folder.
        os.makedirs(cls.site)
        cls.update_server = update_site.UpdateServer(cls.site, harness.UPDATE_PORT, cls.tls,
                                                     lifetime=900)

    @classmethod
    def tearDownClass(cls):
        cls.update_server.close()
        super().tearDownClass()

    def setUp(self):
        self.s.server.page("/", PAGE)
        self.allowed = 0
        self.s.server.route("/go", self._go)
        self.apps_dir = os.path.join(self.s.root, f"apps-{self.id().rsplit('.', 1)[1]}")
        os.makedirs(self.apps_dir, exist_ok=True)
        self.record = os.path.join(self.s.root, "record.jsonl")
        if os.path.exists(self.record):
            os.remove(self.record)
        self.update_server.paths.clear()

    def _go(self, request):
        n = int(request.query.get("n", ["0"])[0])
        return (200 if n <= self.allowed else 204), {}, b""

    def publish(self):
        """Signs a fresh copy of the recorder as the new release; returns the served file."""
        package = os.path.join(self.s.root, "tavren.AppImage")
        shutil.copyfile(harness.executable("e2e_arg_recorder"), package)
        update_site.write_release(self.site, SECRET_KEY, package, RELEASE, ORIGIN)
        return os.path.join(self.site, "releases", "tavren.AppImage")

    def install_copy(self, mode=0o750):
        """The AppImage the shell believes it runs from: a copy of the shell itself."""
        appimage = os.path.join(self.apps_dir, "Tavren.AppImage")
        shutil.copyfile(harness.executable(), appimage)
        os.chmod(appimage, mode)
        return appimage

    def launch(self, appimage, *args, trust=True):
        env = {"APPIMAGE": appimage, "TAVREN_RECORD": self.record}
        if trust:
            env["SSL_CERT_FILE"] = os.path.join(self.tls, "ca.pem")
        return self.s.launch(*args, env=env)

    def temporary_locations(self):
        return {d: listing(d) for d in (self.s.tmp, self.s.xdg_cache, self.apps_dir)}

    def records(self):
        try:
            with open(self.record) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def test_install_restarts_into_the_new_release(self):
        # The relaunch must hand over the arguments as they were: the desktop link alone, and
        # several with spaces and an empty one, in order.
        for args in ([LINK], [LINK + "?x=1", "two words", "", "--last"]):
            with self.subTest(args=args):
                self.tearDown()
                self.setUp()
                self.publish()
                appimage = self.install_copy()
                app = self.launch(appimage, *args)
                checked = self.s.server.wait_report("checked", 60)["value"]
                self.assertEqual(checked, {"ok": True, "value": {"version": RELEASE}})
                before = self.temporary_locations()
                old_tree = app.descendants()
                self.assertGreaterEqual(len(old_tree), 2, "WebKit's helpers run below the shell")

                self.allowed = 1
                self.assertEqual(app.wait(60), 0)
                harness.wait_until(self.records, 20, what="the new release to start")
                time.sleep(1)  # a second start would come at once
                records = self.records()
                self.assertEqual(len(records), 1, records)
                new = records[0]
                self.assertEqual(new["argv"], [appimage, *args])
                self.assertIn("new release started at %d" % new["started_ns"], app.stdout)

                # The old shell and its helpers are gone; the page never heard back.
                harness.wait_until(
                    lambda: not any(os.path.exists(f"/proc/{p}") for p in old_tree), 20,
                    what="the old shell's processes to end")
                self.assertEqual(self.s.server.reports_of("install"), [])
                # The copy is now the release, with the old permission bits, and no backup or
                # half-written file is left in any temporary location.
                self.assertEqual(digest(appimage), digest(harness.executable("e2e_arg_recorder")))
                self.assertEqual(stat.S_IMODE(os.stat(appimage).st_mode), 0o750)
                self.assertEqual(self.temporary_locations(), before)
                self.assertEqual(self.update_server.paths,
                                 ["/latest/updater.json", "/releases/tavren.AppImage"])

    def test_tampered_package_is_refused_then_installed_after_repair(self):
        served = self.publish()
        good = digest(served)
        with open(served, "r+b") as f:
            f.seek(100)
            byte = f.read(1)
            f.seek(100)
            f.write(bytes([byte[0] ^ 0x01]))
        appimage = self.install_copy()
        original = digest(appimage)
        app = self.launch(appimage, LINK)
        self.assertEqual(self.s.server.wait_report("checked", 60)["value"],
                         {"ok": True, "value": {"version": RELEASE}})
        before = self.temporary_locations()

        self.allowed = 1
        self.assertEqual(self.s.server.wait_report("install", 60)["value"],
                         {"ok": False, "value": FAILED})
        self.assertTrue(app.running())
        self.assertEqual(digest(appimage), original)
        self.assertEqual(self.temporary_locations(), before)
        self.assertEqual(self.records(), [])

        # The offer is kept: the same install succeeds once the package is whole again.
        with open(served, "wb") as f:
            f.write(good)
        self.allowed = 2
        self.assertEqual(app.wait(60), 0)
        harness.wait_until(self.records, 20, what="the new release to start")
        self.assertEqual([r["argv"] for r in self.records()], [[appimage, LINK]])
        self.assertEqual(digest(appimage), good)
        self.assertEqual(self.temporary_locations(), before)

    def test_leftovers_of_a_killed_install_are_removed_after_start(self):
        # What an installing shell killed midway leaves, by the names installation gives.
        appimage = self.install_copy()
        staged = os.path.join(self.apps_dir, ".Tavren.AppImage.update-k1LL3d")
        backup = os.path.join(self.s.tmp, "tavren-update-backup-k1LL3d")
        package = os.path.join(self.s.xdg_cache, "tavren-update-deb-k1LL3d")
        with open(staged, "wb") as f:
            f.write(b"\x7fELF half written")
        os.makedirs(backup)
        os.link(appimage, os.path.join(backup, "current_app.AppImage"))
        os.makedirs(package)
        with open(os.path.join(package, "package.deb"), "wb") as f:
            f.write(b"!<arch>\ndebian-binary")
        # A backup that may hold the only copy of an AppImage stays, and so does what is not ours.
        only_copy = os.path.join(self.s.tmp, "tavren-update-backup-0nly0n")
        os.makedirs(only_copy)
        shutil.copyfile(appimage, os.path.join(only_copy, "current_app.AppImage"))
        kept = [only_copy]
        self.addCleanup(shutil.rmtree, only_copy)
        if os.geteuid() == 0:
            others = os.path.join(self.apps_dir, ".Tavren.AppImage.update-0thers")
            with open(others, "wb") as f:
                f.write(b"another user's")
            os.chown(others, 65534, 65534)
            kept.append(others)
            self.addCleanup(os.remove, others)
        original = digest(appimage)

        app = self.launch(appimage, trust=False)
        self.s.server.wait_report("checked", 60)
        harness.wait_until(
            lambda: not any(os.path.exists(p) for p in (staged, backup, package)), 40,
            what="the leftovers to be removed")
        self.assertTrue(all(os.path.exists(p) for p in kept))
        self.assertEqual(digest(appimage), original)
        self.assertTrue(app.running())

    def test_update_site_outside_the_trusted_roots_is_not_checked(self):
        # Without the site's certificate authority the connection is refused before any request.
        self.publish()
        appimage = self.install_copy()
        app = self.launch(appimage, trust=False)
        self.assertEqual(self.s.server.wait_report("checked", 60)["value"],
                         {"ok": False, "value": "Could not check for desktop updates"})
        self.assertTrue(app.running())
        self.assertEqual(self.update_server.paths, [])


if __name__ == "__main__":
    harness.main()
