"""An installed AppImage of version N updates itself through the page's update object to N+1,
built by the same package command from a document that differs only in its version, served from
an HTTPS update server on 127.0.0.1 whose CA is made for this run: the new AppImage lands at the
install path, is started, reports N+1, and the old process and every working file are gone.
The update is refused, and nothing changes, when the server's certificate is not trusted or the
package is not the one that was signed. The package command refuses a document other than the
one the executable was built with."""
# ctest-timeout: 400
import base64
import glob
import hashlib
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import common  # noqa: E402
import harness  # noqa: E402

SOURCE = os.environ["TAVREN_SOURCE_DIR"]
FIXTURES = os.path.join(SOURCE, "tests", "fixtures", "e2e")
with open(os.path.join(FIXTURES, "tavren.json")) as _f:
    VERSION = json.load(_f)["version"]
NEXT_VERSION = os.environ["TAVREN_NEXT_VERSION"]
APPIMAGE = glob.glob(os.path.join(os.environ["TAVREN_PACKAGES"], f"Tavren-{VERSION}-x86_64.AppImage"))[0]
NEXT_APPIMAGE = glob.glob(os.path.join(os.environ["TAVREN_NEXT_PACKAGES"],
                                       f"Tavren-{NEXT_VERSION}-x86_64.AppImage"))[0]
UPDATE_ORIGIN = f"https://127.0.0.1:{harness.UPDATE_PORT}"
PACKAGE_PATH = f"/releases/Tavren-{NEXT_VERSION}-x86_64.AppImage"
# Every process of one launch carries this variable, so the relaunched shell can be found (and
# stopped) although it is no child of ours.
RUN_MARK = "TAVREN_PACKAGE_UPDATE_RUN"
# Reports every load with the version the shell tells the page; version N then updates itself.
PAGE = """<!doctype html><html><head><script>
const report = (kind, value) => fetch(%(report)s, {method: 'POST',
    body: JSON.stringify({kind, value})});
const version = (window.__TAVREN_SENTRY_TAGS__ || {}).shell_version;
report('load', version);
if (version === %(version)s) {
  const update = window.__TAVREN_DESKTOP_UPDATE__;
  update.check()
    .then((offer) => { report('check', offer); return update.install(offer.version); })
    .then((value) => report('installed', value), (error) => report('error', String(error)));
}
</script></head><body>update</body></html>""" % {
    "report": json.dumps(harness.HOSTED_ORIGIN + "/report"), "version": json.dumps(VERSION)}


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def make_ca(folder):
    """A CA for this run and a certificate for IP 127.0.0.1 signed by it: (ca, cert, key)."""
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr = os.path.join(folder, "server.key"), os.path.join(folder, "server.csr")
    cert, ext = os.path.join(folder, "server.pem"), os.path.join(folder, "ext.cnf")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *argv: subprocess.run(argv, check=True, capture_output=True)  # noqa: E731
    run("openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2",
        "-subj", "/CN=Tavren package update test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


def sign(path, version):
    """The base64 form of a minisign signature of path by the test key, naming version."""
    sig = path + ".minisig"
    comment = f"timestamp:{int(time.time())}\tfile:{os.path.basename(path)}\tversion:{version}"
    subprocess.run(["minisign", "-S", "-s", os.path.join(FIXTURES, "minisign.key"), "-m", path,
                    "-x", sig, "-t", comment], check=True, capture_output=True,
                   stdin=subprocess.DEVNULL)
    with open(sig, "rb") as f:
        return base64.b64encode(f.read()).decode()


class UpdateServer:
    """The update server on 127.0.0.1 at the configured port, over TLS with the given pair.

    routes maps a path to (content type, body bytes); others answer 404. Paths asked for are kept
    in `paths`. Its thread dies with the test process at the latest."""

    def __init__(self, cert, key):
        self.routes = {}
        self.paths = []
        server = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                server.paths.append(self.path)
                kind, body = server.routes.get(self.path, ("text/plain", None))
                self.send_response(200 if body is not None else 404)
                body = body if body is not None else b"not found"
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        class Server(ThreadingHTTPServer):
            daemon_threads = True
            allow_reuse_address = True

            def handle_error(self, request, client_address):
                # A client that refuses our certificate ends the handshake; that is expected.
                if not isinstance(sys.exc_info()[1], (ssl.SSLError, ConnectionError)):
                    super().handle_error(request, client_address)

        self.httpd = Server(("127.0.0.1", harness.UPDATE_PORT), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def offer(self, package, signature):
        self.routes["/latest/updater.json"] = ("application/json", json.dumps({
            "version": NEXT_VERSION, "notes": "package round trip",
            "platforms": {"linux-x86_64-appimage": {"url": UPDATE_ORIGIN + PACKAGE_PATH,
                                                    "signature": signature}}}).encode())
        with open(package, "rb") as f:
            self.routes[PACKAGE_PATH] = ("application/octet-stream", f.read())

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def marked(token):
    """Live pids whose environment holds RUN_MARK=token."""
    needle = f"{RUN_MARK}={token}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = f.read().split(b"\0")
            with open(f"/proc/{entry}/stat") as f:
                zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            continue
        if needle in env and not zombie:
            found.append(int(entry))
    return found


def stop_marked(token):
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in marked(token):
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        try:
            harness.wait_until(lambda: not marked(token), 10, what="the shells to stop")
            return
        except TimeoutError:
            continue


def exe_inode(pid):
    try:
        return os.stat(f"/proc/{pid}/exe").st_ino
    except OSError:
        return None


class UpdateTest(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.keys = tempfile.mkdtemp(dir=cls.s.root)
        cls.ca, cert, key = make_ca(cls.keys)
        cls.update = UpdateServer(cert, key)
        # Signed where it is served from, so the file name in the trusted comment is the release's.
        cls.package = os.path.join(cls.keys, os.path.basename(PACKAGE_PATH))
        shutil.copyfile(NEXT_APPIMAGE, cls.package)
        cls.signature = sign(cls.package, NEXT_VERSION)

    @classmethod
    def tearDownClass(cls):
        cls.update.close()
        super().tearDownClass()

    def setUp(self):
        self.install_first()

    def install_first(self):
        """Version N at a fresh install path, a fresh mark for the processes it starts, and both
        servers back to their first state."""
        self.s.server.clear()
        self.s.server.page("/", PAGE)
        self.update.routes.clear()
        self.update.paths.clear()
        self.token = os.urandom(8).hex()
        self.addCleanup(stop_marked, self.token)
        self.apps_dir = tempfile.mkdtemp(dir=self.s.root, prefix="Apps-")
        self.installed = os.path.join(self.apps_dir, "Tavren.AppImage")
        shutil.copyfile(APPIMAGE, self.installed)
        os.chmod(self.installed, 0o755)

    def launch(self, env):
        return self.s.launch(exe=self.installed, env={RUN_MARK: self.token, **env})

    def wait_load(self, version, timeout=60):
        return self.s.server.wait_for(
            lambda r: isinstance(r, dict) and r.get("kind") == "load" and r["value"] == version,
            timeout, f"a load reporting {version}")

    def assert_nothing_left(self):
        """No backup, partial write, mount or extracted image in any temporary location."""
        leftovers = ("tavren-update-", ".Tavren.AppImage.update-", ".mount_", "appimage_extracted_")
        for folder in (self.s.tmp, self.s.xdg_cache, self.apps_dir):
            with self.subTest(folder=folder):
                self.assertEqual([n for n in os.listdir(folder) if n.startswith(leftovers)], [])
        self.assertEqual(os.listdir(self.apps_dir), ["Tavren.AppImage"])
        self.assertEqual(common.mounts_under(self.s.root), [])

    def assert_image(self, path, version):
        """The AppImage at path holds the AppImage-marked shell of version."""
        tree = tempfile.mkdtemp(dir=self.s.root, prefix="image-")
        subprocess.run(["unsquashfs", "-f", "-o", str(common.elf_end(path)), "-d", tree, path,
                        "usr/lib/tavren-desktop/libtavren-window.so", "usr/share/metainfo"],
                       check=True, capture_output=True)
        self.assertEqual(common.marker(
            os.path.join(tree, "usr/lib/tavren-desktop/libtavren-window.so")), "APP")
        with open(os.path.join(tree, "usr/share/metainfo/com.usetavren.agent.metainfo.xml")) as f:
            self.assertIn(f'<release version="{version}"', f.read())
        shutil.rmtree(tree)

    def test_round_trip_to_the_next_release(self):
        # Relaunching goes through the runtime again, so each mode must survive its own restart.
        modes = [("fuse", {}), ("extract-and-run", {"APPIMAGE_EXTRACT_AND_RUN": "1"})]
        for i, (name, env) in enumerate(modes):
            if i:
                # A shell the previous mode left running would take the next launch as its own.
                stop_marked(self.token)
                self.install_first()
            with self.subTest(mode=name):
                if name == "fuse" and common.fuse_usable():
                    self.skipTest(common.fuse_usable())
                self.round_trip(env)

    def round_trip(self, env):
        self.assert_image(self.installed, VERSION)
        self.update.offer(self.package, self.signature)
        old_inode = os.stat(self.installed).st_ino
        old = self.launch({"SSL_CERT_FILE": self.ca, **env})
        self.wait_load(VERSION)
        self.assertEqual(self.s.server.wait_report("check", 60)["value"], {"version": NEXT_VERSION})
        self.wait_load(NEXT_VERSION, 90)
        self.assertEqual(self.s.server.reports_of("error"), [])
        # The manifest, then the package it names, each fetched once.
        self.assertEqual(self.update.paths, ["/latest/updater.json", PACKAGE_PATH])

        # The old shell ended by itself, with status 0, and nothing runs its image any more.
        self.assertEqual(old.wait(30), 0)
        self.assertFalse(old_inode in {exe_inode(p) for p in marked(self.token)})
        # The new AppImage is in place with the old one's permission bits, and it is what runs.
        self.assertEqual(sha256(self.installed), sha256(NEXT_APPIMAGE))
        self.assertEqual(os.stat(self.installed).st_mode & 0o7777, 0o755)
        self.assert_image(self.installed, NEXT_VERSION)
        self.assertIn(os.stat(self.installed).st_ino, {exe_inode(p) for p in marked(self.token)})
        # Exactly one load of each version: the new shell did not restart again.
        versions = [r["value"] for r in self.s.server.reports_of("load")]
        self.assertEqual(sorted(versions), sorted([VERSION, NEXT_VERSION]))

        stop_marked(self.token)
        self.s.apps.clear()
        self.assert_nothing_left()

    def refused(self, env, message):
        """Launches version N, waits for its update to fail with message; N stays in place."""
        before = sha256(self.installed), os.stat(self.installed).st_ino
        app = self.launch(env)
        self.wait_load(VERSION)
        self.assertEqual(self.s.server.wait_report("error", 60)["value"], message)
        self.assertTrue(app.running())
        self.assertEqual((sha256(self.installed), os.stat(self.installed).st_ino), before)
        self.assertEqual([r["value"] for r in self.s.server.reports_of("load")], [VERSION])
        app.stop()
        app.wait(20)
        stop_marked(self.token)
        self.assert_nothing_left()

    def test_untrusted_server_certificate_refuses_the_check(self):
        # Without our CA among the trusted roots the handshake must fail: no request gets through.
        self.update.offer(self.package, self.signature)
        self.refused({"SSL_CERT_FILE": None, "SSL_CERT_DIR": None},
                     "Could not check for desktop updates")
        self.assertEqual(self.update.paths, [])

    def test_package_changed_after_signing_is_not_installed(self):
        tampered = os.path.join(self.s.root, "tampered.AppImage")
        with open(self.package, "rb") as f:
            data = bytearray(f.read())
        data[len(data) // 2] ^= 0x01
        with open(tampered, "wb") as f:
            f.write(data)
        self.update.offer(tampered, self.signature)
        self.refused({"SSL_CERT_FILE": self.ca},
                     "The desktop update could not be installed. Try again.")
        self.assertEqual(self.update.paths, ["/latest/updater.json", PACKAGE_PATH])


class PackageCommandTest(unittest.TestCase):
    def test_document_other_than_the_executables_is_refused(self):
        # Version N's executable with N+1's document would make an AppImage that lies about its
        # version, and the round trip above would prove nothing.
        exe = os.environ["TAVREN_E2E_EXE"]
        with tempfile.TemporaryDirectory() as out:
            proc = subprocess.run(
                [sys.executable, os.path.join(SOURCE, "packaging", "build-packages"), "--exe", exe,
                 "--extension",
                 os.path.join(os.path.dirname(exe), "web-extensions", "tavren-web-extension.so"),
                 "--runtime", os.environ["TAVREN_RUNTIME"], "--config",
                 os.environ["TAVREN_NEXT_CONFIG"], "--out", out, "--only", "appimage"],
                capture_output=True, text=True, timeout=120)
            self.assertEqual(proc.returncode, 1, proc.stderr)
            self.assertIn(f"was not built with {os.environ['TAVREN_NEXT_CONFIG']}", proc.stderr)
            self.assertEqual(os.listdir(out), [])


if __name__ == "__main__":
    harness.main()
