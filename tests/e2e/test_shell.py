"""The real binary in a real WebKit window: start address, title, the call check
and dispatch as a page sees them, the invoke key, and the permission policy.

Each case starts a fresh process of the app against the one world of this file.
The shared sign-in is switched off here ("VEMLA_SHARED_SIGNIN=0"), so these cases
depend on nothing of it; the sign-in cases have a file of their own.
"""

import json
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import (ENGLISH_TITLE, PAGE_RGB, PANEL_PATH, PANEL_URL, PERSIAN_TITLE,  # noqa: E402
                     World, hops_script, wait_for)

world: World

NO_SIGNIN = {"VEMLA_SHARED_SIGNIN": "0"}

# A geolocation request's outcome as the page sees it. Xvfb has no location
# service, so an allowed request ends in POSITION_UNAVAILABLE (2) and a denied
# one in PERMISSION_DENIED (1).
GEOLOCATE = """
const geo = await new Promise((resolve) => navigator.geolocation.getCurrentPosition(
  () => resolve({ code: 0 }),
  (e) => resolve({ code: e.code, message: e.message }),
  { timeout: 8000, maximumAge: 0 }));
"""
PERMISSION_DENIED, POSITION_UNAVAILABLE = 1, 2


def setUpModule():
    global world
    # 8443: the panel host on another port, which still counts as the panel host.
    world = World(https_ports=(443, 8443)).__enter__()


def tearDownModule():
    # What the apps printed, next to the screenshot.
    print(f"e2e: logs kept in {world.keep_logs('e2e_shell')}", file=sys.stderr)
    world.close()


class ShellCase(unittest.TestCase):
    def setUp(self):
        world.platform.reset()

    def start(self, *args, env=None, lang="en_US.UTF-8"):
        merged = dict(NO_SIGNIN)
        merged.update(env or {})
        self.runs = getattr(self, "runs", 0) + 1
        app = world.start_app(*args, env=merged, lang=lang, name=f"{self._testMethodName}-{self.runs}")
        self.addCleanup(app.stop)
        return app

    def panel_page(self, script):
        """The page served at the panel address (any query)."""
        world.platform.page(PANEL_PATH, script)


class MainWindowTest(ShellCase):
    def test_opens_maximized_on_the_panel_address_with_its_globals(self):
        app = self.start()
        loaded = app.wait_report("loaded")
        self.assertEqual(loaded["href"], PANEL_URL)
        self.assertEqual(loaded["data"]["panel"], PANEL_URL)
        self.assertEqual(loaded["data"]["lang"], "en")
        window = app.main_window()
        self.assertEqual(window.title(), ENGLISH_TITLE)
        wait_for(window.maximized, 10, "the main window to be maximized")
        self.assertIn("[vemla-signin] start: off", app.diagnostics())

        # The page is on screen: its colour fills the middle of the window.
        g = window.geometry()
        centre = (g.x + g.width // 2, g.y + g.height // 2)
        wait_for(lambda: world.pixel(world.screenshot("main-window"), *centre) == PAGE_RGB,
                 10, "the panel page on screen", interval=0.3)

    def test_title_and_boot_language_follow_the_locale(self):
        cases = [
            # environment, title, __VL_BOOT_LANG
            ({"LANG": "fa_IR.UTF-8"}, PERSIAN_TITLE, "fa"),
            ({"LANG": "en_US.UTF-8", "LANGUAGE": "fa:en"}, PERSIAN_TITLE, "en"),
            ({"LANG": "C", "LANGUAGE": "fa"}, ENGLISH_TITLE, None),
            # "C" decides the title but is no two-letter language: LANG gives that.
            ({"LC_ALL": "C", "LANG": "fa_IR.UTF-8", "LANGUAGE": "fa"}, ENGLISH_TITLE, "fa"),
            ({"LANG": "de_DE.UTF-8", "LANGUAGE": "::fa"}, PERSIAN_TITLE, "de"),
        ]
        for env, title, lang in cases:
            with self.subTest(env=env):
                app = self.start(env=env, lang=None)
                loaded = app.wait_report("loaded")
                self.assertEqual(app.main_window().title(), title)
                self.assertEqual(loaded["data"]["lang"], lang)
                app.stop()


class StartAddressTest(ShellCase):
    def test_only_an_https_address_on_the_panel_host_is_opened_as_parsed(self):
        deep = "https://app.vemla.io/app/plorvex/e2e/deep?room=7&x=%C3%A9"
        e2e = "https://app.vemla.io/app/plorvex/e2e/"
        replacement = "%EF%BF%BD"  # U+FFFD, which the parser puts for bytes that are not UTF-8
        cases = [
            # first argument, address the window opens on
            (deep, deep),
            ("https://APP.vemla.io/app/plorvex/e2e/upper", e2e + "upper"),
            ("HTTPS://APP.VEMLA.IO/app/plorvex/e2e/x", e2e + "x"),
            ("  https://app.vemla.io/app/plorvex/e2e/blanks \t", e2e + "blanks"),
            # Python hands the lone surrogates on as the bytes 0xff, 0xc3, 0xe2 0x82.
            (e2e + "query?q=\udcff&r=\udcc3", e2e + f"query?q={replacement}&r={replacement}"),
            (e2e + "p\udce2\udc82th#\udcff", e2e + f"p{replacement}th#{replacement}"),
            ("https://www.vemla.io/app/plorvex/e2e/deep", PANEL_URL),
            ("http://app.vemla.io/app/plorvex/e2e/deep", PANEL_URL),
            ("HTTP://APP.VEMLA.IO/app/plorvex/e2e/deep", PANEL_URL),
            ("https://app.vemla.io.evil.example/app/plorvex", PANEL_URL),
            ("not an address", PANEL_URL),
        ]
        # Every page on the panel path asks for the location first: the policy is
        # connected when the request is allowed on the start host.
        world.platform.default_script = GEOLOCATE + \
            "await E2E.report('loaded', Object.assign({ geo: geo.code }, E2E.globals()));"
        for arg, opened in cases:
            with self.subTest(arg=arg):
                seen = len(world.platform.requests)
                app = self.start(arg)
                loaded = app.wait_report("loaded")
                self.assertEqual(loaded["href"], opened)
                # The page's start-address global is the same parsed address.
                self.assertEqual(loaded["data"]["panel"], opened)
                self.assertEqual(loaded["data"]["geo"], POSITION_UNAVAILABLE)
                self.assertIn(opened.partition("#")[0], [r.url for r in world.platform.requests[seen:]])
                app.stop()


class CallCheckTest(ShellCase):
    def run_calls(self, calls):
        """Runs [(command, args)] from the panel page; returns their outcomes."""
        self.panel_page(f"""
const out = [];
for (const [cmd, args] of {json.dumps(calls)}) out.push(await E2E.timeout(E2E.call(cmd, args), 5000));
await E2E.report("calls", out);
""")
        app = self.start()
        return app, app.wait_report("calls")["data"]

    def test_answers_of_the_check_and_the_dispatch(self):
        acl = " not allowed by ACL"
        cases = [
            ("vemla_app_ready", {}, {"ok": True, "value": None}),
            ("vemla_app_ready", None, {"ok": True, "value": None}),
            ("rilo_devtools", {}, {"ok": False, "error": "Command rilo_devtools not found"}),
            ("rilo_set_options", {}, {"ok": False, "error": "Command rilo_set_options not found"}),
            ("plugin:window|set_title", {"title": "changed"},
             {"ok": False, "error": "Command plugin:window|set_title" + acl}),
            ("TTS_STOP", {}, {"ok": False, "error": "Command TTS_STOP" + acl}),
            ("tts_stop ", {}, {"ok": False, "error": "Command tts_stop " + acl}),
        ]
        app, answers = self.run_calls([[cmd, args] for cmd, args, _ in cases])
        for (cmd, args, expected), answer in zip(cases, answers):
            with self.subTest(cmd=cmd, args=args):
                self.assertEqual(answer, expected)
        # The refused title setter left the title alone.
        self.assertEqual(app.main_window().title(), ENGLISH_TITLE)

    def test_app_ready_by_window_label_and_origin(self):
        # The panel page opens further windows on a page that calls vemla_app_ready
        # and then visits other origins in the main window.
        ready = "await E2E.report('ready', await E2E.timeout(E2E.call('vemla_app_ready'), 5000));"
        world.platform.case_page("ready", ready)
        labels = [None, "vemla-battle-7", "private-", "Main"]
        opens = [{"url": "https://app.vemla.io/app/plorvex/e2e/ready?label=" + str(label),
                  **({"label": label} if label else {})} for label in labels]
        self.panel_page(f"""
const out = [];
for (const args of {json.dumps(opens)}) out.push(await E2E.timeout(E2E.call('vemla_open_window', args), 5000));
await E2E.report('opened', out);
""")
        app = self.start()
        self.assertEqual(app.wait_report("opened")["data"], [{"ok": True, "value": None}] * len(labels))
        not_own = {"ok": False, "error": "ready: not the application's own page"}
        refused = {"ok": False, "error": "Command vemla_app_ready not allowed by ACL"}
        expected = {"None": refused, "vemla-battle-7": not_own, "private-": not_own, "Main": refused}
        for label, answer in expected.items():
            with self.subTest(label=label):
                report = app.wait_report("ready", where=lambda r, l=label: r["href"].endswith("label=" + l))
                self.assertEqual(report["data"], answer)
        app.wait_windows(1 + len(labels))

    def test_app_ready_from_pages_off_the_panel_host(self):
        ready = "await E2E.report('ready', await E2E.timeout(E2E.call('vemla_app_ready'), 5000)); E2E.hop();"
        not_own = {"ok": False, "error": "ready: not the application's own page"}
        refused = {"ok": False, "error": "Command vemla_app_ready not allowed by ACL"}
        cases = [
            # The origin patterns name no port, so they admit the default port only:
            # the panel host on another port is refused before the own-page test.
            ("https://app.vemla.io:8443/e2e/ready", refused),
            ("https://www.vemla.io/e2e/ready", not_own),
            ("https://deep.sub.vemla.io/e2e/ready", not_own),
            ("http://app.vemla.io/e2e/ready", refused),
            ("https://vemla.io/e2e/ready", refused),
            ("https://notvemla.io/e2e/ready", refused),
        ]
        for url, _ in cases:
            host = url.split("/")[2].split(":")[0]
            world.platform.page("/e2e/ready", ready, host=host)
        self.panel_page(hops_script([url for url, _ in cases]))
        app = self.start()
        for url, answer in cases:
            with self.subTest(url=url):
                report = app.wait_report("ready", where=lambda r, u=url: r["href"].startswith(u))
                self.assertEqual(report["data"], answer)


class InvokeKeyTest(ShellCase):
    # The forged calls copy the page API's wire form with a key of the right
    # shape that is not this process's key.
    FORGED_KEY = "0123456789abcdefghij"
    FORGE = {
        "scheme": f"""
fetch("ipc://localhost/vemla_app_ready", {{ method: "POST", body: "{{}}", headers: {{
  "Content-Type": "application/json", "Shell-Invoke-Key": "{FORGED_KEY}",
  "Shell-Callback": "11", "Shell-Error": "12" }} }}).then((r) => r.status, (e) => "rejected: " + e)
""",
        "channel": f"""
window.webkit.messageHandlers.shellIpc.postMessage(JSON.stringify({{
  cmd: "vemla_app_ready", callback: 11, error: 12, payload: {{}},
  options: {{ headers: {{ "Content-Type": "application/json" }}, customProtocolIpcBlocked: false }},
  invokeKey: "{FORGED_KEY}" }})).then((r) => "answered: " + r, (e) => "rejected: " + e)
""",
    }

    def test_a_wrong_key_gets_no_answer_and_one_diagnostic_line(self):
        for transport, forge in self.FORGE.items():
            with self.subTest(transport=transport):
                world.platform.reset()
                self.panel_page(f"""
await E2E.report("armed");
await E2E.gate("forge");
const forged = await E2E.timeout({forge}, 2000);
await E2E.report("forged", forged);
await E2E.gate("after");
await E2E.report("after", await E2E.timeout(E2E.call("vemla_app_ready"), 5000));
""")
                app = self.start()
                app.wait_report("armed")
                before = app.diagnostics()
                world.platform.open_gate("forge")
                self.assertEqual(app.wait_report("forged")["data"], {"timeout": True})
                added = app.diagnostics()[len(before):]
                self.assertEqual(len(added), 1, added)
                self.assertRegex(added[0], "(?i)key")
                self.assertNotIn(self.FORGED_KEY, added[0])
                # The process goes on answering calls that carry its own key.
                world.platform.open_gate("after")
                self.assertEqual(app.wait_report("after")["data"], {"ok": True, "value": None})
                app.stop()


class PermissionPolicyTest(ShellCase):
    def test_geolocation_is_allowed_only_on_the_start_host(self):
        probe = GEOLOCATE + "await E2E.report('geo', geo); E2E.hop();"
        cases = [
            # page, outcome
            ("https://app.vemla.io/app/plorvex/e2e/geo", POSITION_UNAVAILABLE),
            ("https://www.vemla.io/e2e/geo", PERMISSION_DENIED),
            ("https://deep.sub.vemla.io/e2e/geo", PERMISSION_DENIED),
            ("https://evil.example/e2e/geo", PERMISSION_DENIED),
            ("https://app.vemla.io:8443/e2e/geo", POSITION_UNAVAILABLE),
        ]
        world.platform.page("/app/plorvex/e2e/geo", probe)
        world.platform.page("/e2e/geo", probe)
        self.panel_page(GEOLOCATE + "await E2E.report('geo', geo);" + hops_script([url for url, _ in cases]))
        app = self.start()
        first = app.wait_report("geo", where=lambda r: r["href"].startswith(PANEL_URL))
        self.assertEqual(first["data"]["code"], POSITION_UNAVAILABLE, first)
        for url, code in cases:
            with self.subTest(url=url):
                report = app.wait_report("geo", where=lambda r, u=url: r["href"].startswith(u))
                self.assertEqual(report["data"]["code"], code, report)


if __name__ == "__main__":
    unittest.main(verbosity=2)
