"""The web engine's data and cache folders are the user's alone.

A home of mode 0755 (as homes made before Debian 12 are) and umask 022: the
folders the engine keeps local storage, IndexedDB, Cache Storage, the HTTP cache
and the HSTS list in are 0700 after a run, whether the XDG base-directory
variables are set or not, so "nobody" can read none of what the engine wrote
there. A folder that fails the ownership check is named and left alone, and the
application still starts. The switches create nothing.
"""

import os
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import PANEL_URL, Answer, World, wait_for  # noqa: E402

world: World

APP_ID = "io.vemla.desktop.plorvex"
NO_SIGNIN = {"VEMLA_SHARED_SIGNIN": "0"}
NOBODY = 65534

# What a page keeps on disk: local storage, IndexedDB, Cache Storage, a cached
# script, and the HSTS entry that script's answer carries.
STORE = """
localStorage.setItem("vemla-e2e", "x".repeat(1000));
const db = await new Promise((resolve, reject) => {
  const r = indexedDB.open("e2e", 1);
  r.onupgradeneeded = () => r.result.createObjectStore("s");
  r.onsuccess = () => resolve(r.result);
  r.onerror = () => reject(r.error);
});
await new Promise((resolve, reject) => {
  const t = db.transaction("s", "readwrite");
  t.objectStore("s").put("v".repeat(1000), "k");
  t.oncomplete = resolve;
  t.onerror = () => reject(t.error);
});
const cache = await caches.open("e2e");
await cache.put("/app/plorvex/e2e/cached", new Response("cached".repeat(100)));
const asset = await fetch("/e2e/asset.js").then((r) => r.text());
await E2E.report("stored", { asset: asset.length });
"""


def setUpModule():
    global world
    os.umask(0o022)
    world = World().__enter__()


def tearDownModule():
    print(f"e2e: logs kept in {world.keep_logs('e2e_data_dirs')}", file=sys.stderr)
    world.close()


def mode(path: Path) -> int:
    return stat.S_IMODE(os.lstat(path).st_mode)


def can_be_someone_else() -> bool:
    """Only root can run a reader as "nobody" or give a folder to it."""
    if os.geteuid() != 0:
        return False
    try:
        return subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "true"],
                              capture_output=True).returncode == 0
    except OSError:
        return False


def read_as_nobody(path: Path) -> subprocess.CompletedProcess:
    return subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--",
                           "cat", str(path)], capture_output=True)


class DataFoldersCase(unittest.TestCase):
    def setUp(self):
        world.platform.reset()
        world.platform.answer("GET", "/e2e/asset.js", Answer(
            body="//" + "a" * 5000, content_type="text/javascript",
            headers={"Cache-Control": "max-age=3600", "Strict-Transport-Security": "max-age=31536000"}))
        self.runs = 0

    def home(self) -> Path:
        """A fresh home of mode 0755 on a path that anyone may pass through."""
        home = Path(tempfile.mkdtemp(prefix="home.", dir=world.ns_tmp))
        home.chmod(0o755)
        return home

    def start(self, home: Path, xdg: dict[str, str | None], *args: str):
        self.runs += 1
        env = dict(NO_SIGNIN, HOME=str(home), **xdg)
        app = world.start_app(*args, env=env, name=f"{self._testMethodName}-{self.runs}")
        self.addCleanup(app.stop)
        return app


class PrivateFoldersTest(DataFoldersCase):
    def test_the_folders_and_what_the_engine_writes_in_them_are_private(self):
        unset = {"XDG_DATA_HOME": None, "XDG_CACHE_HOME": None}

        def left_by_an_older_run(home: Path) -> None:
            # As an older version left them: everything 0755, a file 0644.
            for sub in (".local/share/" + APP_ID, ".cache/" + APP_ID):
                (home / sub).mkdir(parents=True)
                for folder in [home / sub, *(home / sub).parents]:
                    if folder == home:
                        break
                    folder.chmod(0o755)
            (home / ".local/share" / APP_ID / "old.txt").write_text("old")

        def set_and_present(home: Path) -> None:
            (home / "xdg-cache").mkdir(mode=0o755)

        cases = [
            # name, XDG variables, preparation, data base, cache base, bases made by the app
            ("unset", unset, None, ".local/share", ".cache", [".local", ".local/share", ".cache"]),
            ("empty", {"XDG_DATA_HOME": "", "XDG_CACHE_HOME": ""}, None, ".local/share", ".cache",
             [".local", ".local/share", ".cache"]),
            ("set, absent and present", {"XDG_DATA_HOME": "{home}/xdg-data/deeper", "XDG_CACHE_HOME": "{home}/xdg-cache"},
             set_and_present, "xdg-data/deeper", "xdg-cache", ["xdg-data", "xdg-data/deeper"]),
            ("unset, left by an older run", unset, left_by_an_older_run, ".local/share", ".cache", []),
        ]
        world.platform.default_script = STORE
        others = can_be_someone_else()
        for name, xdg, prepare, data_base, cache_base, made in cases:
            with self.subTest(name):
                home = self.home()
                if prepare:
                    prepare(home)
                before = {p: mode(home / p) for p in (".local", ".local/share", ".cache") if (home / p).exists()}
                env = {k: (v.format(home=home) if v else v) for k, v in xdg.items()}
                app = self.start(home, env)
                self.assertEqual(app.wait_report("stored")["data"], {"asset": 5002})
                data, cache = home / data_base / APP_ID, home / cache_base / APP_ID
                # The engine writes to disk on its own time: wait for each kind.
                written = {
                    "local storage": lambda: list(data.glob("localstorage/*.localstorage")),
                    "IndexedDB": lambda: list(data.glob("databases/indexeddb/v1/*/*/IndexedDB.sqlite3")),
                    "HSTS list": lambda: list(data.glob("hsts-storage.sqlite")),
                    "Cache Storage": lambda: list(cache.glob("CacheStorage/*/Version */Records/*/*/*")),
                    "HTTP cache": lambda: list(cache.glob("WebKitCache/Version */Records/*/Resource/*")),
                }
                files = {kind: wait_for(find, 20, f"the engine's {kind} in {name}")[0] for kind, find in written.items()}
                if (data / "old.txt").exists():
                    files["older file"] = data / "old.txt"
                app.stop()

                self.assertEqual(mode(home), 0o755)
                self.assertEqual((mode(data), mode(cache)), (0o700, 0o700))
                for base in made:
                    self.assertEqual(mode(home / base), 0o700, base)
                for base, was in before.items():
                    self.assertEqual(mode(home / base), was, base)
                print(f"e2e: {name}: home {mode(home):o}, " + ", ".join(
                    f"{p.relative_to(home)} {mode(p):o}" for p in sorted({data, cache, *(data.parents), *(cache.parents)})
                    if p.is_relative_to(home) and p != home), file=sys.stderr)
                print(f"e2e: {name}: files " + ", ".join(
                    f"{kind} {mode(f):o} in a folder of {mode(f.parent):o}" for kind, f in files.items()), file=sys.stderr)
                if others:
                    for kind, f in [*files.items(), ("folder listing", data)]:
                        read = read_as_nobody(f)
                        self.assertNotEqual(read.returncode, 0, f"nobody read the {kind} {f}")
                        self.assertIn(b"Permission denied", read.stderr, kind)
        if not others:
            print("e2e: the reads as another user were left out: they need root with its ids mapped", file=sys.stderr)

    def test_the_switches_create_no_folder(self):
        home = self.home()
        app = self.start(home, {"XDG_DATA_HOME": None, "XDG_CACHE_HOME": None}, "--vemla-signin-state")
        self.assertEqual(app.wait_exit(20), 0, app.stderr())
        self.assertEqual([p for p in home.rglob("*") if p.name == APP_ID], [])


class RefusedFoldersTest(DataFoldersCase):
    def test_a_folder_that_fails_the_check_is_named_and_left_alone(self):
        def link(path: Path, home: Path) -> Path:
            target = home / "elsewhere"
            target.mkdir(mode=0o755)
            target.chmod(0o755)
            path.symlink_to(target)
            return target

        def foreign(path: Path, home: Path) -> Path:
            path.mkdir(mode=0o755)
            path.chmod(0o755)
            os.chown(path, NOBODY, NOBODY)
            return path

        def file(path: Path, home: Path) -> Path:
            path.write_text("not a folder")
            path.chmod(0o644)
            return path

        cases = [
            # which folder, how it is made, the reason named, needs someone else
            ("data", link, "it is a symbolic link", False),
            ("cache", link, "it is a symbolic link", False),
            ("data", foreign, "it belongs to another user", True),
            ("cache", file, "it is not a folder", False),
        ]
        others = can_be_someone_else()
        for which, make, reason, needs_other in cases:
            with self.subTest(which=which, reason=reason):
                if needs_other and not others:
                    continue
                home = self.home()
                xdg = {"XDG_DATA_HOME": str(home / "data"), "XDG_CACHE_HOME": str(home / "cache")}
                for base in ("data", "cache"):
                    (home / base).mkdir(mode=0o700)
                refused = home / which / APP_ID
                left = make(refused, home)
                app = self.start(home, xdg)
                # The window still opens on the panel address.
                self.assertEqual(app.wait_report("loaded")["href"], PANEL_URL)
                self.assertIn(f"[vemla] folder not made private ({reason}): {refused}", app.diagnostics())
                self.assertEqual(len([l for l in app.diagnostics() if l.startswith("[vemla] folder")]), 1)
                self.assertEqual(mode(left), 0o755 if make is not file else 0o644)
                other = home / ("cache" if which == "data" else "data") / APP_ID
                self.assertEqual(mode(other), 0o700)
                app.stop()
        if not others:
            print("e2e: the folder of another owner was left out: it needs root with its ids mapped", file=sys.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
