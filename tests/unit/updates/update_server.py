#!/usr/bin/env python3
"""A small HTTPS update server for the updater tests and benchmark, on 127.0.0.1 only.

update_server.py --cert C --key K --routes routes.json --log requests.jsonl [--lifetime S]

Prints the port it listens on, then serves until killed or until --lifetime seconds pass.
routes.json is read again for every request, so the routes may be written after start-up:
  {"/path?query": {"status": 200, "body": "text", "file": "/tmp/x", "chunked": false,
                   "delay": 0, "body_delay": 0, "headers": {"Location": "/x"},
                   "declared_length": 123, "trickle": 1.0}}
declared_length is sent as Content-Length in place of the true one; trickle sends the body one
byte at a time, that many seconds apart.
Every request is appended to the log as one JSON line: method, path and headers.
Unknown paths answer 404.
"""
import argparse
import http.server
import json
import os
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(self.server.log_path, "a") as log:
            log.write(json.dumps({"method": "GET", "path": self.path,
                                  "headers": {k: v for k, v in self.headers.items()}}) + "\n")
        try:
            with open(self.server.routes_path) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        route = routes.get(self.path, {"status": 404, "body": "not found"})
        time.sleep(route.get("delay", 0))
        status = route.get("status", 200)
        self.send_response(status)
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Connection", "close")
        if "file" in route:
            size = os.path.getsize(route["file"])
            source = open(route["file"], "rb")
        else:
            data = route.get("body", "").encode()
            size = len(data)
            source = None
        chunked = route.get("chunked", False)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif status != 204 and status != 304:
            self.send_header("Content-Length", str(route.get("declared_length", size)))
        self.end_headers()
        if status in (204, 304):
            return
        try:
            if route.get("body_delay"):
                self.wfile.flush()
                time.sleep(route["body_delay"])
            while True:
                block = source.read(1 << 20) if source else data
                data = b""
                if not block:
                    break
                if route.get("trickle"):
                    for i in range(len(block)):
                        self.wfile.write(block[i:i + 1])
                        self.wfile.flush()
                        time.sleep(route["trickle"])
                elif chunked:
                    self.wfile.write(b"%x\r\n" % len(block) + block + b"\r\n")
                else:
                    self.wfile.write(block)
                if not source:
                    break
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass
        finally:
            if source:
                source.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--lifetime", type=float, default=600)
    parser.add_argument("--plain", action="store_true", help="serve plain HTTP")
    args = parser.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.routes_path = args.routes
    server.log_path = args.log
    if not args.plain:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    # Stops by itself even when its parent never does.
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
