"""The three packages built by the fixture (end-to-end configuration): the .deb installs, starts
and purges without a trace; the .rpm's files and requirements, and its installation into a scratch
root; the AppImage starting through FUSE and with --appimage-extract-and-run, registering its link
scheme; the image inside it; the package-kind marker of each; and the metadata validators."""
# ctest-timeout: 400
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import common  # noqa: E402
import harness  # noqa: E402

OUT = os.environ["TAVREN_PACKAGES"]
DEB = glob.glob(os.path.join(OUT, "tavren-desktop_*_amd64.deb"))[0]
RPM = glob.glob(os.path.join(OUT, "tavren-desktop-*.x86_64.rpm"))[0]
APPIMAGE = glob.glob(os.path.join(OUT, "Tavren-*-x86_64.AppImage"))[0]
INSTANCE = "com.usetavren.agent.SingleInstance"
PAGE = ("<!doctype html><html><head><script>%s</script></head><body>packaged</body></html>"
        % harness.report_script("load", "location.href"))
WINDOW = "/usr/lib/tavren-desktop/libtavren-window.so"  # the window part, marked with the kind
FILES = ["/usr/bin/tavren-desktop",
         WINDOW,
         "/usr/lib/tavren-desktop/web-extensions/tavren-web-extension.so",
         "/usr/share/applications/tavren-desktop.desktop",
         "/usr/share/icons/hicolor/32x32/apps/tavren-desktop.png",
         "/usr/share/icons/hicolor/128x128/apps/tavren-desktop.png",
         "/usr/share/icons/hicolor/256x256/apps/tavren-desktop.png",
         "/usr/share/metainfo/com.usetavren.agent.metainfo.xml"]


def run(argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kw)


class PackagesTest(harness.TestCase):
    def setUp(self):
        self.s.server.page("/", PAGE)
        self.tmp = tempfile.mkdtemp(dir=self.s.root)

    def start_and_load(self, exe, *args, env=None):
        """Starts exe, waits for the page's load report and the instance name; returns the app."""
        app = self.s.launch(*args, exe=exe, env=env)
        report = self.s.server.wait_report("load", 60)
        self.assertEqual(report["value"], harness.HOSTED_URL)
        owner = self.s.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                            "--object-path", "/org/freedesktop/DBus", "--method",
                            "org.freedesktop.DBus.NameHasOwner", INSTANCE])
        self.assertEqual(owner.stdout.strip(), "(true,)", owner.stderr)
        return app

    def test_deb_installs_starts_and_purges_cleanly(self):
        if os.geteuid() != 0:
            self.skipTest("installing a .deb needs root")
        if subprocess.run(["dpkg", "-s", "tavren-desktop"], capture_output=True).returncode == 0:
            self.skipTest("tavren-desktop is installed on this machine already")
        run(["dpkg", "-i", DEB])
        try:
            listed = run(["dpkg", "-L", "tavren-desktop"]).stdout.split("\n")
            for path in FILES:
                self.assertIn(path, listed)
            self.assertEqual(common.marker(WINDOW), "DEB")
            app = self.start_and_load("/usr/bin/tavren-desktop")
            # The channel works only when the extension was found at its packaged place.
            maps = ""
            for pid in app.descendants():
                try:
                    with open(f"/proc/{pid}/maps") as f:
                        maps += f.read()
                except OSError:
                    pass
            self.assertIn("/usr/lib/tavren-desktop/web-extensions/tavren-web-extension.so", maps)
            app.stop()
        finally:
            run(["dpkg", "--purge", "tavren-desktop"])
        self.assertNotEqual(subprocess.run(["dpkg", "-s", "tavren-desktop"],
                                           capture_output=True).returncode, 0)
        owned = [p for p in listed if p.startswith("/usr/") and "tavren" in p]
        self.assertEqual([p for p in owned if os.path.lexists(p)], [])

    def test_rpm_files_requirements_and_scratch_install(self):
        files = run(["rpm", "-qpl", RPM]).stdout.split()
        for path in FILES:
            self.assertIn(path, files)
        requires = run(["rpm", "-qpR", RPM]).stdout.split("\n")
        # Found by rpm in the ELF files, apart from libcurl, which the shell opens at run time.
        for need in ("libwebkit2gtk-4.1.so.0()(64bit)", "libgtk-3.so.0()(64bit)",
                     "libcurl.so.4()(64bit)"):
            self.assertIn(need, requires)
        # Dependencies are not enforced here: the scratch root holds no other package.
        root = os.path.join(self.tmp, "rpmroot")
        run(["rpm", "--root", root, "--initdb"])
        run(["rpm", "--root", root, "-i", "--nodeps", "--nosignature", RPM])
        for path in FILES:
            self.assertTrue(os.path.isfile(root + path), path)
        self.assertEqual(common.marker(root + WINDOW), "RPM")
        self.assertIn("tavren-desktop", run(["rpm", "--root", root, "-qa"]).stdout)

    def check_registration(self, appimage):
        handler = os.path.join(self.s.xdg_data, "applications", "tavren-desktop-handler.desktop")
        with open(handler) as f:
            text = f.read()
        self.assertIn(f'Exec="{appimage}" %u\n', text)
        self.assertIn("MimeType=x-scheme-handler/tavren-agent\n", text)
        os.remove(handler)

    def test_appimage_starts_through_fuse_and_extract_and_run(self):
        appimage = os.path.join(self.tmp, "Apps", "Tavren.AppImage")
        os.makedirs(os.path.dirname(appimage))
        shutil.copyfile(APPIMAGE, appimage)
        os.chmod(appimage, 0o755)
        for name, args in (("fuse", ()), ("extract-and-run", ("--appimage-extract-and-run",))):
            with self.subTest(mode=name):
                if name == "fuse" and common.fuse_usable():
                    self.skipTest(common.fuse_usable())
                app = self.start_and_load(appimage, *args)
                self.check_registration(appimage)
                app.stop()
                app.wait(20)
                self.s.apps.clear()
                self.s.server.clear()
                self.s.server.page("/", PAGE)
                left = [n for n in os.listdir(self.s.tmp)
                        if n.startswith((".mount_", "appimage_extracted_"))]
                self.assertEqual(left, [])
                self.assertEqual(common.mounts_under(self.s.tmp), [])

    def test_appimage_contents_and_markers(self):
        offset = common.elf_end(APPIMAGE)
        with open(APPIMAGE, "rb") as f:
            self.assertEqual(f.read(11)[8:], b"AI\x02")
        appdir = os.path.join(self.tmp, "AppDir")
        run(["unsquashfs", "-o", str(offset), "-d", appdir, APPIMAGE])
        for rel in ("AppRun", "tavren-desktop.desktop", "tavren-desktop.png", ".DirIcon",
                    "usr/bin/tavren-desktop", WINDOW.lstrip("/"),
                    "usr/lib/tavren-desktop/web-extensions/tavren-web-extension.so",
                    "usr/share/doc/tavren-desktop/runtime/LGPL-2.1",
                    "usr/share/doc/tavren-desktop/runtime/runtime.c"):
            self.assertTrue(os.path.lexists(os.path.join(appdir, rel)), rel)
        # ICU's soname changes between distributions; it travels with the shell.
        self.assertTrue(glob.glob(os.path.join(appdir, "usr/lib/libicuuc.so.*")))
        deb = os.path.join(self.tmp, "deb")
        run(["dpkg-deb", "-x", DEB, deb])
        rpm = os.path.join(self.tmp, "rpm")
        os.makedirs(rpm)
        subprocess.run(f"rpm2cpio '{RPM}' | cpio -idm --quiet", shell=True, cwd=rpm, check=True)
        for tree, kind in ((appdir, "APP"), (deb, "DEB"), (rpm, "RPM")):
            with self.subTest(kind=kind):
                self.assertEqual(common.marker(os.path.join(tree, WINDOW.lstrip("/"))), kind)
        for tree in (deb, appdir):
            entry = os.path.join(tree, "usr/share/applications/tavren-desktop.desktop"
                                 if tree == deb else "tavren-desktop.desktop")
            run(["desktop-file-validate", entry])
            with open(entry) as f:
                text = f.read()
            self.assertIn("Exec=tavren-desktop %u\n", text)
            self.assertIn("MimeType=x-scheme-handler/tavren-agent;\n", text)
        run(["appstreamcli", "validate", "--no-net",
             os.path.join(deb, "usr/share/metainfo/com.usetavren.agent.metainfo.xml")])

    def test_missing_webkit_is_a_clear_message(self):
        appdir = os.path.join(self.tmp, "squashfs-root")
        run([APPIMAGE, "--appimage-extract"], cwd=self.tmp)
        # A loader cache without WebKitGTK stands in for a desktop that lacks it.
        self.s.fake_program("ldconfig", stdout="0 libs found in cache\n")
        proc = self.s.run([os.path.join(appdir, "AppRun")], env={"APPDIR": appdir})
        self.assertEqual(proc.returncode, 127)
        self.assertIn("Tavren needs WebKitGTK 4.1", proc.stderr)
        self.assertNotIn("error while loading shared libraries", proc.stderr)


if __name__ == "__main__":
    harness.main()
