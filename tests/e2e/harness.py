"""End-to-end harness: the real shell in a real WebKitGTK window, hermetically.

A Session starts, for one test file:
  - Xvfb on a free display (1920x1080x24),
  - a private D-Bus session bus (its address is given only to the programs we start),
  - the hosted application: an HTTP server on 127.0.0.1:47310 serving the pages a test gives it,
    recording every request and the JSON the pages POST to /report,
  - a temporary HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME and TMPDIR,
  - a folder of fake programs at the front of PATH that record their argv,
and launches the shell (TAVREN_E2E_EXE, set by CTest) with its output captured to files, optionally
with WebKit's remote inspector on, to evaluate script in documents no test page controls.
Everything is stopped when the session ends, also when a test fails or the runner dies.

Every wait is bounded. Port 47310 is fixed by the test configuration, so sessions on one machine
are serialised by a lock file.

Usage:
    import harness
    class StartTest(harness.TestCase):
        def test_title(self):
            self.s.server.page("/", "<html>...</html>")
            app = self.s.launch()
            win = self.s.wait_window(app)
    if __name__ == "__main__":
        harness.main()
"""

import base64
import ctypes
import errno
import fcntl
import json
import os
import re
import select
import shutil
import shlex
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOSTED_PORT = 47310
HOSTED_ORIGIN = f"http://127.0.0.1:{HOSTED_PORT}"
HOSTED_URL = HOSTED_ORIGIN + "/"
UPDATE_PORT = 47311
LOCK_PATH = "/tmp/tavren-e2e-47310.lock"


def executable(name=None):
    """The shell under test, or a sibling program in the same bin folder."""
    exe = os.environ.get("TAVREN_E2E_EXE")
    if not exe:
        raise RuntimeError("TAVREN_E2E_EXE is not set (CTest sets it)")
    if name is None:
        return exe
    return os.path.join(os.path.dirname(exe), name)


def _die_with_parent():
    # Children must not outlive the test runner, even when it is killed by a timeout.
    try:
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except OSError:
        pass


def wait_until(predicate, timeout, interval=0.05, what="condition"):
    """Polls predicate until it returns a truthy value; raises TimeoutError after timeout s."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def comm(pid):
    """The running program's name of process `pid` ("" once it has ended)."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def web_processes(app):
    """The app's web processes, by the running program's name: in the sandbox, bubblewrap's
    command lines name the web process's too."""
    return [pid for pid in app.descendants() if comm(pid).startswith("WebKitWebProces")]


def _stop_process(proc, group=False, grace=3.0):
    if proc is None or proc.poll() is not None:
        return
    try:
        if group:
            os.killpg(proc.pid, signal.SIGTERM)
        else:
            proc.terminate()
        proc.wait(timeout=grace)
    except (subprocess.TimeoutExpired, ProcessLookupError, PermissionError):
        pass
    if proc.poll() is None:
        try:
            if group:
                os.killpg(proc.pid, signal.SIGKILL)
            else:
                proc.kill()
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass


class Request:
    """One request the hosted application received."""

    def __init__(self, method, path, query, headers, body):
        self.method = method
        self.path = path
        self.query = query  # dict of lists
        self.headers = headers
        self.body = body
        self.time = time.monotonic()

    def __repr__(self):
        return f"Request({self.method} {self.path})"


class HostedApp:
    """The hosted application on 127.0.0.1:47310.

    page(path, body) serves a fixed body; route(path, fn) calls fn(request) -> (status, headers,
    body). POST /report stores the JSON body (pages send it with fetch); reports and requests can
    be waited for with a bounded wait.
    """

    def __init__(self, port=HOSTED_PORT):
        self._lock = threading.Condition()
        self._routes = {}
        self._connections = set()
        self.reports = []
        self.requests = []
        app = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _common_headers(self):
                # Pages of other origins (about:blank) report here too.
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Access-Control-Allow-Headers", "*")
                self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
                self.send_header("Cache-Control", "no-store")

            def _send(self, status, headers, body):
                if isinstance(body, str):
                    body = body.encode()
                self.send_response(status)
                self._common_headers()
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.command != "HEAD" and body:
                    self.wfile.write(body)

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                parts = urllib.parse.urlsplit(self.path)
                req = Request(self.command, parts.path, urllib.parse.parse_qs(parts.query),
                              dict(self.headers.items()), body)
                with app._lock:
                    app.requests.append(req)
                    app._lock.notify_all()
                if self.command == "OPTIONS":
                    return self._send(204, {}, b"")
                if parts.path == "/report" and self.command == "POST":
                    try:
                        data = json.loads(body.decode() or "null")
                    except ValueError:
                        data = {"unparsed": body.decode(errors="replace")}
                    with app._lock:
                        app.reports.append(data)
                        app._lock.notify_all()
                    return self._send(204, {}, b"")
                with app._lock:
                    route = app._routes.get(parts.path)
                if route is None:
                    return self._send(404, {"Content-Type": "text/plain"}, b"not found")
                status, headers, out = route(req)
                self._send(status, headers, out)

            do_GET = do_POST = do_HEAD = do_OPTIONS = _handle

        class Server(ThreadingHTTPServer):
            daemon_threads = True
            allow_reuse_address = True

            def process_request(self, request, client_address):
                with app._lock:
                    app._connections.add(request)
                super().process_request(request, client_address)

            def shutdown_request(self, request):
                with app._lock:
                    app._connections.discard(request)
                super().shutdown_request(request)

            def handle_error(self, request, client_address):
                # A page that goes away mid-response (a navigation, the shell stopping) is normal.
                if not isinstance(sys.exc_info()[1], ConnectionError):
                    super().handle_error(request, client_address)

        self.httpd = bind_fixed(lambda: Server(("127.0.0.1", port), Handler), port)
        self._thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self._thread.start()

    def page(self, path, body, content_type="text/html; charset=utf-8", status=200, headers=None):
        extra = {"Content-Type": content_type, **(headers or {})}
        self.route(path, lambda req: (status, extra, body))

    def route(self, path, fn):
        with self._lock:
            self._routes[path] = fn

    def clear(self):
        """Forgets pages, reports and requests (between tests)."""
        with self._lock:
            self._routes.clear()
            self.reports.clear()
            self.requests.clear()

    def forget(self):
        """Forgets reports and requests, keeping the pages (between runs within one test)."""
        with self._lock:
            self.reports.clear()
            self.requests.clear()

    def _wait(self, items, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for item in items:
                    if predicate(item):
                        return item
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(f"timed out after {timeout}s waiting for {what}; "
                                       f"reports so far: {self.reports!r}")
                self._lock.wait(remaining)

    def wait_for(self, predicate, timeout=20, what="a report"):
        """The first report (parsed JSON) matching predicate."""
        return self._wait(self.reports, predicate, timeout, what)

    def wait_report(self, kind, timeout=20):
        """The first report whose "kind" is kind."""
        return self.wait_for(lambda r: isinstance(r, dict) and r.get("kind") == kind, timeout,
                             f"report {kind!r}")

    def reports_of(self, kind):
        with self._lock:
            return [r for r in self.reports if isinstance(r, dict) and r.get("kind") == kind]

    def wait_request(self, predicate, timeout=20, what="a request"):
        return self._wait(self.requests, predicate, timeout, what)

    def close(self):
        """Stops listening and breaks off kept-alive connections: the server is gone."""
        self.httpd.shutdown()
        self.httpd.server_close()
        with self._lock:
            connections, self._connections = list(self._connections), set()
        for conn in connections:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Window:
    def __init__(self, wid, title, width, height, x, y):
        self.id, self.title, self.width, self.height, self.x, self.y = wid, title, width, height, x, y

    def __repr__(self):
        return f"Window({self.id} {self.title!r} {self.width}x{self.height}+{self.x}+{self.y})"


class App:
    """One launched shell process; its stdout and stderr go to files."""

    def __init__(self, proc, out_path, err_path, inspector_port=None):
        self.proc = proc
        self.pid = proc.pid
        self._out, self._err = out_path, err_path
        self._inspector_port = inspector_port
        self._inspector = None

    def drop_inspector(self):
        """Forgets the inspector connection, so the next inspector() call makes a new one."""
        if self._inspector:
            self._inspector.close()
            self._inspector = None

    def inspector(self, timeout=20):
        """The remote inspector of a shell launched with inspect=True (connected once)."""
        if self._inspector is None:
            if not self._inspector_port:
                raise RuntimeError("launch(..., inspect=True) to use the inspector")
            self._inspector = Inspector(self._inspector_port, timeout)
        return self._inspector

    @property
    def stdout(self):
        with open(self._out, errors="replace") as f:
            return f.read()

    @property
    def stderr(self):
        with open(self._err, errors="replace") as f:
            text = f.read()
        if os.environ.get("TAVREN_SANITIZER_PRELOAD"):
            text = _SANDBOXED_LSAN_FAILURE.sub("", text)
        return text

    def running(self):
        return self.proc.poll() is None

    def wait(self, timeout=20):
        """The exit status (negative: killed by that signal); TimeoutError when still running."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"shell {self.pid} still running after {timeout}s") from None

    def stop(self):
        if self._inspector:
            self._inspector.close()
            self._inspector = None
        _stop_process(self.proc, group=True)

    def descendants(self):
        """Pids of the shell and every process below it (WebKit's web and network processes)."""
        children = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            children.setdefault(ppid, []).append(int(entry))
        out, todo = [], [self.pid]
        while todo:
            pid = todo.pop()
            out.append(pid)
            todo.extend(children.get(pid, []))
        return out

    def listening_ports(self):
        """TCP ports on which the shell process itself listens (from its socket inodes)."""
        inodes = set()
        try:
            for fd in os.listdir(f"/proc/{self.pid}/fd"):
                try:
                    link = os.readlink(f"/proc/{self.pid}/fd/{fd}")
                except OSError:
                    continue
                m = re.match(r"socket:\[(\d+)\]", link)
                if m:
                    inodes.add(m.group(1))
        except OSError:
            return []
        ports = []
        for table in ("tcp", "tcp6"):
            try:
                with open(f"/proc/{self.pid}/net/{table}") as f:
                    lines = f.readlines()[1:]
            except OSError:
                continue
            for line in lines:
                fields = line.split()
                local, state, inode = fields[1], fields[3], fields[9]
                if state == "0A" and inode in inodes:  # LISTEN
                    host, port = local.split(":")
                    ports.append((host, int(port, 16)))
        return ports


class _WebSocket:
    """The client side of RFC 6455, enough for the inspector's text messages."""

    def __init__(self, host, port, path, timeout):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           ).encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError(f"inspector refused the connection: {head[:200]!r}")

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("inspector connection closed")
        self.buf += chunk

    def _read(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self):
        data = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8))[0]
            if b1 & 0x80:
                self._read(4)
            payload = self._read(n)
            op = b0 & 0x0F
            if op == 8:
                raise EOFError("inspector connection closed")
            if op in (9, 10):
                continue
            data += payload
            if b0 & 0x80:
                return data.decode()

    def send(self, text):
        payload, mask = text.encode(), os.urandom(4)
        n = len(payload)
        if n < 126:
            head = bytes([0x81, 0x80 | n])
        elif n < 65536:
            head = bytes([0x81, 0x80 | 126]) + struct.pack(">H", n)
        else:
            head = bytes([0x81, 0x80 | 127]) + struct.pack(">Q", n)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def close(self):
        self.sock.close()


class Inspector:
    """WebKit's remote inspector on a shell launched with inspect=True.

    evaluate(expr) runs expr in the top-level document of the window, whatever its origin (also
    about:blank, where no page script can report), and returns its value as JSON gives it. It is
    how tests look into documents the hosted application does not control.
    """

    def __init__(self, port, timeout=20):
        self.port = port
        self._next = 0
        html = wait_until(lambda: self._targets_page(), timeout, interval=0.2,
                          what="the remote inspector's target list")
        path = re.search(r"/socket/\d+/\d+/WebPage", html).group(0)
        self.ws = _WebSocket("127.0.0.1", port, path, timeout)
        self.target = None
        deadline = time.monotonic() + timeout
        while self.target is None and time.monotonic() < deadline:
            self._handle(json.loads(self.ws.recv()))
        if self.target is None:
            raise TimeoutError("the inspector announced no page target")

    def _targets_page(self):
        try:
            html = urllib.request.urlopen(f"http://127.0.0.1:{self.port}/", timeout=2).read()
        except OSError:
            return None
        html = html.decode(errors="replace")
        return html if "/WebPage" in html else None

    def _handle(self, msg):
        method, params = msg.get("method"), msg.get("params", {})
        if method == "Target.targetCreated" and params["targetInfo"].get("type") == "page":
            if not params["targetInfo"].get("isProvisional"):
                self.target = params["targetInfo"]["targetId"]
        elif method == "Target.didCommitProvisionalTarget":
            self.target = params["newTargetId"]
        elif method == "Target.dispatchMessageFromTarget":
            return json.loads(params["message"])
        return None

    def evaluate(self, expression, timeout=10):
        self._next += 1
        ident = self._next
        inner = {"id": ident, "method": "Runtime.evaluate",
                 "params": {"expression": expression, "returnByValue": True}}
        self.ws.send(json.dumps({"id": ident, "method": "Target.sendMessageToTarget",
                                 "params": {"targetId": self.target,
                                            "message": json.dumps(inner)}}))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.ws.sock.settimeout(max(0.1, deadline - time.monotonic()))
            msg = json.loads(self.ws.recv())
            if msg.get("id") == ident and "error" in msg:
                raise RuntimeError(f"inspector: {msg['error']}")
            reply = self._handle(msg)
            if reply and reply.get("id") == ident:
                if "error" in reply:
                    raise RuntimeError(f"inspector: {reply['error']}")
                result = reply["result"]
                if result.get("wasThrown"):
                    raise RuntimeError(f"page exception: {result['result']}")
                return result["result"].get("value")
        raise TimeoutError(f"no answer to {expression!r} within {timeout}s")

    def close(self):
        self.ws.close()


def bind_fixed(make, port):
    """Calls make() to bind a server; a fixed port that an outgoing connection of an earlier test
    still holds (the kernel gives ports of its ephemeral range to clients too) is waited for."""
    deadline = time.monotonic() + 15
    while True:
        try:
            return make()
        except OSError as e:
            if e.errno != errno.EADDRINUSE or port == 0 or time.monotonic() > deadline:
                raise
            time.sleep(0.2)


class OtherSite:
    """A second site on 127.0.0.1 with a port of its own: another origin than the hosted one.

    `respond(path)` returns (status, headers, body bytes); every path asked for is kept in `paths`.
    `port` 0 takes a free one; `tls` = (certificate file, key file) serves HTTPS.
    """

    def __init__(self, respond, port=0, tls=None):
        self.paths = []
        site = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                site.paths.append(self.path)
                status, headers, body = respond(self.path)
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = bind_fixed(lambda: ThreadingHTTPServer(("127.0.0.1", port), Handler), port)
        self.httpd.daemon_threads = True
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        scheme = "https" if tls else "http"
        self.origin = f"{scheme}://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Session:
    """Xvfb, a private session bus, the hosted application and temporary dirs for one test file."""

    def __init__(self, with_server=True):
        self._procs = []
        self.apps = []
        # Log names are never reused in a session: a process that outlives its test (a relaunched
        # shell, a helper still exiting) must not write into a later test's log.
        self._launched = 0
        self._lockfile = None
        self.server = None
        self.root = tempfile.mkdtemp(prefix="tavren-e2e-")
        try:
            self._start(with_server)
        except BaseException:
            self.close()
            raise

    # -- start-up ---------------------------------------------------------------------------

    def _start(self, with_server):
        self.home = self._dir("home")
        self.xdg_data = self._dir("home/.local/share")
        self.xdg_cache = self._dir("home/.cache")
        self.xdg_config = self._dir("home/.config")
        self.tmp = self._dir("tmp")
        self.fakebin = self._dir("fakebin")
        self._unpreloaded_tools()
        self.calls_dir = self._dir("calls")
        self.logs = self._dir("logs")
        self.display = self._start_xvfb()
        self.bus_address = self._start_bus()
        if with_server:
            self._take_port_lock()
            self.server = HostedApp()

    def _dir(self, rel):
        path = os.path.join(self.root, rel)
        os.makedirs(path, exist_ok=True)
        return path

    def _take_port_lock(self, timeout=600):
        # Other build folders on this machine run the same tests on the same fixed port.
        self._lockfile = open(LOCK_PATH, "a")
        deadline = time.monotonic() + timeout
        while True:
            try:
                fcntl.flock(self._lockfile, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    raise TimeoutError(f"{LOCK_PATH} held by another e2e run for {timeout}s")
                time.sleep(0.5)

    def _read_line(self, fd, timeout, what):
        deadline = time.monotonic() + timeout
        data = b""
        while b"\n" not in data:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"{what} did not start within {timeout}s")
            ready, _, _ = select.select([fd], [], [], remaining)
            if ready:
                chunk = os.read(fd, 4096)
                if not chunk:
                    raise RuntimeError(f"{what} exited during start-up")
                data += chunk
        return data.decode().strip()

    def _start_xvfb(self):
        r, w = os.pipe()
        with open(os.path.join(self.logs, "xvfb.log"), "w") as log:
            proc = subprocess.Popen(
                ["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                 "-noreset"],
                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=log,
                preexec_fn=_die_with_parent)
        os.close(w)
        self._procs.append(proc)
        try:
            number = self._read_line(r, 20, "Xvfb")
        finally:
            os.close(r)
        return ":" + number

    def _start_bus(self):
        with open(os.path.join(self.logs, "dbus.log"), "w") as log:
            proc = subprocess.Popen(
                ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address"],
                stdout=subprocess.PIPE, stderr=log, preexec_fn=_die_with_parent)
        self._procs.append(proc)
        try:
            return self._read_line(proc.stdout.fileno(), 20, "dbus-daemon")
        finally:
            proc.stdout.close()

    # -- environment and programs -----------------------------------------------------------

    def env(self, extra=None):
        """The environment of every program the session starts."""
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "DBUS_", "WAYLAND", "APPIMAGE", "DESKTOP_SESSION"))}
        env.update({
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "HOME": self.home,
            "XDG_DATA_HOME": self.xdg_data,
            "XDG_CACHE_HOME": self.xdg_cache,
            "XDG_CONFIG_HOME": self.xdg_config,
            "XDG_RUNTIME_DIR": self._dir("runtime"),
            "TMPDIR": self.tmp,
            "PATH": self.fakebin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
        })
        os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
        for k, v in (extra or {}).items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    # Desktop tools the shell runs. Under a sanitizer run the shell passes its preloaded runtime on
    # to them; they are not under test, so each starts through a wrapper that drops it (a test's
    # own fake of the same name replaces the wrapper).
    DESKTOP_TOOLS = ("update-desktop-database", "xdg-mime", "xdg-open", "gio", "notify-send")

    def _unpreloaded_tools(self):
        if not os.environ.get("TAVREN_SANITIZER_PRELOAD"):
            return
        for name in self.DESKTOP_TOOLS:
            real = shutil.which(name)
            if not real:
                continue
            path = os.path.join(self.fakebin, name)
            with open(path, "w") as f:
                f.write(f"#!/bin/sh\nunset LD_PRELOAD\nexec {shlex.quote(real)} \"$@\"\n")
            os.chmod(path, 0o755)

    def fake_program(self, name, exit_code=0, stdout="", script=None):
        """Puts a program `name` first on PATH that records its argv (see calls) and exits.

        script, when given, is extra Python run after recording (argv is in `sys.argv`).
        """
        log = os.path.join(self.calls_dir, name + ".jsonl")
        path = os.path.join(self.fakebin, name)
        body = (f"#!{sys.executable}\n"
                "import json, os, sys\n"
                # Under a sanitizer run the shell passes its preloaded runtime on; a fake is no
                # program under test, so it starts again without it.
                "if 'LD_PRELOAD' in os.environ:\n"
                "    os.environ.pop('LD_PRELOAD')\n"
                "    os.execv(sys.executable, [sys.executable, *sys.argv])\n"
                f"with open({log!r}, 'a') as f:\n"
                "    f.write(json.dumps({'argv': sys.argv[1:], 'cwd': os.getcwd()}) + '\\n')\n"
                f"sys.stdout.write({stdout!r})\n"
                f"{script or ''}\n"
                f"sys.exit({int(exit_code)})\n")
        with open(path, "w") as f:
            f.write(body)
        os.chmod(path, 0o755)
        return path

    def calls(self, name):
        """The argv lists the fake program `name` was called with, in order."""
        log = os.path.join(self.calls_dir, name + ".jsonl")
        try:
            with open(log) as f:
                return [json.loads(line)["argv"] for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def wait_calls(self, name, count=1, timeout=20):
        return wait_until(lambda: len(self.calls(name)) >= count and self.calls(name), timeout,
                          what=f"{count} call(s) of {name}")

    def run(self, argv, timeout=20, env=None, **kw):
        """Runs a helper program (gdbus, ...) in the session's environment; returns the result."""
        return subprocess.run(argv, env=self.env(env), capture_output=True, text=True,
                              timeout=timeout, **kw)

    def launch(self, *args, exe=None, env=None, inspect=False):
        """Starts the shell (or exe) with args; output goes to files (App.stdout / App.stderr).

        inspect=True turns on WebKit's remote inspector on a free loopback port (App.inspector).
        """
        n = self._launched
        self._launched += 1
        inspector_port = None
        if inspect:
            inspector_port = free_port()
            env = {**(env or {}), "WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{inspector_port}"}
        out = os.path.join(self.logs, f"app{n}.out")
        err = os.path.join(self.logs, f"app{n}.err")
        env = self.env(env)
        if os.environ.get("TAVREN_SANITIZER_PRELOAD") and "LD_PRELOAD" not in env:
            # A sanitizer build: WebKit's web process loads our instrumented extension, so the
            # runtime must be loaded first there; it reaches it through the shell's environment.
            env["LD_PRELOAD"] = os.environ["TAVREN_SANITIZER_PRELOAD"]
        with open(out, "w") as out_file, open(err, "w") as err_file:
            proc = subprocess.Popen(
                [exe or executable(), *args], env=env, cwd=self.home,
                stdin=subprocess.DEVNULL, stdout=out_file, stderr=err_file,
                start_new_session=True, preexec_fn=_die_with_parent)
        app = App(proc, out, err, inspector_port)
        self.apps.append(app)
        return app

    def stop_apps(self):
        for app in self.apps:
            app.stop()

    # -- X11 ----------------------------------------------------------------------------------

    def _x(self, *argv):
        return subprocess.run(list(argv), env=self.env(), capture_output=True, text=True,
                              timeout=10).stdout

    def xprop(self, wid, prop):
        """The text xprop prints for one property of window wid."""
        return self._x("xprop", "-id", wid, prop)

    def _window_pid(self, wid):
        m = re.search(r"= (\d+)", self._x("xprop", "-id", wid, "_NET_WM_PID"))
        return int(m.group(1)) if m else None

    def _window_title(self, wid):
        out = self._x("xprop", "-id", wid, "_NET_WM_NAME")
        m = re.search(r'= "(.*)"$', out.strip())
        return json.loads('"' + m.group(1) + '"') if m else None

    def windows(self, pid=None):
        """Viewable top-level windows (of pid, when given)."""
        found = []
        tree = self._x("xwininfo", "-root", "-children")
        for m in re.finditer(r"^\s+(0x[0-9a-f]+) .*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)$",
                             tree, re.M):
            wid = m.group(1)
            if pid is not None and self._window_pid(wid) != pid:
                continue
            if "IsViewable" not in self._x("xwininfo", "-id", wid):
                continue
            found.append(Window(wid, self._window_title(wid), int(m.group(2)), int(m.group(3)),
                                int(m.group(6)), int(m.group(7))))
        return found

    def wait_window(self, app, timeout=30):
        """The shell's first viewable window; fails early when the shell exits."""
        def probe():
            if not app.running():
                raise AssertionError(f"shell exited with {app.proc.returncode}; stderr:\n"
                                     f"{app.stderr}")
            wins = self.windows(app.pid)
            return wins[0] if wins else None
        return wait_until(probe, timeout, interval=0.2, what="the shell's window")

    def close_window(self, wid):
        """Asks window wid to close as a window manager's close button does (WM_DELETE_WINDOW)."""
        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                        ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                        ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                        ("pad", ctypes.c_char * 96)]  # an XEvent is 192 bytes
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XInternAtom.restype = ctypes.c_ulong
        dpy = ctypes.c_void_p(x11.XOpenDisplay(self.display.encode()))
        if not dpy.value:
            raise RuntimeError(f"cannot open display {self.display}")
        try:
            window = int(wid, 16)
            ev = ClientMessage(type=33, window=window, format=32,  # ClientMessage
                               message_type=x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0))
            ev.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
            x11.XSendEvent(dpy, ctypes.c_ulong(window), 0, ctypes.c_long(0), ctypes.byref(ev))
            x11.XSync(dpy, 0)
        finally:
            x11.XCloseDisplay(dpy)

    def screenshot(self, path):
        """Saves the whole screen as PNG; returns path."""
        subprocess.run(["import", "-window", "root", path], env=self.env(), check=True,
                       capture_output=True, timeout=30)
        return path

    # -- end ----------------------------------------------------------------------------------

    def close(self):
        for app in self.apps:
            app.stop()
        if self.server:
            self.server.close()
            self.server = None
        for proc in reversed(self._procs):
            _stop_process(proc)
        self._procs.clear()
        if self._lockfile:
            self._lockfile.close()
            self._lockfile = None
        if os.environ.get("TAVREN_E2E_KEEP"):
            print(f"kept {self.root}", file=sys.stderr)
        else:
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class WaylandSession(Session):
    """A Session whose display is a headless Weston compositor instead of Xvfb.

    Weston listens on a private socket in the session's own XDG_RUNTIME_DIR (0700). Programs get
    WAYLAND_DISPLAY and neither DISPLAY nor GDK_BACKEND, so GTK picks its Wayland backend by
    itself. `scale` is the output's scale factor (the output is 1920 x 1080 logical pixels). The X11 helpers (windows, xprop, close_window,
    screenshot) do not apply; toplevels() reads the compositor's own scene graph instead.
    """

    def __init__(self, with_server=True, scale=1):
        self.scale = scale
        super().__init__(with_server)

    def _start_xvfb(self):
        # This session's display: the compositor, not an X server.
        runtime = self._dir("runtime")
        os.chmod(runtime, 0o700)
        name = f"tavren-e2e-{os.getpid()}"
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "DBUS_", "WAYLAND", "DISPLAY"))}
        env["XDG_RUNTIME_DIR"] = runtime
        with open(os.path.join(self.logs, "weston.log"), "w") as log:
            # --debug serves the scene graph to weston-debug; pixman renders like a real screen.
            proc = subprocess.Popen(
                ["weston", "--backend=headless-backend.so", f"--socket={name}", "--no-config",
                 "--idle-time=0", f"--width={1920 * self.scale}",
                 f"--height={1080 * self.scale}", f"--scale={self.scale}",
                 "--use-pixman", "--debug"],
                env=env, stdout=log, stderr=subprocess.STDOUT, cwd=self.root,
                preexec_fn=_die_with_parent)
        self._procs.append(proc)
        path = os.path.join(runtime, name)

        def listening():
            if proc.poll() is not None:
                raise RuntimeError(f"weston exited with {proc.returncode}; see {self.logs}")
            with socket.socket(socket.AF_UNIX) as s:
                return s.connect_ex(path) == 0
        wait_until(listening, 20, interval=0.1, what="weston's socket")
        return name

    def env(self, extra=None):
        # No X display, so GTK picks Wayland by itself; the caller's extras still come last.
        return super().env({"DISPLAY": None, "GDK_BACKEND": None,
                            "WAYLAND_DISPLAY": self.display, **(extra or {})})

    def scene_graph(self):
        """The compositor's description of what it shows (weston-debug's scene-graph scope)."""
        return subprocess.run(["weston-debug", "scene-graph"], env=self.env(), capture_output=True,
                              text=True, timeout=10).stdout

    def toplevels(self, pid=None):
        """The xdg toplevels the compositor maps (of pid, when given), as dicts with pid, title,
        app_id and extent (x0, y0, x1, y1: the surface, client-side shadows included)."""
        found = []
        for m in re.finditer(r"role xdg_toplevel, PID (\d+), surface ID \d+, top-level window "
                             r"'(.*)' of (.*), 0x[0-9a-f]+\):\n\s+position: \((-?\d+), (-?\d+)\) "
                             r"-> \((-?\d+), (-?\d+)\)", self.scene_graph()):
            if pid is None or int(m.group(1)) == pid:
                found.append({"pid": int(m.group(1)), "title": m.group(2), "app_id": m.group(3),
                              "extent": tuple(int(m.group(i)) for i in range(4, 8))})
        return found


# Under a sanitizer run the preloaded runtime also reaches bubblewrap and the sandboxed web process
# (pids 1 and 2 in their PID namespace). LeakSanitizer cannot stop their threads there (no ptrace
# in the sandbox), so it says so at their exit instead of checking; those lines are no report.
_SANDBOXED_LSAN_FAILURE = re.compile(
    r"^==[12]==(?:LeakSanitizer has encountered a fatal error\.|HINT: For debugging, try setting "
    r"environment variable LSAN_OPTIONS=verbosity=1:log_threads=1|HINT: LeakSanitizer does not "
    r"work under ptrace \(strace, gdb, etc\))\n", re.M)


class TestCase(unittest.TestCase):
    """One Session per test file (class); apps and pages are cleared after each test."""

    s: Session = None

    @classmethod
    def setUpClass(cls):
        cls.s = Session()

    @classmethod
    def tearDownClass(cls):
        if cls.s:
            cls.s.close()
            cls.s = None

    def tearDown(self):
        self.s.stop_apps()
        self.s.apps.clear()
        if self.s.server:
            self.s.server.clear()


def report_script(kind, expr):
    """Page script that POSTs {"kind": kind, "value": <expr>} to /report (text/plain: no preflight)."""
    return ("fetch(%s, {method: 'POST', body: JSON.stringify({kind: %s, value: (%s)})});"
            % (json.dumps(HOSTED_ORIGIN + "/report"), json.dumps(kind), expr))


def _terminate(signum, frame):
    raise SystemExit(128 + signum)


def main():
    """Runs the file's tests; a SIGTERM (CTest timeout) still stops everything started."""
    signal.signal(signal.SIGTERM, _terminate)
    unittest.main(verbosity=2)
