"""The test world itself: names, TLS trust, the fake platform, display, keyring.

When an application case fails, these say whether the world under it stood.
The WebKit case needs the bare WebKit program (VEMLA_BARE_WEBKIT) and is skipped
without it.
"""

import json
import os
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import PAGE_RGB, Answer, Window, World, run, stop_process, wait_for  # noqa: E402

world: World


def setUpModule():
    global world
    world = World().__enter__()


def tearDownModule():
    world.close()


def curl(*args: str) -> subprocess.CompletedProcess:
    # No --cacert: the system bundle must hold the test CA.
    return subprocess.run(["curl", "-sS", "--max-time", "5", *args], capture_output=True, text=True,
                          env=world.session_env())


class NetworkTest(unittest.TestCase):
    def test_platform_hosts_are_served_over_trusted_tls(self):
        world.platform.answer("GET", "/probe", lambda r: Answer.json({"host": r.host, "scheme": r.scheme}))
        for url, expected in [
            ("https://app.vemla.io/probe", {"host": "app.vemla.io", "scheme": "https"}),
            ("https://www.vemla.io/probe", {"host": "www.vemla.io", "scheme": "https"}),
            ("https://deep.sub.vemla.io/probe", {"host": "deep.sub.vemla.io", "scheme": "https"}),
            ("http://app.vemla.io/probe", {"host": "app.vemla.io", "scheme": "http"}),
        ]:
            with self.subTest(url=url):
                result = curl(url)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(json.loads(result.stdout), expected)

    def test_the_world_reaches_nothing_outside(self):
        # Only loopback exists in the namespace; an outside name does not resolve.
        result = curl("https://example.com/")
        self.assertNotEqual(result.returncode, 0)

    def test_reports_and_the_request_log(self):
        mark = world.platform.report_mark()
        result = curl("-H", "Content-Type: text/plain", "--data", json.dumps({"name": "probe", "data": [1, "x"]}),
                      "https://www.vemla.io/__report")
        self.assertEqual(result.returncode, 0, result.stderr)
        report = world.platform.wait_report("probe", timeout=2, after=mark)
        self.assertEqual((report["data"], report["host"]), ([1, "x"], "www.vemla.io"))
        bad = curl("-o", "/dev/null", "-w", "%{http_code}", "--data", "not json", "https://app.vemla.io/__report")
        self.assertEqual(bad.stdout, "400")

    def test_cookies_set_by_an_answer_come_back(self):
        world.platform.answer("GET", "/set", Answer(set_cookies=["sid=abc; Path=/; Secure; HttpOnly"]))
        jar = world.root / "jar.txt"
        self.assertEqual(curl("-c", str(jar), "https://app.vemla.io/set").returncode, 0)
        self.assertEqual(curl("-b", str(jar), "https://app.vemla.io/check").returncode, 0)
        self.assertEqual(world.platform.requests_to("/check")[-1].cookies, {"sid": "abc"})


class DesktopTest(unittest.TestCase):
    def test_window_manager_and_keyring_are_up(self):
        out = run(["xprop", "-root", "_NET_SUPPORTED"], env=world.x_env()).stdout.decode()
        self.assertIn("_NET_WM_STATE_MAXIMIZED_VERT", out)
        self.assertIn("_NET_WM_STATE_FULLSCREEN", out)
        self.assertIs(world.keyring_locked(), False)

    def test_fake_spd_say_is_found_and_records_its_arguments(self):
        env = world.app_env()
        which = subprocess.run(["which", "spd-say"], env=env, capture_output=True, text=True)
        self.assertEqual(which.stdout.strip(), str(world.fake_bin / "spd-say"))
        before = len(world.spd_calls())
        subprocess.run(["spd-say", "-l", "fa", "--", "سلام \"x\""], env=env, check=True)
        self.assertEqual(world.spd_calls()[before:], [["-l", "fa", "--", "سلام \"x\""]])


@unittest.skipUnless(os.environ.get("VEMLA_BARE_WEBKIT"), "VEMLA_BARE_WEBKIT (the bare WebKit program) is not set")
class BareWebKitTest(unittest.TestCase):
    """A bare WebKitGTK window in this world: names, TLS trust and rendering."""

    def start(self, *args: str) -> subprocess.Popen:
        return subprocess.Popen([os.environ["VEMLA_BARE_WEBKIT"], "--timeout", "20000", *args],
                                env=world.app_env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True, start_new_session=True)

    def test_loads_a_platform_page_whose_script_reports_and_shows_on_screen(self):
        mark = world.platform.report_mark()
        world.platform.page("/bare", "E2E.report('bare', {ua: navigator.userAgent})")
        proc = self.start("--first-script", "--stay", "https://www.vemla.io/bare")
        try:
            self.assertEqual(world.platform.wait_report("bare", timeout=15, after=mark)["host"], "www.vemla.io")
            ids = wait_for(lambda: run(["xdotool", "search", "--onlyvisible", "--pid", str(proc.pid)],
                                       env=world.x_env(), check=False).stdout.split(), 10, "the bare window")
            window = Window(world, int(ids[-1]))
            self.assertEqual(window.title(), "vemla-bare-webkit")
            g = window.geometry()
            centre = (g.x + g.width // 2, g.y + g.height // 2)
            # Painting may trail the report by a frame or two.
            wait_for(lambda: world.pixel(world.screenshot("world-bare-webkit"), *centre) == PAGE_RGB,
                     10, "the page colour on screen", interval=0.3)
        finally:
            stop_process(proc, group=True)
        out = proc.stdout.read()
        proc.stdout.close()
        self.assertRegex(out, r"first-script ms=[0-9.]+ monotonic_ns=[0-9]+\n")
        self.assertIn("load-finished", out)

    def test_a_name_the_certificate_does_not_cover_fails_the_load(self):
        # The platform's own certificate, served on an address it does not name.
        world.platform.listen(443, tls=True, address="127.0.0.2")
        world.platform.answer("GET", "/uncovered", Answer.json({"served": True}))
        served = curl("--insecure", "https://127.0.0.2/uncovered")
        self.assertEqual((served.returncode, served.stdout), (0, '{"served": true}'), served.stderr)
        checked = curl("https://127.0.0.2/uncovered")
        self.assertEqual(checked.returncode, 60, checked.stderr)  # the peer's certificate was refused
        before = len(world.platform.requests_to("/uncovered"))

        proc = self.start("https://127.0.0.2/uncovered")
        out, _ = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 2, out)
        self.assertRegex(out, r"load-failed error=.*(TLS|certificate).* uri=https://127\.0\.0\.2/uncovered", out)
        # WebKit gave up in the handshake: no request reached the server.
        self.assertEqual(len(world.platform.requests_to("/uncovered")), before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
