"""The AppImage runtime on a small image whose AppRun reports what it was given: the three ways
of running it (FUSE mount, --appimage-extract-and-run, APPIMAGE_EXTRACT_AND_RUN=1), its environment,
arguments and exit status, signals, and that nothing is left mounted or extracted afterwards."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

# AppRun writes what it sees as JSON to $REPORT, then exits with $1 (or kills itself with $2).
APPRUN = r"""#!/bin/sh
python3 - "$@" <<'PY'
import json, os, sys
with open(os.environ["REPORT"], "w") as f:
    json.dump({"env": {k: os.environ.get(k) for k in ("APPIMAGE", "APPDIR", "ARGV0")},
               "args": sys.argv[1:], "cwd": os.getcwd(),
               "payload": open(os.path.join(os.environ["APPDIR"], "data/payload")).read(),
               "link": os.readlink(os.path.join(os.environ["APPDIR"], "data/link"))}, f)
PY
case "$1" in
  sleep) echo ready > "$REPORT.ready"; trap 'exit 42' TERM; while :; do sleep 0.05; done ;;
  kill) kill -"$2" $$ ;;
esac
exit "${1:-0}"
"""

MODES = [
    ("fuse", [], {}),
    ("extract-and-run flag", ["--appimage-extract-and-run"], {}),
    ("extract-and-run variable", [], {"APPIMAGE_EXTRACT_AND_RUN": "1"}),
]


class RuntimeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tavren-runtime-")
        appdir = os.path.join(cls.root, "AppDir")
        os.makedirs(os.path.join(appdir, "data"))
        with open(os.path.join(appdir, "AppRun"), "w") as f:
            f.write(APPRUN)
        os.chmod(os.path.join(appdir, "AppRun"), 0o755)
        # Larger than one SquashFS block, so reads cross blocks.
        cls.payload = "".join(f"line {i}\n" for i in range(40000))
        with open(os.path.join(appdir, "data/payload"), "w") as f:
            f.write(cls.payload)
        os.symlink("payload", os.path.join(appdir, "data/link"))
        image = os.path.join(cls.root, "image.squashfs")
        subprocess.run(["mksquashfs", appdir, image, "-comp", "zstd", "-root-owned", "-noappend",
                        "-quiet", "-no-progress"], check=True, stdout=subprocess.DEVNULL)
        cls.appimage = os.path.join(cls.root, "dir with space", "Test.AppImage")
        os.makedirs(os.path.dirname(cls.appimage))
        with open(cls.appimage, "wb") as out:
            with open(os.environ["TAVREN_RUNTIME"], "rb") as f:
                head = bytearray(f.read())
            head[8:11] = b"AI\x02"
            out.write(head)
            with open(image, "rb") as f:
                out.write(f.read())
        os.chmod(cls.appimage, 0o755)
        cls.fuse_missing = common.fuse_usable()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(dir=self.root)
        self.report = os.path.join(self.tmp, "report.json")

    def env(self, extra):
        return {**os.environ, "TMPDIR": self.tmp, "REPORT": self.report, **extra}

    def leftovers(self):
        return [n for n in os.listdir(self.tmp) if n.startswith((".mount_", "appimage_extracted_"))]

    def start(self, flags, extra, *args):
        return subprocess.Popen([self.appimage, *flags, *args], env=self.env(extra),
                                cwd=self.root, stderr=subprocess.PIPE, text=True)

    def skip_without_fuse(self, name):
        if name == "fuse" and self.fuse_missing:
            self.skipTest(self.fuse_missing)

    def test_environment_arguments_and_status(self):
        for name, flags, extra in MODES:
            for status in (0, 3):
                with self.subTest(mode=name, status=status):
                    self.skip_without_fuse(name)
                    proc = self.start(flags, extra, str(status), "two words", "")
                    _, err = proc.communicate(timeout=60)
                    self.assertEqual(proc.returncode, status, err)
                    with open(self.report) as f:
                        seen = json.load(f)
                    self.assertEqual(seen["env"]["APPIMAGE"], self.appimage)
                    self.assertEqual(seen["env"]["ARGV0"], self.appimage)
                    self.assertTrue(seen["env"]["APPDIR"].startswith(self.tmp + "/"))
                    # The flag is the runtime's; AppRun sees only what follows it.
                    self.assertEqual(seen["args"], [str(status), "two words", ""])
                    self.assertEqual(seen["cwd"], self.root)
                    self.assertEqual(seen["payload"], self.payload)
                    self.assertEqual(seen["link"], "payload")
                    self.assertEqual(self.leftovers(), [])
                    self.assertEqual(common.mounts_under(self.tmp), [])

    def test_killed_child_and_forwarded_signal(self):
        for name, flags, extra in MODES:
            with self.subTest(mode=name, case="AppRun killed by SIGUSR1"):
                self.skip_without_fuse(name)
                proc = self.start(flags, extra, "kill", "USR1")
                proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, -signal.SIGUSR1)
                self.assertEqual(self.leftovers(), [])
            with self.subTest(mode=name, case="SIGTERM to the runtime reaches AppRun"):
                self.skip_without_fuse(name)
                proc = self.start(flags, extra, "sleep")
                deadline = time.monotonic() + 30
                while not os.path.exists(self.report + ".ready") and time.monotonic() < deadline:
                    time.sleep(0.05)
                os.remove(self.report + ".ready")
                proc.send_signal(signal.SIGTERM)
                proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, 42)  # AppRun's own answer to TERM
                self.assertEqual(self.leftovers(), [])
                self.assertEqual(common.mounts_under(self.tmp), [])

    def test_layout_offset_and_extraction(self):
        with open(self.appimage, "rb") as f:
            head = f.read(11)
        self.assertEqual(head[:4], b"\x7fELF")
        self.assertEqual(head[8:11], b"AI\x02")
        out = subprocess.run([self.appimage, "--appimage-offset"], capture_output=True, text=True,
                             check=True).stdout
        offset = common.elf_end(self.appimage)
        self.assertEqual(int(out), offset)
        dest = os.path.join(self.tmp, "unsquashed")
        subprocess.run(["unsquashfs", "-o", str(offset), "-d", dest, self.appimage], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([self.appimage, "--appimage-extract"], cwd=self.tmp, check=True)
        for root in (dest, os.path.join(self.tmp, "squashfs-root")):
            with open(os.path.join(root, "data/payload")) as f:
                self.assertEqual(f.read(), self.payload)
            self.assertEqual(os.readlink(os.path.join(root, "data/link")), "payload")
            self.assertTrue(os.access(os.path.join(root, "AppRun"), os.X_OK))

    def test_unreadable_image_is_an_error(self):
        broken = os.path.join(self.tmp, "Broken.AppImage")
        with open(broken, "wb") as out:
            with open(self.appimage, "rb") as f:
                out.write(f.read(common.elf_end(self.appimage) + 16))  # a truncated image
        os.chmod(broken, 0o755)
        for flags in ([], ["--appimage-extract-and-run"]):
            with self.subTest(flags=flags):
                proc = subprocess.run([broken, *flags], env=self.env({}), capture_output=True,
                                      text=True, timeout=30)
                self.assertEqual(proc.returncode, 127)
                self.assertIn("AppImage runtime:", proc.stderr)
                self.assertEqual(self.leftovers(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
