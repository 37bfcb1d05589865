"""The sign-in callback listener of the real shell: the address the page is given, the page every
client gets, and code= callbacks moving the real window to the hosted application."""
# ctest-timeout: 300

import json
import os
import re
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

ORIGIN = harness.HOSTED_ORIGIN

RESPONSE = (b"HTTP/1.1 200 OK\r\n"
            b"Content-Type: text/html; charset=utf-8\r\n"
            b"Connection: close\r\n"
            b"\r\n"
            b"<!doctype html><meta charset=utf-8><title>Signed in</title><body style=\"font:16px "
            b"system-ui;display:grid;place-items:center;height:90vh;margin:0\"><p>Signed in. You "
            b"can close this tab and go back to Tavren.</p>")

PAGE = """<!doctype html><html><head><meta charset=utf-8><script>
addEventListener('load', () => fetch(%s, {method: 'POST', body: JSON.stringify({
  kind: 'loaded', href: location.href, top: window === window.top,
  redirect: window.__TAVREN_WORKOS_REDIRECT_URI__ || null})}));
</script></head><body>hosted</body></html>""" % json.dumps(ORIGIN + "/report")

HEADERS = b"Host: 127.0.0.1\r\nUser-Agent: e2e\r\nAccept: text/html\r\n\r\n"


def exchange(port, request, timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as c:
        c.sendall(request)
        out = b""
        while True:
            chunk = c.recv(4096)
            if not chunk:
                return out
            out += chunk


class CallbackTest(harness.TestCase):
    def start(self):
        self.s.server.page("/", PAGE)
        self.app = self.s.launch()
        self.s.wait_window(self.app)
        first = self.s.server.wait_for(lambda r: r.get("kind") == "loaded" and r.get("top"),
                                       60, "the start page")
        self.assertEqual(first["href"], ORIGIN + "/")
        m = re.fullmatch(r"http://127\.0\.0\.1:([1-9][0-9]*)/", first["redirect"] or "")
        self.assertIsNotNone(m, first["redirect"])
        return int(m.group(1))

    def top_loads(self):
        return [r["href"] for r in list(self.s.server.reports)
                if r.get("kind") == "loaded" and r.get("top")]

    def wait_top(self, href):
        return self.s.server.wait_for(
            lambda r: r.get("kind") == "loaded" and r.get("top") and r["href"] == href,
            20, "the main window on " + href)

    def test_redirect_address_is_the_listening_port(self):
        port = self.start()
        self.assertIn(("0100007F", port), self.app.listening_ports())
        # A second start binds a port of its own and announces that one.
        self.s.stop_apps()
        self.s.server.clear()
        port2 = self.start()
        self.assertIn(("0100007F", port2), self.app.listening_ports())

    def test_code_callbacks_navigate_the_window_and_nothing_else_does(self):
        port = self.start()
        srv = self.s.server

        self.assertEqual(exchange(port, b"GET /callback?code=abc&state=xyz HTTP/1.1\r\n" + HEADERS),
                         RESPONSE)
        self.wait_top(ORIGIN + "/?code=abc&state=xyz")
        req = srv.wait_request(lambda r: r.path == "/" and r.query.get("code") == ["abc"])
        self.assertEqual(req.query, {"code": ["abc"], "state": ["xyz"]})

        # None of these moves the window, and every one gets the same page.
        for request in (b"GET /favicon.ico HTTP/1.1\r\n" + HEADERS,
                        b"GET /?state=1&Code=2&xcode=3 HTTP/1.1\r\n" + HEADERS,
                        b"GET /?a=1?code=2 HTTP/1.1\r\n" + HEADERS,
                        b"GARBAGE\r\n",
                        b"GET /?code=\xff\xfe HTTP/1.1\r\n" + HEADERS,
                        b""):
            self.assertEqual(exchange(port, request), RESPONSE, request)

        # A stalled client holds the next callback up only for a bounded time.
        stalled = socket.create_connection(("127.0.0.1", port), timeout=10)
        try:
            stalled.sendall(b"GET /?code=never-finished")
            started = time.monotonic()
            self.assertEqual(exchange(port, b"GET /?code=second&q=%22x%22 \"y\" HTTP/1.1\r\n"
                                      + HEADERS), RESPONSE)
            self.assertLess(time.monotonic() - started, 6)
        finally:
            stalled.close()
        self.wait_top(ORIGIN + "/?code=second&q=%22x%22")

        # A third, in a row: navigates again, to the same address as before.
        self.assertEqual(exchange(port, b"GET /?code=abc&state=xyz HTTP/1.1\r\n" + HEADERS),
                         RESPONSE)
        harness.wait_until(lambda: self.top_loads().count(ORIGIN + "/?code=abc&state=xyz") == 2,
                           20, what="the second navigation to the same callback")
        time.sleep(1)
        self.assertEqual(self.top_loads(), [ORIGIN + "/", ORIGIN + "/?code=abc&state=xyz",
                                            ORIGIN + "/?code=second&q=%22x%22",
                                            ORIGIN + "/?code=abc&state=xyz"])
        self.assertTrue(self.app.running())


if __name__ == "__main__":
    harness.main()
