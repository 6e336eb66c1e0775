"""The shared sign-in of the real binary: the page commands, the start-up
hand-off, the signed-out watcher and focus check, and the two command-line
switches, against the real keyring of the world and the fake platform's auth API.

The shared record is read and written here with secret-tool on the world's
private bus, in the layout every desktop application of the platform shares:
schema "org.freedesktop.Secret.Generic", attributes service and username, label
"Vemla desktop sign-in", the record's compact JSON as the secret.

Every token, refresh token and ticket a case hands out is drawn fresh and
remembered; no run of the binary may print any of them.
"""

import collections
import json
import os
import secrets
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import PANEL_PATH, PANEL_URL, Answer, HarnessError, World, stop_process, wait_for  # noqa: E402

world: World

SERVICE = "io.vemla.desktop.signin"
ACCOUNT = "shared"
LABEL = "Vemla desktop sign-in"
SCHEMA = "org.freedesktop.Secret.Generic"
USER_AGENT = "VemlaDesktop-Signin/0.1.0"
PREFIX = "[vemla-signin] "
SIGNED_OUT_ELSEWHERE = PREFIX + "signed out elsewhere: clearing this app's cookies and showing the sign-in wall"
LOGIN_COLLECTION = "/org/freedesktop/secrets/collection/login"

# Every secret handed to the app in this file: none may show up in its output.
SECRETS: list[str] = []
# A keyring daemon that replaced the world's one (after a case locked the
# collection): stopped at the end.
REPLACED_KEYRINGS: list[subprocess.Popen] = []


def setUpModule():
    global world
    world = World().__enter__()


def tearDownModule():
    print(f"e2e: logs kept in {world.keep_logs('e2e_signin')}", file=sys.stderr)
    for proc in REPLACED_KEYRINGS:
        stop_process(proc)
    world.close()


def secret(kind: str) -> str:
    """A fresh token (also a valid refresh token and ticket) that the app must never print."""
    value = f"{kind}-{secrets.token_hex(12)}"
    SECRETS.append(value)
    return value


def compact(value) -> str:
    """Compact JSON as the app writes it: UTF-8 as it is, only quote, backslash
    and control characters escaped."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def record_text(user_id: str, refresh_token: str, updated_at: int = 1) -> str:
    return compact({"v": 1, "user_id": user_id, "refresh_token": refresh_token, "updated_at": updated_at})


def now_ms() -> int:
    return int(time.time() * 1000)


# ---------------------------------------------------------------------------
# The keyring, the sign-in directory and the device lock


def keyring_env() -> dict[str, str]:
    env = world.session_env()
    env.pop("DISPLAY", None)  # no prompter can ever appear
    return env


def secret_tool(*args: str, stdin: str | None = None) -> subprocess.CompletedProcess:
    return subprocess.run(["secret-tool", *args], env=keyring_env(), capture_output=True, timeout=10,
                          input=None if stdin is None else stdin.encode(), check=True)


def vault_write(text: str) -> None:
    secret_tool("store", f"--label={LABEL}", "xdg:schema", SCHEMA, "service", SERVICE, "username", ACCOUNT, stdin=text)


def vault_items() -> list[dict]:
    """Every keyring item of the shared entry: label, secret, schema and attributes."""
    out = secret_tool("search", "--all", "service", SERVICE, "username", ACCOUNT)
    # secret-tool prints each item's fields on stdout and its attributes on
    # stderr, in the same order.
    items = []
    for line in out.stdout.decode().splitlines():
        if line.startswith("["):
            items.append({"attributes": {}})
        elif " = " in line and items:
            key, _, value = line.partition(" = ")
            items[-1][key] = value
    attrs = [line.partition(" = ") for line in out.stderr.decode().splitlines() if line.startswith("attribute.")]
    index = -1
    for key, _, value in attrs:
        name = key[len("attribute."):]
        if index < 0 or name in items[index]["attributes"]:
            index += 1
        items[index]["attributes"][name] = value
    return items


def vault_secret() -> str | None:
    items = vault_items()
    assert len(items) <= 1, items
    return items[0]["secret"] if items else None


def vault_clear() -> None:
    subprocess.run(["secret-tool", "clear", "service", SERVICE, "username", ACCOUNT], env=keyring_env(),
                   capture_output=True, timeout=10)


def dbus_secrets(method: str, *args: str) -> str:
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                          "/org/freedesktop/secrets", "--method", method, *args],
                         env=keyring_env(), capture_output=True, timeout=10, check=True)
    return out.stdout.decode()


def lock_keyring() -> None:
    dbus_secrets("org.freedesktop.Secret.Service.Lock", f"['{LOGIN_COLLECTION}']")
    wait_for(lambda: world.keyring_locked() is True, 10, "the keyring to lock")


def unlock_keyring() -> None:
    # Unlocking asks a prompter, and this world has none on purpose: a daemon
    # that replaces the running one unlocks the same keyring with its password.
    proc = subprocess.Popen(["gnome-keyring-daemon", "--replace", "--foreground", "--unlock", "--components=secrets"],
                            env=keyring_env(), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    proc.stdin.write(b"PASS")
    proc.stdin.close()
    REPLACED_KEYRINGS.append(proc)
    wait_for(lambda: world.keyring_locked() is False, 10, "the keyring to unlock")


def marker_path() -> Path:
    return world.signin_dir / "signed-out-at"


def read_marker() -> str | None:
    path = marker_path()
    return path.read_text() if path.exists() else None


class HeldLock:
    """Another process's device lock: the file exists and stays fresh while held."""

    def __init__(self):
        self.path = world.signin_dir / "device.lock"
        self._stop = threading.Event()

    def __enter__(self):
        self.path.write_text("1\n")
        self._thread = threading.Thread(target=self._touch, daemon=True)
        self._thread.start()
        return self

    def _touch(self):
        while not self._stop.wait(0.5):
            try:
                os.utime(self.path)
            except OSError:
                pass

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.path.unlink(missing_ok=True)


# ---------------------------------------------------------------------------
# Pages driven from the runner

REMOTE_PAGE = """
const who = %s;
await E2E.report("ready", { who, cookie: document.cookie, globals: E2E.globals() });
for (;;) {
  let step = null;
  try {
    const r = await fetch("/e2e-step/" + who, { method: "POST", body: "" });
    if (r.status === 200) step = await r.json();
  } catch (e) {}
  if (!step) { await E2E.sleep(100); continue; }
  const out = await E2E.timeout(E2E.call(step.cmd, step.args), 20000);
  await E2E.report("step", { who, id: step.id, out });
}
"""


def cookie_page(who: str, script: str, cookie: str | None):
    """A page route that sets the cookie vsid=<who>: "once", on its first answer
    only, so a cookie that is gone stays gone; "always", whenever the request
    has none."""
    served = []

    def route(request):
        wanted = cookie == "always" and "vsid" not in request.cookies or cookie == "once" and not served
        cookies = [f"vsid={who}; Path=/; Secure"] if wanted else []
        served.append(request)
        return Answer.html(script, headers={"Cache-Control": "no-store"}, set_cookies=cookies)
    return route


class Remote:
    """A page that runs the commands the runner gives it, one at a time: it polls
    POST /e2e-step/<who> and reports each answer as "step"."""

    def __init__(self, who: str, path: str, cookie: str | None = "once"):
        self.who = who
        self.path = path
        self._queue: collections.deque = collections.deque()
        self._lock = threading.Lock()
        self._next = 0
        world.platform.answer("POST", f"/e2e-step/{who}", self._route)
        world.platform.answer("GET", urllib.parse.urlsplit(path).path,
                              cookie_page(who, REMOTE_PAGE % json.dumps(who), cookie))

    @property
    def url(self) -> str:
        return "https://app.vemla.io" + self.path

    def _route(self, request):
        with self._lock:
            if not self._queue:
                return Answer(status=204)
            return Answer.json(self._queue.popleft())

    def send(self, cmd: str, args=None) -> int:
        """Queues a call without waiting for its answer (for calls that take the page away)."""
        with self._lock:
            self._next += 1
            self._queue.append({"id": self._next, "cmd": cmd, "args": {} if args is None else args})
            return self._next

    def call(self, cmd: str, args=None, timeout: float = 25.0):
        step = {"id": self.send(cmd, args)}
        report = world.platform.wait_report("step", timeout=timeout,
                                            where=lambda r: r["data"]["who"] == self.who
                                            and r["data"]["id"] == step["id"])
        return report["data"]["out"]

    def wait_ready(self, after: int = 0, timeout: float = 15.0) -> dict:
        return world.platform.wait_report("ready", timeout=timeout, after=after,
                                          where=lambda r: r["data"]["who"] == self.who)


def ok(value):
    return {"ok": True, "value": value}


def err(text):
    return {"ok": False, "error": text}


# ---------------------------------------------------------------------------


class SigninCase(unittest.TestCase):
    def setUp(self):
        world.platform.reset()
        vault_clear()
        for name in ("signed-out-at", "device.lock"):
            (world.signin_dir / name).unlink(missing_ok=True)
        # Sign-outs answer as the platform would; a case may change it.
        world.platform.answer("POST", "/api/auth/logout", Answer.json({"ok": True}))

    def start(self, *args, env=None):
        self.runs = getattr(self, "runs", 0) + 1
        app = world.start_app(*args, env=env, name=f"{self._testMethodName}-{self.runs}")
        self.addCleanup(self.assert_no_secret_printed, app)
        self.addCleanup(app.stop)
        return app

    def run_switch(self, *args, env=None, timeout=15.0):
        app = self.start(*args, env=env)
        status = app.wait_exit(timeout)
        return status, app.stdout(), app.stderr()

    def assert_no_secret_printed(self, app):
        printed = app.stdout() + app.stderr()
        leaked = [s for s in SECRETS if s in printed]
        self.assertEqual(leaked, [], f"{app.name} printed a secret")

    def assert_api_request(self, request, body: str, bearer: str | None = None):
        self.assertEqual(request.method, "POST")
        self.assertEqual(request.host, "app.vemla.io")
        self.assertEqual(request.headers.get("content-type"), "application/json")
        self.assertEqual(request.headers.get("user-agent"), USER_AGENT)
        self.assertEqual(request.headers.get("authorization"), None if bearer is None else "Bearer " + bearer)
        self.assertEqual(request.body.decode(), body)

    def assert_stored(self, user_id: str, refresh_token: str, after_ms: int):
        """The keyring holds exactly one item, in the shared layout, with a fresh record."""
        items = vault_items()
        self.assertEqual(len(items), 1, items)
        item = items[0]
        self.assertEqual(item["label"], LABEL)
        self.assertEqual(item["schema"], SCHEMA)
        self.assertEqual(item["attributes"].get("service"), SERVICE)
        self.assertEqual(item["attributes"].get("username"), ACCOUNT)
        record = json.loads(item["secret"])
        self.assertEqual(list(record), ["v", "user_id", "refresh_token", "updated_at"])
        self.assertEqual(item["secret"], compact(record))
        self.assertEqual(record["v"], 1)
        self.assertEqual((record["user_id"], record["refresh_token"]), (user_id, refresh_token))
        self.assertTrue(after_ms <= record["updated_at"] <= now_ms(), record["updated_at"])

    def assert_marker_fresh(self, after_ms: int):
        text = read_marker()
        self.assertIsNotNone(text)
        self.assertRegex(text, r"^-?\d+\n$")
        self.assertTrue(after_ms <= int(text) <= now_ms(), text)


class StartupHandoffTest(SigninCase):
    def test_a_minted_record_signs_a_later_process_in(self):
        access, first_ticket = secret("access"), secret("ticket")
        refresh_1, session_access = secret("refresh"), secret("access")

        # The first process has no record yet and opens on its own sign-in.
        main = Remote("main", PANEL_PATH)
        world.platform.answer("POST", "/api/sso/ticket", Answer.json({"ticket": first_ticket}))
        world.platform.answer("POST", "/api/sso/client-session", Answer.json(
            {"user": {"id": "u-42"}, "token": session_access, "refreshToken": refresh_1}))
        first = self.start()
        self.assertEqual(main.wait_ready()["href"], PANEL_URL)
        self.assertIn(PREFIX + "start: own sign-in (no-record)", first.diagnostics())

        before = now_ms()
        self.assertEqual(main.call("vemla_signin_mint", {"access": access}), ok(True))
        [ticket_request] = world.platform.requests_to("/api/sso/ticket")
        self.assert_api_request(ticket_request, '{"panel":"rilo-desktop"}', bearer=access)
        [session_request] = world.platform.requests_to("/api/sso/client-session")
        self.assert_api_request(session_request, compact({"ticket": first_ticket}))
        self.assert_stored("u-42", refresh_1, before)
        self.assertIn(PREFIX + "mint: shared record written", first.diagnostics())
        self.assertEqual(main.call("vemla_signin_state"), ok({"signed_in": True}))

        # A second process, started on a deep link, renews the record and hands
        # the ticket to the platform's session page together with the link's path.
        refresh_2, renewed_access, handoff_ticket = secret("refresh"), secret("access"), secret("ticket")
        world.platform.answer("POST", "/api/auth/refresh", Answer.json(
            {"token": renewed_access, "refreshToken": refresh_2}))
        world.platform.answer("POST", "/api/sso/ticket", Answer.json({"ticket": handoff_ticket}))
        world.platform.answer("GET", "/api/sso/session", Answer.html(
            "await E2E.report('handoff', Object.assign({ cookie: document.cookie }, E2E.globals()));",
            set_cookies=["vsession=signed-in; Path=/; Secure"]))
        next_path = "/app/plorvex/e2e/deep?room=7&x=a%20b#top"
        deep = "https://app.vemla.io" + next_path
        before = now_ms()
        second = self.start(deep)
        handoff = second.wait_report("handoff")
        url = urllib.parse.urlsplit(handoff["href"])
        self.assertEqual((url.scheme, url.netloc, url.path), ("https", "app.vemla.io", "/api/sso/session"))
        self.assertEqual(url.query, "ticket=" + urllib.parse.quote(handoff_ticket, safe="")
                         + "&next=" + urllib.parse.quote(next_path, safe=""))
        self.assertEqual(urllib.parse.parse_qs(url.query), {"ticket": [handoff_ticket], "next": [next_path]})
        # The page's globals keep the start address, never the hand-off page.
        self.assertEqual(handoff["data"]["panel"], deep)
        self.assertEqual(handoff["data"]["cookie"], "vsession=signed-in")

        [refresh_request] = world.platform.requests_to("/api/auth/refresh")
        self.assert_api_request(refresh_request, compact({"refreshToken": refresh_1}))
        self.assert_api_request(world.platform.requests_to("/api/sso/ticket")[-1], '{"panel":"rilo-desktop"}',
                                bearer=renewed_access)
        self.assert_stored("u-42", refresh_2, before)
        self.assertIn(PREFIX + "start: shared session → ticket hand-off", second.diagnostics())
        self.assertEqual(len(second.wait_windows(1)), 1)

    def test_failures_leave_the_start_address_with_their_word(self):
        user, stored_token = "u-7", secret("refresh")
        good = record_text(user, stored_token)
        fresh_token, access = secret("refresh"), secret("access")
        renewed = Answer.json({"token": access, "refreshToken": fresh_token})
        closed = Answer(status=503, body="down")
        cases = [
            # name, stored text, answers of refresh and ticket, word, what stays stored
            ("refresh refused", good, {"refresh": Answer(status=401)}, "refused", None),
            ("refresh forbidden", good, {"refresh": Answer(status=403)}, "refused", None),
            ("auth server down", good, {"refresh": closed}, "offline", good),
            ("refresh garbage", good, {"refresh": Answer(body="ok")}, "offline", good),
            ("refresh without refreshToken", good, {"refresh": Answer.json({"token": access})}, "offline", good),
            ("refresh tokens of numbers", good, {"refresh": Answer.json({"token": 1, "refreshToken": 2})},
             "offline", good),
            ("renewed token too short", good, {"refresh": Answer.json({"token": access, "refreshToken": "short"})},
             "no-vault", good),
            ("ticket refused", good, {"refresh": renewed, "ticket": Answer(status=401)}, "refused", None),
            ("ticket unavailable", good, {"refresh": renewed, "ticket": closed}, "offline", "renewed"),
            ("ticket too short", good, {"refresh": renewed, "ticket": Answer.json({"ticket": "x" * 15})},
             "offline", "renewed"),
            ("no record", None, {}, "no-record", None),
            ("user id with a dot", record_text("u.7", stored_token), {}, "no-record", "same"),
            ("refresh token too short", record_text(user, "short"), {}, "no-record", "same"),
            ("version 2", compact({"v": 2, "user_id": user, "refresh_token": stored_token}), {}, "no-record", "same"),
            ("not JSON", "{garbage", {}, "no-record", "same"),
            # Still on: only "0" turns the shared sign-in off.
            ("switch not 0", None, {"env": {"VEMLA_SHARED_SIGNIN": "no"}}, "no-record", None),
            ("lock held elsewhere", good, {"lock": True, "refresh": renewed}, "busy", good),
        ]
        for name, stored, setup, word, kept in cases:
            with self.subTest(name):
                world.platform.reset()
                vault_clear()
                if stored is not None:
                    vault_write(stored)
                for path, key in (("/api/auth/refresh", "refresh"), ("/api/sso/ticket", "ticket")):
                    if key in setup:
                        world.platform.answer("POST", path, setup[key])
                lock = HeldLock() if setup.get("lock") else None
                if lock:
                    lock.__enter__()
                try:
                    before = now_ms()
                    app = self.start(env=setup.get("env"))
                    # Start-up always reaches the main window on its start address.
                    self.assertEqual(app.wait_report("loaded", timeout=20)["href"], PANEL_URL)
                finally:
                    if lock:
                        lock.__exit__(None, None, None)
                self.assertIn(f"{PREFIX}start: own sign-in ({word})", app.diagnostics())
                if kept == "same":
                    kept = stored
                if kept == "renewed":
                    self.assert_stored(user, fresh_token, before)
                else:
                    self.assertEqual(vault_secret(), kept)
                if word in ("no-record", "busy"):
                    self.assertEqual(world.platform.requests_to("/api/auth/refresh"), [])
                if "refresh" in setup and word != "busy":
                    self.assert_api_request(world.platform.requests_to("/api/auth/refresh")[0],
                                            compact({"refreshToken": stored_token}))
                app.stop()

    def test_an_auth_api_that_never_answers_is_offline(self):
        stored = record_text("u-9", secret("refresh"))
        vault_write(stored)
        world.platform.answer("POST", "/api/auth/refresh", Answer.json({}, delay=600))
        started = time.monotonic()
        app = self.start()
        self.assertEqual(app.wait_report("loaded", timeout=30)["href"], PANEL_URL)
        # The client gives up after its 8 s total time-out, and the window follows.
        self.assertGreater(time.monotonic() - started, 7.5)
        self.assertIn(PREFIX + "start: own sign-in (offline)", app.diagnostics())
        self.assertEqual(vault_secret(), stored)


class SignOutElsewhereTest(SigninCase):
    def test_a_sign_out_from_a_third_process_clears_both_windows(self):
        # A marker of garbage reads as no sign-out yet.
        world.signin_dir.joinpath("signed-out-at").write_text("garbage\n")
        remotes = [Remote("one", PANEL_PATH + "/e2e/one"), Remote("two", PANEL_PATH + "/e2e/two?room=2")]
        apps = []
        for remote in remotes:
            app = self.start(remote.url)
            self.assertEqual(remote.wait_ready()["href"], remote.url)
            apps.append(app)
        # Both pages hold the platform's cookie: their polls carry it.
        for remote in remotes:
            wait_for(lambda r=remote: any(q.cookies.get("vsid") == r.who
                                          for q in world.platform.requests_to(f"/e2e-step/{r.who}")),
                     10, f"the cookie of {remote.who}")
        refresh = secret("refresh")
        vault_write(record_text("u-1", refresh))
        mark = world.platform.report_mark()

        before, asked = now_ms(), time.time()
        status, out, errors = self.run_switch("--vemla-signout")
        signed_out = time.time()
        self.assertEqual((status, out, errors), (0, "shared sign-in: signed out (record removed)\n", ""))
        [logout] = world.platform.requests_to("/api/auth/logout")
        self.assert_api_request(logout, compact({"everywhere": True, "refreshToken": refresh}))
        self.assertEqual(vault_items(), [])
        self.assert_marker_fresh(before)

        for remote, app in zip(remotes, apps):
            with self.subTest(remote.who):
                ready = remote.wait_ready(after=mark, timeout=5)
                self.assertEqual(ready["href"], remote.url)
                self.assertEqual(ready["data"]["cookie"], "")
                path = urllib.parse.urlsplit(remote.url).path
                reload = [q for q in world.platform.requests_to(path, "GET") if q.time > asked]
                self.assertEqual(len(reload), 1, reload)
                self.assertNotIn("vsid", reload[0].cookies)
                self.assertLess(reload[0].time - signed_out, 2.0)
                self.assertEqual(app.diagnostics().count(SIGNED_OUT_ELSEWHERE), 1)

        # The same marker value is not acted on twice.
        time.sleep(1.7)
        for app in apps:
            self.assertEqual(app.diagnostics().count(SIGNED_OUT_ELSEWHERE), 1)

    def test_focus_runs_the_check_at_once(self):
        # The page gets its cookie back on every load, so each clearing shows in
        # the request of the load that follows it.
        main = Remote("main", PANEL_PATH, cookie="always")
        other = Remote("other", PANEL_PATH + "/e2e/other")
        app = self.start()
        main.wait_ready()
        self.assertEqual(main.call("vemla_open_window", {"url": other.url, "label": "vemla-battle-1"}), ok(None))
        other.wait_ready()
        windows = app.wait_windows(2)
        main_window = next(w for w in windows if w.maximized())
        other_window = next(w for w in windows if w.id != main_window.id)

        def sign_out_elsewhere():
            """Writes what another application's sign-out leaves; gives the next load of the main page."""
            asked = time.time()
            marker_path().write_text(f"{now_ms()}\n")
            return asked

        def load_after(asked, what):
            return wait_for(lambda: [q for q in world.platform.requests_to(PANEL_PATH, "GET") if q.time > asked],
                            5, what)[0]

        def cookie_back(since):
            return any(q.cookies.get("vsid") == "main" and q.time > since
                       for q in world.platform.requests_to("/e2e-step/main"))

        wait_for(lambda: cookie_back(0), 10, "the page's cookie")
        # The watcher's phase: its round that sees the first sign-out.
        first = load_after(sign_out_elsewhere(), "the watcher's clearing")
        self.assertNotIn("vsid", first.cookies)
        wait_for(lambda: cookie_back(first.time), 5, "the cookie to be set again")

        # Focus moves away and back at once: the check runs on the focus, well
        # before the watcher's next round, 1.5 s after its last.
        other_window.focus()
        asked = sign_out_elsewhere()
        main_window.focus()
        second = load_after(asked, "the focus check's clearing")
        self.assertNotIn("vsid", second.cookies)
        self.assertLess(second.time - first.time, 1.3)
        self.assertEqual(app.diagnostics().count(SIGNED_OUT_ELSEWHERE), 2)

    def test_the_watcher_ends_with_the_main_window(self):
        main = Remote("main", PANEL_PATH)
        further = Remote("further", PANEL_PATH + "/e2e/further")
        app = self.start()
        main.wait_ready()
        self.assertEqual(main.call("vemla_open_window", {"url": further.url, "label": "vemla-battle-2"}), ok(None))
        further.wait_ready()
        main.send("vemla_window_ctl", {"op": "close"})

        def one_window_left() -> bool:
            # The closing window can vanish between the listing and the
            # query of its title; that round simply does not count.
            try:
                return len(app.windows()) == 1
            except HarnessError:
                return False

        wait_for(one_window_left, 10, "the main window to close")
        # The watcher's next round finds no main window and ends; a later
        # sign-out then finds no one to clear.
        time.sleep(1.7)
        marker_path().write_text(f"{now_ms()}\n")
        time.sleep(1.7)
        self.assertNotIn(SIGNED_OUT_ELSEWHERE, app.diagnostics())
        self.assertTrue(app.running())
        self.assertEqual(further.call("vemla_signin_state"), err("no"))

class PageCommandTest(SigninCase):
    def test_answers_of_the_commands_and_what_they_leave(self):
        main = Remote("main", PANEL_PATH)
        further = Remote("further", PANEL_PATH + "/e2e/further")
        app = self.start()
        main.wait_ready()
        self.assertEqual(main.call("vemla_open_window", {"url": further.url, "label": "vemla-battle-7"}), ok(None))
        further.wait_ready()

        user, previous = "u-5", secret("refresh")
        previous_text = record_text(user, previous)
        access, ticket, new_refresh = secret("access"), secret("ticket"), secret("refresh")
        ticket_ok = Answer.json({"ticket": ticket})
        session_ok = Answer.json({"user": {"id": "u-6"}, "token": secret("access"), "refreshToken": new_refresh})
        missing = "command {} missing required key {}"
        cases = [
            # caller, command, arguments, set-up, answer (or its prefix), what stays stored
            (main, "vemla_signin_mint", {}, {}, err(missing.format("vemla_signin_mint", "access")), previous_text),
            (main, "vemla_signin_mint", {"access": 5}, {},
             "invalid args `access` for command `vemla_signin_mint`: ", previous_text),
            # A blank token is refused without waiting for the lock.
            (main, "vemla_signin_mint", {"access": " \t "}, {"lock": True}, err("bad-token"), previous_text),
            (main, "vemla_signin_share", {}, {}, err(missing.format("vemla_signin_share", "ticket")), previous_text),
            (main, "vemla_signin_share", {"ticket": "  "}, {"lock": True}, err("bad-ticket"), previous_text),
            (main, "vemla_signin_mint", {"access": access}, {"ticket": Answer(status=401)}, err("refused"),
             previous_text),
            (main, "vemla_signin_mint", {"access": access}, {"ticket": Answer(status=403)}, err("refused"),
             previous_text),
            (main, "vemla_signin_mint", {"access": access}, {"ticket": Answer(status=503)}, err("unavailable"),
             previous_text),
            (main, "vemla_signin_mint", {"access": access}, {"ticket": Answer(body="ok")}, err("bad-reply"),
             previous_text),
            (main, "vemla_signin_mint", {"access": access}, {"ticket": Answer.json({"ticket": "t" * 15})},
             err("bad-reply"), previous_text),
            (main, "vemla_signin_mint", {"access": access},
             {"ticket": ticket_ok, "session": Answer.json({"user": {"id": "u-6"}, "token": "a", "refreshToken": "x" * 10})},
             err("no-vault"), previous_text),
            (main, "vemla_signin_mint", {"access": access},
             {"ticket": ticket_ok, "session": Answer.json({"user": {"id": "u.6"}, "token": "a",
                                                           "refreshToken": new_refresh})},
             err("no-vault"), previous_text),
            (main, "vemla_signin_mint", {"access": access},
             {"ticket": ticket_ok, "session": Answer.json({"user": {"id": 6}, "token": "a", "refreshToken": new_refresh})},
             err("bad-reply"), previous_text),
            (main, "vemla_signin_share", {"ticket": ticket}, {"session": Answer(status=401)}, err("refused"),
             previous_text),
            (main, "vemla_signin_share", {"ticket": ticket}, {"session": Answer.json([])}, err("bad-reply"),
             previous_text),
            # The ticket goes out unchanged, in a JSON string.
            (main, "vemla_signin_share", {"ticket": ' t\u00ef"\\ck\t' + ticket}, {"session": Answer(status=401)},
             err("refused"), previous_text),
            # A token that cannot be a header value never leaves the process.
            (main, "vemla_signin_mint", {"access": access + "\r\nX-Injected: 1"}, {"ticket": ticket_ok, "unsent": True},
             err("unavailable"), previous_text),
            (main, "vemla_signin_mint", {"access": access}, {"lock": True, "ticket": ticket_ok, "session": session_ok},
             err("busy"), previous_text),
            (main, "vemla_signin_state", {}, {}, ok({"signed_in": True}), previous_text),
            # A sign-out that cannot take the lock leaves this window as it is.
            (main, "vemla_signin_forget_here", {}, {"lock": True}, err("busy"), previous_text),
            # The further window is no own page: refused before anything runs,
            # but the arguments are read first.
            (further, "vemla_signin_mint", {"access": access}, {"ticket": ticket_ok, "session": session_ok},
             err("no"), previous_text),
            (further, "vemla_signin_mint", {}, {}, err(missing.format("vemla_signin_mint", "access")), previous_text),
            (further, "vemla_signin_share", {"ticket": ticket}, {"session": session_ok}, err("no"), previous_text),
            (further, "vemla_signin_state", {}, {}, err("no"), previous_text),
            (further, "vemla_signin_forget_here", {}, {}, err("no"), previous_text),
            (main, "vemla_signin_share", {"ticket": ticket}, {"session": session_ok}, ok(True), "adopted"),
        ]
        for caller, cmd, args, setup, expected, kept in cases:
            with self.subTest(caller=caller.who, cmd=cmd, args=args, setup=sorted(setup)):
                world.platform.answer("POST", "/api/sso/ticket", setup.get("ticket", Answer(status=500)))
                world.platform.answer("POST", "/api/sso/client-session", setup.get("session", Answer(status=500)))
                vault_clear()
                vault_write(previous_text)
                seen = len(world.platform.requests)
                lock = HeldLock() if setup.get("lock") else None
                if lock:
                    lock.__enter__()
                try:
                    before_ms, started = now_ms(), time.monotonic()
                    answer = caller.call(cmd, args)
                    took = time.monotonic() - started
                finally:
                    if lock:
                        lock.__exit__(None, None, None)
                if isinstance(expected, str):
                    self.assertFalse(answer["ok"], answer)
                    self.assertTrue(answer["error"].startswith(expected), answer)
                else:
                    self.assertEqual(answer, expected)
                if kept == "adopted":
                    self.assert_stored("u-6", new_refresh, before_ms)
                else:
                    self.assertEqual(vault_secret(), kept)
                api = [q for q in world.platform.requests[seen:] if q.path.startswith("/api/")]
                # Refused before the API is asked: argument errors, "no", blanks,
                # a held lock, a token that cannot be sent.
                if isinstance(expected, str) or expected.get("error") in ("no", "bad-token", "bad-ticket", "busy") \
                        or "missing required key" in expected.get("error", "") or setup.get("unsent"):
                    self.assertEqual(api, [])
                if setup.get("lock") and expected != err("busy"):
                    self.assertLess(took, 1.0)
                if "ticket" in setup and api:
                    self.assert_api_request(api[0], '{"panel":"rilo-desktop"}', bearer=access)
                if cmd == "vemla_signin_share" and api:
                    self.assert_api_request(api[0], compact({"ticket": args["ticket"]}))
        self.assertIn(PREFIX + "mint: refused", app.diagnostics())
        self.assertIn(PREFIX + "adopt: shared record written", app.diagnostics())

        # A sign-out from the further window (no own-page test) removes the record,
        # and the main window, which did not sign out itself, shows the sign-in wall.
        mark = world.platform.report_mark()
        before = now_ms()
        self.assertEqual(further.call("vemla_signin_forget"), ok(True))
        self.assertEqual(vault_items(), [])
        self.assert_marker_fresh(before)
        [logout] = world.platform.requests_to("/api/auth/logout")
        self.assert_api_request(logout, compact({"everywhere": True, "refreshToken": new_refresh}))
        self.assertIn(PREFIX + "forget: record removed", app.diagnostics())
        ready = main.wait_ready(after=mark, timeout=5)
        self.assertEqual(ready["data"]["cookie"], "")
        self.assertEqual(main.call("vemla_signin_state"), ok({"signed_in": False}))

        # With no record a sign-out still answers, and the marker still moves on.
        world.platform.answer("POST", "/api/auth/logout", Answer(status=500))
        marker = int(read_marker())
        self.assertEqual(further.call("vemla_signin_forget"), ok(False))
        self.assertGreater(int(read_marker()), marker)
        self.assertEqual(len(world.platform.requests_to("/api/auth/logout")), 1)
        self.assertIn(PREFIX + "forget: no record", app.diagnostics())

    def test_forget_here_clears_this_window_once_and_returns_to_the_panel(self):
        deep = Remote("deep", PANEL_PATH + "/e2e/deep")
        panel = Remote("panel", PANEL_PATH, cookie=None)
        refresh = secret("refresh")
        app = self.start(deep.url)
        self.assertEqual(deep.wait_ready()["href"], deep.url)
        wait_for(lambda: any(q.cookies.get("vsid") == "deep" for q in world.platform.requests_to("/e2e-step/deep")),
                 10, "the page's cookie")
        vault_write(record_text("u-3", refresh))
        before = now_ms()
        mark = world.platform.report_mark()
        # The window leaves its page before the answer could reach it: the log
        # line tells the answer.
        deep.send("vemla_signin_forget_here")
        # Back on the panel address, not on the deep link it started on, without the cookie.
        ready = panel.wait_ready(after=mark, timeout=5)
        self.assertEqual(ready["href"], PANEL_URL)
        self.assertEqual(ready["data"]["cookie"], "")
        self.assertNotIn("vsid", world.platform.requests_to(PANEL_PATH, "GET")[-1].cookies)
        self.assertEqual(vault_items(), [])
        self.assert_marker_fresh(before)
        lines = app.diagnostics()
        self.assertIn(PREFIX + "forget: record removed", lines)
        self.assertIn(PREFIX + "forget: this app clears its cookies now", lines)
        # Its own sign-out is not taken for one elsewhere, and the call, whose
        # request the navigation cancels, is not run again.
        time.sleep(1.8)
        lines = app.diagnostics()
        self.assertNotIn(SIGNED_OUT_ELSEWHERE, lines)
        self.assertEqual(lines.count(PREFIX + "forget: this app clears its cookies now"), 1)
        self.assertEqual(len(world.platform.reports_named("ready", after=mark)), 1)
        mark = world.platform.report_mark()
        panel.send("vemla_signin_forget_here")
        panel.wait_ready(after=mark, timeout=5)
        self.assertIn(PREFIX + "forget: no record", app.diagnostics())

    def test_with_the_switch_off_nothing_is_touched_but_this_window(self):
        deep = Remote("deep", PANEL_PATH + "/e2e/deep")
        panel = Remote("panel", PANEL_PATH, cookie=None)
        stored = record_text("u-4", secret("refresh"))
        vault_write(stored)
        world.platform.answer("POST", "/api/sso/ticket", Answer.json({"ticket": secret("ticket")}))
        app = self.start(deep.url, env={"VEMLA_SHARED_SIGNIN": " 0\t"})
        deep.wait_ready()
        self.assertIn(PREFIX + "start: off", app.diagnostics())
        cases = [
            ("vemla_signin_mint", {"access": secret("access")}, ok(False)),
            ("vemla_signin_share", {"ticket": secret("ticket")}, ok(False)),
            ("vemla_signin_state", {}, ok({"signed_in": False})),
            ("vemla_signin_forget", {}, ok(False)),
        ]
        for cmd, args, expected in cases:
            with self.subTest(cmd):
                self.assertEqual(deep.call(cmd, args), expected)
        mark = world.platform.report_mark()
        deep.send("vemla_signin_forget_here")
        ready = panel.wait_ready(after=mark, timeout=5)
        self.assertEqual((ready["href"], ready["data"]["cookie"]), (PANEL_URL, ""))
        self.assertIn(PREFIX + "forget: this app clears its cookies now", app.diagnostics())
        self.assertEqual(vault_secret(), stored)
        self.assertIsNone(read_marker())
        self.assertEqual([q.path for q in world.platform.requests if q.path.startswith("/api/")], [])
        # No watcher runs: a sign-out elsewhere leaves this window alone.
        marker_path().write_text(f"{now_ms()}\n")
        time.sleep(1.8)
        self.assertNotIn(SIGNED_OUT_ELSEWHERE, app.diagnostics())


class SwitchTest(SigninCase):
    def test_state_and_sign_out_switches(self):
        refresh = secret("refresh")
        good = record_text("u-8", refresh)
        no_bus = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus", "DISPLAY": None}
        state_in, state_out = "shared sign-in: signed in\n", "shared sign-in: signed out\n"
        removed, none = "shared sign-in: signed out (record removed)\n", "shared sign-in: signed out (no record)\n"
        cases = [
            # name, arguments, environment, stored text, set-up, status, stdout, stderr, stored after, logout sent
            ("state signed in", ["--vemla-signin-state"], None, good, {}, 0, state_in, "", good, False),
            ("state signed out", ["--vemla-signin-state"], None, None, {}, 0, state_out, "", None, False),
            ("state of a bad record", ["--vemla-signin-state"], None, "[1,\"u\"]", {}, 0, state_out, "", "[1,\"u\"]",
             False),
            ("state wins", ["--vemla-signout", "--vemla-signin-state"], None, good, {}, 0, state_in, "", good, False),
            ("state without a store", ["--vemla-signin-state"], no_bus, good, {}, 0, state_out, "", good, False),
            ("sign out", ["--vemla-signout"], None, good, {}, 0, removed, "", None, True),
            ("sign out with the switch off", ["--vemla-signout"], {"VEMLA_SHARED_SIGNIN": "0"}, good, {}, 0, removed,
             "", None, True),
            ("sign out while logout fails", ["--vemla-signout"], None, good, {"logout": Answer(status=500)}, 0,
             removed, "", None, True),
            ("sign out without a record", ["--vemla-signout"], None, None, {}, 0, none, "", None, False),
            ("sign out of a bad record", ["--vemla-signout"], None, "{garbage", {"marker": "9000000000000\n"}, 0, none,
             "", None, False),
            ("sign out without a store", ["--vemla-signout"], no_bus, good, {}, 2, "",
             "shared sign-in: sign-out failed (no-vault)\n", good, False),
            ("sign out while locked elsewhere", ["--vemla-signout"], None, good, {"lock": True}, 2, "",
             "shared sign-in: sign-out failed (busy)\n", good, False),
        ]
        for name, args, env, stored, setup, status, out, errors, kept, logout in cases:
            with self.subTest(name):
                world.platform.reset()
                world.platform.answer("POST", "/api/auth/logout", setup.get("logout", Answer.json({"ok": True})))
                vault_clear()
                marker_path().unlink(missing_ok=True)
                if stored is not None:
                    vault_write(stored)
                if "marker" in setup:
                    marker_path().write_text(setup["marker"])
                lock = HeldLock() if setup.get("lock") else None
                if lock:
                    lock.__enter__()
                try:
                    before = now_ms()
                    self.assertEqual(self.run_switch(*args, env=env), (status, out, errors))
                finally:
                    if lock:
                        lock.__exit__(None, None, None)
                self.assertEqual(vault_secret(), kept)
                logouts = world.platform.requests_to("/api/auth/logout")
                self.assertEqual(len(logouts), int(logout))
                if logout:
                    self.assert_api_request(logouts[0], compact({"everywhere": True, "refreshToken": refresh}))
                if "--vemla-signout" in args and "--vemla-signin-state" not in args and status == 0:
                    if "marker" in setup:
                        self.assertEqual(read_marker(), "9000000000001\n")
                    else:
                        self.assert_marker_fresh(before)
                else:
                    self.assertIsNone(read_marker())
                # No window was opened and no page was asked for.
                self.assertEqual([q for q in world.platform.requests if not q.path.startswith("/api/")], [])

    def test_a_locked_keyring_is_no_vault(self):
        good = record_text("u-2", secret("refresh"))
        vault_write(good)
        lock_keyring()
        try:
            self.assertEqual(self.run_switch("--vemla-signin-state"), (0, "shared sign-in: signed out\n", ""))
            self.assertEqual(self.run_switch("--vemla-signout"),
                             (2, "", "shared sign-in: sign-out failed (no-vault)\n"))
            self.assertIsNone(read_marker())
            # At start-up the locked store is no-vault too, and the window still opens.
            app = self.start()
            self.assertEqual(app.wait_report("loaded")["href"], PANEL_URL)
            self.assertIn(PREFIX + "start: own sign-in (no-vault)", app.diagnostics())
        finally:
            unlock_keyring()
        self.assertEqual(vault_secret(), good)

    def test_near_misses_are_no_switches(self):
        for arg in ("--vemla-signout=1", "--VEMLA-SIGNOUT", "--vemla-signin-state "):
            with self.subTest(arg):
                app = self.start(arg)
                self.assertEqual(app.wait_report("loaded")["href"], PANEL_URL)
                self.assertEqual(app.stdout(), "")
                app.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
