#!/usr/bin/env python3
"""A local update site: a certificate authority and server certificate for 127.0.0.1, a signed
release with its manifest, and an HTTPS server for them on 127.0.0.1 only.

The demo uses it (prepared at build time, served by scripts/run) and so do the end-to-end tests
and the install benchmark (imported, served in-process).

    update_site.py document --in DOC --pub PUBLIC_KEY --out DOC [--version V]
        a copy of the configuration document DOC whose updater trusts the minisign public key
        (and whose version is V)
    update_site.py tls --out DIR [--name TEXT]
        DIR/ca.pem (give it to the shell as SSL_CERT_FILE), DIR/server.pem, DIR/server.key
    update_site.py release --site DIR --key SECRET_KEY --package FILE --version V --origin URL
        DIR/releases/<file name> (a copy of FILE) and DIR/latest/updater.json offering it,
        signed with the minisign secret key (one without a password)
    update_site.py serve --site DIR --port P --tls DIR [--lifetime S]
        serves DIR over HTTPS until killed or until S seconds pass (default: until killed)
"""
import argparse
import base64
import datetime
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import threading
import time


def write_document(source, public_key, out, version=None):
    """The configuration document `source` with the updater's pubkey set to public_key's file."""
    with open(source) as f:
        doc = json.load(f)
    with open(public_key, "rb") as f:
        doc["plugins"]["updater"]["pubkey"] = base64.b64encode(f.read()).decode()
    if version:
        doc["version"] = version
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    with open(out, "w") as f:
        json.dump(doc, f, indent=2)
        f.write("\n")


def make_tls(out, name="Tavren update site"):
    """A fresh CA and a server certificate for IP 127.0.0.1 signed by it; returns out."""
    os.makedirs(out, exist_ok=True)
    p = lambda f: os.path.join(out, f)  # noqa: E731

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "30",
            "-subj", f"/CN={name} CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=127.0.0.1")
    with open(p("server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
            "-CAcreateserial", "-days", "30", "-extfile", p("server.ext"), "-out",
            p("server.pem"))
    return out


def sign(secret_key, package, version, legacy=False):
    """The minisign signature of package as the manifest carries it (base64 of the .minisig
    file), with version:<version> in its trusted comment."""
    sig = package + ".minisig"
    comment = f"version:{version}\tfile:{os.path.basename(package)}"
    subprocess.run(["minisign", "-S", "-s", secret_key, "-m", package, "-x", sig, "-t", comment,
                    *(["-l"] if legacy else [])],
                   check=True, capture_output=True, stdin=subprocess.DEVNULL)
    with open(sig, "rb") as f:
        text = base64.b64encode(f.read()).decode()
    os.remove(sig)
    return text


def write_release(site, secret_key, package, version, origin, link=False):
    """Puts package under site/releases/ and a manifest offering it at site/latest/updater.json;
    returns the manifest. link=True hard-links the package instead of copying it."""
    name = os.path.basename(package)
    target = os.path.join(site, "releases", name)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if os.path.exists(target):
        os.remove(target)
    if link:
        os.link(package, target)
    else:
        shutil.copyfile(package, target)
    manifest = {
        "version": version,
        "notes": f"Release {version} of the local update site",
        "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "platforms": {"linux-x86_64": {"url": f"{origin}/releases/{name}",
                                       "signature": sign(secret_key, target, version)}},
    }
    os.makedirs(os.path.join(site, "latest"), exist_ok=True)
    with open(os.path.join(site, "latest", "updater.json"), "w") as f:
        json.dump(manifest, f, indent=2)
    return manifest


class UpdateServer:
    """Serves the files under `site` over HTTPS on 127.0.0.1:port from a thread of its own.

    Every request path is kept in `paths`; unknown paths answer 404. Stops on close(), or by
    itself after `lifetime` seconds (None: only on close).
    """

    def __init__(self, site, port, tls, lifetime=None):
        self.site = os.path.realpath(site)
        self.paths = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                server.paths.append(self.path)
                path = os.path.realpath(os.path.join(server.site, self.path.lstrip("/")))
                if not path.startswith(server.site + os.sep) or not os.path.isfile(path):
                    body = b"not found"
                    self.send_response(404)
                    self.send_header("Content-Length", str(len(body)))
                    self.send_header("Connection", "close")
                    self.end_headers()
                    self.wfile.write(body)
                    return
                kind = "application/json" if path.endswith(".json") else "application/octet-stream"
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(os.path.getsize(path)))
                self.send_header("Cache-Control", "no-store")
                self.send_header("Connection", "close")
                self.end_headers()
                try:
                    with open(path, "rb") as f:
                        while block := f.read(1 << 20):
                            self.wfile.write(block)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            allow_reuse_address = True

            def handle_error(self, request, client_address):
                # A client that gives up mid-answer (a refused certificate, a closed shell).
                if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
                    super().handle_error(request, client_address)

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(tls, "server.pem"), os.path.join(tls, "server.key"))
        self.httpd = Server(("127.0.0.1", port), Handler)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self._thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self._thread.start()
        self._timer = None
        if lifetime:
            self._timer = threading.Timer(lifetime, self.close)
            self._timer.daemon = True
            self._timer.start()

    def close(self):
        if self._timer:
            self._timer.cancel()
        self.httpd.shutdown()
        self.httpd.server_close()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    document = sub.add_parser("document")
    document.add_argument("--in", dest="source", required=True)
    document.add_argument("--pub", required=True)
    document.add_argument("--out", required=True)
    document.add_argument("--version")
    tls = sub.add_parser("tls")
    tls.add_argument("--out", required=True)
    tls.add_argument("--name", default="Tavren update site")
    release = sub.add_parser("release")
    for name in ("--site", "--key", "--package", "--version", "--origin"):
        release.add_argument(name, required=True)
    serve = sub.add_parser("serve")
    serve.add_argument("--site", required=True)
    serve.add_argument("--port", type=int, required=True)
    serve.add_argument("--tls", required=True)
    serve.add_argument("--lifetime", type=float)
    args = parser.parse_args()

    if args.command == "document":
        write_document(args.source, args.pub, args.out, args.version)
    elif args.command == "tls":
        make_tls(args.out, args.name)
    elif args.command == "release":
        write_release(args.site, args.key, args.package, args.version, args.origin)
    else:
        server = UpdateServer(args.site, args.port, args.tls, args.lifetime)
        print(f"Update site on https://127.0.0.1:{server.port}/", flush=True)
        try:
            while server._thread.is_alive():
                server._thread.join(1)
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
