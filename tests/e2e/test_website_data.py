"""A signed-in page stays signed in: its cookies, localStorage and IndexedDB outlive the shell's
exit, in folders named by the configured identifier; an unusable folder leaves the data in memory.
"""

import os
import signal
import stat

import harness
from website_data import Site, assert_empty, assert_kept, home, seen

# ctest-timeout: 400

IDENTIFIER = "com.usetavren.agent"
OTHER_IDENTIFIER = "com.usetavren.agent.other"
WARNING = ("Could not use the data folder %s: %s; website data is kept in memory for this run\n")


def close_window(session, app):
    session.close_window(session.wait_window(app).id)


class WebsiteDataTest(harness.TestCase):
    def setUp(self):
        self.site = Site(self.s.server)

    def store(self, env, token, exe=None, end=close_window, argv=()):
        """One run that stores `token` and ends by `end`; returns its standard error."""
        self.site.store(token)
        app = self.s.launch(*argv, exe=exe, env=env)
        self.s.server.wait_report("stored", 40)
        helpers = app.descendants()[1:]
        self.assertTrue(helpers)
        end(self.s, app)
        self.assertEqual(app.wait(20), 0)
        # The shell ends after WebKit's processes have written what they hold and ended.
        self.assertEqual([pid for pid in helpers if alive(pid)], [])
        return app.stderr

    def check(self, env, exe=None):
        """A run that reports what it finds (read with assert_kept / assert_empty)."""
        self.site.check()
        return self.s.launch(exe=exe, env=env)

    def test_kept_across_every_clean_exit(self):
        ways = [
            # (name, how the first run ends)
            ("window close", close_window),
            ("SIGTERM", lambda s, app: os.kill(app.pid, signal.SIGTERM)),
            ("SIGINT", lambda s, app: os.kill(app.pid, signal.SIGINT)),
        ]
        for name, end in ways:
            with self.subTest(name):
                env, _ = home(self.s, name.replace(" ", "-"))
                token = "t-" + name.replace(" ", "-")
                self.assertEqual(self.store(env, token, end=end), "")
                app = self.check(env)
                assert_kept(self, self.s.server, token)
                self.assertEqual(app.stderr, "")
                app.stop()

    def test_sign_in_survives_sigterm_to_every_process_at_once(self):
        # A logout that stops the session's processes reaches WebKit's helpers together with the
        # shell. Cookies are on disk as soon as they are set; localStorage set within the last
        # half second or so is not, which is WebKit's to decide, so it is not asserted here.
        env, _ = home(self.s, "group")
        self.assertEqual(self.store(env, "t-group", end=lambda s, app: os.killpg(
            app.pid, signal.SIGTERM)), "")
        app = self.check(env)
        sent, page = seen(self.s.server)
        self.assertEqual(sent, {"sid": "t-group", "script": "t-group"})
        self.assertEqual(page["idb"], "t-group")
        app.stop()

    def test_folders_are_named_by_the_identifier_and_owner_only(self):
        # Unset XDG homes mean the defaults under HOME.
        env, root = home(self.s, "defaults")
        env.update({"XDG_DATA_HOME": None, "XDG_CACHE_HOME": None})
        os.rmdir(os.path.join(root, "data"))
        os.rmdir(os.path.join(root, "cache"))
        self.assertEqual(self.store(env, "t-defaults"), "")
        data = os.path.join(root, ".local", "share", IDENTIFIER)
        cache = os.path.join(root, ".cache", IDENTIFIER)
        for folder in (data, cache, os.path.dirname(data), os.path.dirname(cache)):
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700, folder)
        # Named by the identifier alone, never by the executable's file name.
        for folder in (data, cache):
            names = set(os.listdir(os.path.dirname(folder))) - {"mesa_shader_cache"}
            self.assertEqual(names, {IDENTIFIER}, folder)
        self.assertTrue(os.path.isfile(os.path.join(data, "cookies.sqlite")))

    def test_unusable_folder_keeps_data_in_memory(self):
        def read_only(folder):
            os.makedirs(folder, mode=0o500)
            os.chmod(folder, 0o500)

        def a_file(path):
            with open(path, "w"):
                pass

        # WebKit's sandbox mounts folders from the data home: where it is a file, web content runs
        # without the sandbox, and says so first.
        unsandboxed = "Web content runs without its sandbox: %s is not a folder\n"
        cases = [
            # (name, which base folder, how it is spoiled, the folder named, the reason, sandbox)
            ("read-only data folder", "data", lambda base: read_only(base + "/" + IDENTIFIER),
             IDENTIFIER, "Permission denied", True),
            ("data home is a file", "data", lambda base: (os.rmdir(base), a_file(base)),
             IDENTIFIER, "Not a directory", False),
            ("read-only cache folder", "cache", lambda base: read_only(base + "/" + IDENTIFIER),
             IDENTIFIER, "Permission denied", True),
        ]
        for name, which, spoil, leaf, reason, sandboxed in cases:
            with self.subTest(name):
                env, root = home(self.s, name.replace(" ", "-"))
                base = env["XDG_DATA_HOME" if which == "data" else "XDG_CACHE_HOME"]
                spoil(base)
                before = sorted(files_under(root))
                stderr = self.store_unprivileged(env, "t-" + name)
                self.assertEqual(stderr, ("" if sandboxed else unsandboxed % base) +
                                 WARNING % (os.path.join(base, leaf), reason))
                # No file was written anywhere under this HOME...
                self.assertEqual(sorted(files_under(root)), before)
                # ...so a run with usable folders finds nothing of it.
                fresh, _ = home(self.s, name.replace(" ", "-") + "-after")
                app = self.check(fresh)
                assert_empty(self, self.s.server)
                app.stop()

    def store_unprivileged(self, env, token):
        """store() as a user who cannot write where the folder's mode forbids it (root can)."""
        if os.geteuid() != 0:
            return self.store(env, token)
        return self.store(env, token, exe="setpriv",
                          argv=("--bounding-set", "-dac_override,-dac_read_search",
                                harness.executable()))

    def test_data_of_the_program_named_folder_is_adopted_once(self):
        # Earlier versions left local storage and IndexedDB in WebKit's default folder, named
        # after the program; the first run of this one moves that folder under the identifier.
        env, _ = home(self.s, "adopt")
        base = env["XDG_DATA_HOME"]
        old = os.path.join(base, os.path.basename(harness.executable()))
        os.makedirs(os.path.join(old, "localstorage"))
        with open(os.path.join(old, "localstorage", "marker"), "w") as f:
            f.write("kept")
        self.assertEqual(self.store(env, "t-adopt"), "")
        self.assertFalse(os.path.exists(old))
        with open(os.path.join(base, IDENTIFIER, "localstorage", "marker")) as f:
            self.assertEqual(f.read(), "kept")
        # Once the identifier's folder exists, a program-named folder is left alone.
        os.makedirs(os.path.join(old, "localstorage"))
        self.assertEqual(self.store(env, "t-adopt-again"), "")
        self.assertTrue(os.path.isdir(os.path.join(old, "localstorage")))

    def test_two_identifiers_keep_separate_cookies(self):
        env, root = home(self.s, "two")
        other = harness.executable("tavren-desktop-e2e-otherid")
        self.assertEqual(self.store(env, "t-first"), "")
        app = self.check(env, exe=other)
        assert_empty(self, self.s.server)
        app.stop()
        self.assertEqual(self.store(env, "t-other", exe=other), "")
        for exe, token in ((None, "t-first"), (other, "t-other")):
            app = self.check(env, exe=exe)
            assert_kept(self, self.s.server, token)
            app.stop()
        self.assertEqual(sorted(os.listdir(env["XDG_DATA_HOME"])), [IDENTIFIER, OTHER_IDENTIFIER])


def alive(pid):
    """Whether pid is a process that has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def files_under(root):
    for folder, _, names in os.walk(root):
        # The GL driver's shader cache is no website data.
        if "mesa_shader_cache" in folder.split(os.sep):
            continue
        for name in names:
            yield os.path.join(folder, name)


if __name__ == "__main__":
    harness.main()
