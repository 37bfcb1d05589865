"""The three packages built by the fixture (end-to-end configuration): the .deb installs, starts
and purges without a trace; the .rpm's files and requirements, and its installation into a scratch
root; the AppImage starting through FUSE and with --appimage-extract-and-run, registering its link
scheme; the image inside it; the package-kind marker of each; the metadata validators; and the
distributions' own checks, lintian and rpmlint."""
# ctest-timeout: 400
import glob
import os
import re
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
# The channel answers only where the extension loaded in the web process (in its sandbox).
PAGE = ("<!doctype html><html><head><script>%s window.__TAVREN_IPC__.invoke('nope').catch((e) => {"
        "%s });</script></head><body>packaged</body></html>"
        % (harness.report_script("load", "location.href"),
           harness.report_script("channel", "String(e)")))
WINDOW = "/usr/lib/tavren-desktop/libtavren-window.so"  # the window part, marked with the kind
FILES = ["/usr/bin/tavren-desktop",
         WINDOW,
         "/usr/lib/tavren-desktop/web-extensions/tavren-web-extension.so",
         "/usr/share/applications/tavren-desktop.desktop",
         "/usr/share/icons/hicolor/32x32/apps/tavren-desktop.png",
         "/usr/share/icons/hicolor/128x128/apps/tavren-desktop.png",
         "/usr/share/icons/hicolor/256x256/apps/tavren-desktop.png",
         "/usr/share/metainfo/com.usetavren.agent.metainfo.xml",
         "/usr/share/tavren-desktop/apparmor/tavren-desktop",
         "/usr/share/doc/tavren-desktop/copyright",
         "/usr/share/man/man1/tavren-desktop.1.gz"]
# What rpmlint (Debian's, with its default configuration) may still say of the .rpm, and why that
# stands. lintian may say nothing above its informational tags of the .deb.
RPMLINT_JUSTIFIED = {
    "no-signature": "packages are signed at release with the vendor's key, which no build holds",
    "invalid-license": "the default configuration lists no licence, so every licence is reported; "
                       "the licence is a placeholder in SPDX's LicenseRef- form",
    "no-manual-page-for-binary": "rpmlint 2.4 compares the program's name with the manual "
                                 "section (1) instead of the page's name, so it says this of "
                                 "every program; the page is in the package",
    "dangerous-command-in-%post": "the script copies the sandbox's AppArmor profile into "
                                  "/etc/apparmor.d, only where the system's AppArmor accepts it "
                                  "(an older one cannot parse it, so it cannot ship there)",
    "dangerous-command-in-%postun": "the script removes that copied profile with the package",
    "manpage-not-compressed": "the default configuration expects bzip2; the page is gzipped as "
                              "rpm's own brp-compress and Fedora's rpmlint configuration want",
}
APPARMOR_PROFILE = "/etc/apparmor.d/tavren-desktop"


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
        self.assertEqual(self.s.server.wait_report("channel", 20)["value"],
                         "Command nope not allowed by ACL")
        # Web content in a mount namespace of its own: the sandbox started.
        webs = harness.web_processes(app)
        self.assertTrue(webs)
        for pid in webs:
            self.assertNotEqual(os.readlink(f"/proc/{pid}/ns/mnt"), os.readlink("/proc/self/ns/mnt"))
        self.assertNotIn("sandbox", app.stderr)
        return app

    def test_deb_installs_starts_and_purges_cleanly(self):
        if os.geteuid() != 0:
            self.skipTest("installing a .deb needs root")
        if subprocess.run(["dpkg", "-s", "tavren-desktop"], capture_output=True).returncode == 0:
            self.skipTest("tavren-desktop is installed on this machine already")
        # An AppArmor whose parser accepts the profile, as on a system that restricts user
        # namespaces: the profile goes into /etc/apparmor.d with the package, and out with it.
        self.s.fake_program("apparmor_parser")
        made_dir = not os.path.isdir(os.path.dirname(APPARMOR_PROFILE))
        os.makedirs(os.path.dirname(APPARMOR_PROFILE), exist_ok=True)
        if made_dir:
            self.addCleanup(os.rmdir, os.path.dirname(APPARMOR_PROFILE))
        dpkg_env = {**os.environ, "PATH": self.s.fakebin + os.pathsep + os.environ["PATH"]}
        run(["dpkg", "-i", DEB], env=dpkg_env)
        try:
            with open(APPARMOR_PROFILE) as f:
                self.assertIn("profile tavren-desktop /usr/bin/tavren-desktop", f.read())
            self.assertIn("--skip-kernel-load", self.s.calls("apparmor_parser")[0])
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
            run(["dpkg", "--purge", "tavren-desktop"], env=dpkg_env)
        self.assertFalse(os.path.exists(APPARMOR_PROFILE))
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
        # A desktop that lacks WebKitGTK: in a mount namespace of its own, the system's library
        # folder gets a scratch overlay from which the library is removed, so the loader really
        # finds no such file.
        webkit = "libwebkit2gtk-4.1.so.0"
        libdir = library_folder(webkit)
        upper, work = os.path.join(self.tmp, "upper"), os.path.join(self.tmp, "work")
        os.makedirs(upper)
        os.makedirs(work)
        hide = (f"mount -t overlay overlay -o lowerdir={libdir},upperdir={upper},workdir={work} "
                f"{libdir} && rm {libdir}/{webkit}* || exit 90; exec \"$@\"")
        proc = self.s.run(["unshare", "-m", "sh", "-c", hide, "sh", os.path.join(appdir, "AppRun")],
                          env={"APPDIR": appdir})
        if proc.returncode == 90:
            self.skipTest("cannot hide the library in a mount namespace: " + proc.stderr)
        self.assertEqual(proc.returncode, 127, proc.stderr)
        self.assertIn("Tavren needs WebKitGTK 4.1", proc.stderr)
        self.assertNotIn("error while loading shared libraries", proc.stderr)
        self.assertNotIn("Failed to build the application", proc.stderr)
        self.assertTrue(os.path.exists(os.path.join(libdir, webkit)))  # only hidden there


def library_folder(soname):
    """The folder from which the loader takes `soname` (its cache names it)."""
    cache = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    for line in cache.splitlines():
        if line.split(" ", 1)[0].strip() == soname and "x86-64" in line:
            return os.path.dirname(line.rsplit("=> ", 1)[1])
    raise AssertionError(f"the loader's cache has no {soname}")


class LintTest(unittest.TestCase):
    """The checks the distributions run on a package, on the .deb and the .rpm."""

    @staticmethod
    def tags(argv, pattern):
        proc = subprocess.run(argv, capture_output=True, text=True)
        return proc, [m.groups() for m in re.finditer(pattern, proc.stdout, re.M)]

    def test_lintian_finds_no_error_or_warning(self):
        proc, found = self.tags(["lintian", DEB], r"^([EW]): \S+: (.*)$")
        self.assertEqual(found, [], proc.stdout)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)

    def test_rpmlint_finds_only_justified_tags(self):
        proc, found = self.tags(["rpmlint", RPM], r"^\S+: ([EW]): (\S+)")
        self.assertIn("1 packages and 0 specfiles checked", proc.stdout, proc.stderr)
        unexplained = [f"{level}: {tag}" for level, tag in found if tag not in RPMLINT_JUSTIFIED]
        self.assertEqual(unexplained, [], proc.stdout)


if __name__ == "__main__":
    harness.main()
