"""The hosted application's website data across shell runs: "/" either stores a token in every
kind of data a signed-in page keeps, or reports what it finds.

Stored: a server-set HttpOnly cookie that expires in a day (`sid`, the sign-in session), a
server-set cookie without expiry (`transient`), a script cookie that expires in a day (`script`),
a script cookie without expiry (`scriptSession`), localStorage and IndexedDB. After a restart a
browser keeps the four expiring or stored values and drops the two session cookies.
"""

import json
import os

import harness

DAY = 86400


def _page(script):
    return ("<!doctype html><html><head><meta charset=utf-8></head><body><script>"
            "(async () => {%s})();</script></body></html>" % script)


# Resolves with the IndexedDB value of "token", or null (opening creates the store when absent).
_IDB = """
const idb = (write) => new Promise((resolve, reject) => {
  const open = indexedDB.open("site", 1);
  open.onupgradeneeded = () => open.result.createObjectStore("kv");
  open.onerror = () => reject(open.error);
  open.onsuccess = () => {
    const tx = open.result.transaction("kv", write === undefined ? "readonly" : "readwrite");
    const store = tx.objectStore("kv");
    const req = write === undefined ? store.get("token") : store.put(write, "token");
    let value = null;
    req.onsuccess = () => { value = write === undefined ? (req.result ?? null) : write; };
    tx.oncomplete = () => { open.result.close(); resolve(value); };
    tx.onerror = () => reject(tx.error);
  };
});
"""


class Site:
    """Serves "/" on the hosted application: a load after store() stores, every other checks."""

    def __init__(self, server):
        self.server = server
        self.token = None  # to store at the next load
        self.stored = None
        self.then = ""
        server.route("/", self._root)
        server.route("/transient", self._transient)

    def store(self, token, then=""):
        """The next load of "/" stores `token` everywhere, reports "stored", then runs `then`."""
        self.server.forget()
        self.token, self.then = token, then

    def check(self):
        """The next loads of "/" report "seen" with what they find."""
        self.server.forget()
        self.token = None

    def _root(self, req):
        if self.token is not None:
            token, self.token = self.token, None
            return self._store(token)
        return 200, {"Content-Type": "text/html; charset=utf-8"}, _page(_IDB + harness.report_script("seen", """{
                cookie: document.cookie,
                local: localStorage.getItem("token"),
                idb: await idb(),
            }"""))

    def _store(self, token):
        self.stored = token
        quoted = json.dumps(token)
        return 200, {"Content-Type": "text/html; charset=utf-8",
                     "Set-Cookie": f"sid={token}; Path=/; Max-Age={DAY}; HttpOnly; SameSite=Lax"
                     }, _page(_IDB + f"""
            await fetch("/transient");
            document.cookie = "script=" + {quoted} + "; Path=/; Max-Age={DAY}";
            document.cookie = "scriptSession=" + {quoted} + "; Path=/";
            localStorage.setItem("token", {quoted});
            await idb({quoted});
            await """ + harness.report_script("stored", "document.cookie") + self.then)

    def _transient(self, req):
        return 200, {"Set-Cookie": f"transient={self.stored}; Path=/; HttpOnly",
                     "Content-Type": "text/plain"}, "ok"


def cookies(header):
    """A Cookie header (or document.cookie) as a dict."""
    out = {}
    for part in (header or "").split(";"):
        name, sep, value = part.strip().partition("=")
        if sep:
            out[name] = value
    return out


def seen(server, timeout=40):
    """What the last check load found: (cookies the server got, the page's report)."""
    report = server.wait_report("seen", timeout)["value"]
    request = [r for r in server.requests if r.method == "GET" and r.path == "/"][-1]
    return cookies(request.headers.get("Cookie")), report


def assert_kept(test, server, token):
    """Everything a restart keeps is there with `token`; the session cookies are gone."""
    sent, page = seen(server)
    test.assertEqual(sent, {"sid": token, "script": token})
    test.assertEqual(cookies(page["cookie"]), {"script": token})  # sid is HttpOnly
    test.assertEqual((page["local"], page["idb"]), (token, token))


def assert_empty(test, server):
    """Nothing of an earlier run is there."""
    sent, page = seen(server)
    test.assertEqual(sent, {})
    test.assertEqual(page, {"cookie": "", "local": None, "idb": None})


def home(session, name):
    """A fresh HOME with its XDG data and cache folders: (environment for launch, the folders)."""
    root = os.path.join(session.root, name)
    data, cache = os.path.join(root, "data"), os.path.join(root, "cache")
    for path in (data, cache):
        os.makedirs(path)
    return {"HOME": root, "XDG_DATA_HOME": data, "XDG_CACHE_HOME": cache}, root
