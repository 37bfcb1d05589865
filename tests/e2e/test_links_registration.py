"""Link-scheme registration by the real shell started as an AppImage: the handler file in the
session's XDG_DATA_HOME, the real update-desktop-database and xdg-mime, repeated starts, a moved
AppImage, a failing xdg-mime, and no registration without APPIMAGE."""
# ctest-timeout: 400

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

MIME = "x-scheme-handler/tavren-agent"
HANDLER = os.path.basename(harness.executable()) + "-handler.desktop"

PAGE = ("<!doctype html><html><head><script>%s</script></head><body>links</body></html>"
        % harness.report_script("load", "location.href"))


def template(appimage):
    return ("[Desktop Entry]\nType=Application\nName=Tavren\n"
            f'Exec="{appimage}" %u\n'
            "Terminal=false\nMimeType=x-scheme-handler/tavren-agent\nNoDisplay=true\n")


class RegistrationTest(harness.TestCase):
    def setUp(self):
        self.s.server.page("/", PAGE)
        self.apps_dir = os.path.join(self.s.xdg_data, "applications")
        self.handler = os.path.join(self.apps_dir, HANDLER)
        self.defaults = os.path.join(self.s.xdg_config, "mimeapps.list")
        self.cache = os.path.join(self.apps_dir, "mimeinfo.cache")

    def run_shell(self, appimage, expect_stderr=""):
        """One start of the shell as an AppImage at `appimage` (None: not an AppImage)."""
        env = {"APPIMAGE": appimage} if appimage is not None else None
        app = self.s.launch(env=env)
        self.s.server.wait_report("load", 40)
        self.s.wait_window(app)
        self.assertEqual(app.stderr, expect_stderr)
        app.stop()
        self.s.apps.clear()
        self.s.server.clear()
        self.s.server.page("/", PAGE)

    def read(self, path):
        with open(path) as f:
            return f.read()

    def default_handler(self):
        return self.s.run(["xdg-mime", "query", "default", MIME]).stdout.strip()

    def test_repeated_starts_and_a_moved_appimage(self):
        first = os.path.join(self.s.home, "Apps", "Tavren.AppImage")
        self.run_shell(first)
        self.assertEqual(self.read(self.handler), template(first))
        self.assertEqual(self.default_handler(), HANDLER)
        self.assertIn(f"{MIME}={HANDLER};", self.read(self.cache))

        # Unchanged: the file is not rewritten, both programs run again.
        os.utime(self.handler, (1_000_000_000, 1_000_000_000))
        os.remove(self.defaults)
        os.remove(self.cache)
        self.run_shell(first)
        self.assertEqual(os.stat(self.handler).st_mtime, 1_000_000_000)
        self.assertEqual(self.read(self.handler), template(first))
        self.assertEqual(self.default_handler(), HANDLER)
        self.assertTrue(os.path.exists(self.cache))

        # Moved: only Exec changes (the MimeType line keeps its form).
        moved = os.path.join(self.s.home, "Elsewhere", "Tavren 0.2.61.AppImage")
        self.run_shell(moved)
        self.assertEqual(self.read(self.handler), template(moved))

    def test_no_appimage_registers_nothing(self):
        if os.path.exists(self.handler):
            os.remove(self.handler)
        self.run_shell(None)
        self.assertFalse(os.path.exists(self.handler))

    def test_failing_xdg_mime_is_one_line_and_start_up_goes_on(self):
        fake = self.s.fake_program("xdg-mime", exit_code=4)
        try:
            appimage = os.path.join(self.s.home, "T.AppImage")
            self.run_shell(appimage, "Could not register AppImage links: OS command `xdg-mime` "
                                     "failed: 4\n")
            self.assertEqual(self.s.calls("xdg-mime")[-1], ["default", HANDLER, MIME])
        finally:
            os.remove(fake)


if __name__ == "__main__":
    harness.main()
