"""The page features of the real binary in real WebKit windows: the injected
speech bridge and scope guard, the speech commands with a recording spd-say,
the window commands on the real display, and a second process of the program.

Each case starts a fresh process of the app against the one world of this file,
with the shared sign-in off ("VEMLA_SHARED_SIGNIN=0").
"""

import json
import os
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import PANEL_PATH, PANEL_URL, World, descendants, wait_for  # noqa: E402

world: World

NO_SIGNIN = {"VEMLA_SHARED_SIGNIN": "0"}
OK = {"ok": True, "value": None}
# A text that would do harm if a shell ever saw it.
TOUCHED = "/tmp/vemla-e2e-spoken-by-a-shell"
SHELLY = f'q"\'$(touch {TOUCHED})`touch {TOUCHED}`;touch {TOUCHED}|&\nline'

DEFAULT_TITLE = "ویملا"

# Page helpers: a pong listener and a message post on the page's own window.
SPEECH_JS = """
const pong = (ms) => new Promise((resolve) => {
  const on = (e) => {
    if (e.data && e.data.type === "vemla.tts.pong") { removeEventListener("message", on); resolve({ origin: e.origin }); }
  };
  addEventListener("message", on);
  setTimeout(() => { removeEventListener("message", on); resolve(null); }, ms);
});
const say = (msg) => window.postMessage(msg, "*");
const ping = async (ms) => { const p = pong(ms); say({ type: "vemla.tts.ping" }); return await p; };
"""


def setUpModule():
    global world
    # 8443: the panel host on another port, which windows may still open.
    world = World(https_ports=(443, 8443)).__enter__()


def tearDownModule():
    world.close()


class FeatureCase(unittest.TestCase):
    def setUp(self):
        world.platform.reset()
        world.spd_log.unlink(missing_ok=True)
        world.set_fake_spd_say()

    def tearDown(self):
        world.set_fake_spd_say()
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        failed = result is not None and any(t is self for t, _ in result.failures + result.errors)
        if failed:
            print(f"e2e: logs kept in {world.keep_logs(self.id().rsplit('.', 1)[-1])}", file=sys.stderr)

    def start(self, *args, env=None):
        merged = dict(NO_SIGNIN)
        merged.update(env or {})
        app = world.start_app(*args, env=merged)
        self.addCleanup(app.stop)
        return app

    def panel_page(self, script):
        world.platform.page(PANEL_PATH, SPEECH_JS + script)

    def wait_spd(self, count, timeout=10):
        return wait_for(lambda: len(world.spd_calls()) >= count and world.spd_calls(), timeout,
                        f"{count} spd-say runs (have {world.spd_calls()})")


def speech_lines(calls):
    """The recorded runs that speak (not the "-C" stops), by their text."""
    return {argv[-1]: argv for argv in calls if argv != ["-C"]}


class SpeechBridgeTest(FeatureCase):
    def test_ping_is_answered_only_when_spd_say_is_there(self):
        for present in (True, False):
            with self.subTest(present=present):
                world.platform.reset()
                world.set_fake_spd_say(present=present)
                self.panel_page(f"""
const first = await ping(5000);
const again = await ping({5000 if present else 1500});
await E2E.report("pong", {{ first, again, desktop: window.__VEMLA_DESKTOP__ === true,
                            guard: window.__VL_SCOPE_GUARD__ === true, target: typeof window.__vlScopeTarget }});
""")
                app = self.start()
                data = app.wait_report("pong", timeout=20)["data"]
                want = {"origin": "https://app.vemla.io"} if present else None
                self.assertEqual(data["first"], want)
                self.assertEqual(data["again"], want)
                self.assertTrue(data["desktop"])
                self.assertTrue(data["guard"])
                self.assertEqual(data["target"], "function")
                # Only "which" ran; nothing was spoken or stopped.
                self.assertEqual(world.spd_calls(), [])
                app.stop()

    def test_speak_messages_pick_rate_and_language(self):
        cases = [
            # message members, expected "-r" value, expected "-l" value, spoken text
            ({"text": "bridge-absent"}, "0", "fa", "bridge-absent"),
            ({"text": "bridge-0", "rate": 0}, "0", "fa", "bridge-0"),
            ({"text": "bridge-2.5", "rate": 2.5}, "0", "fa", "bridge-2.5"),
            ({"text": "bridge-str", "rate": "1.5"}, "0", "fa", "bridge-str"),
            ({"text": "bridge-2", "rate": 2}, "100", "fa", "bridge-2"),
            ({"text": "bridge-0.05", "rate": 0.05}, "-90", "fa", "bridge-0.05"),
            ({"text": "bridge-1.5", "rate": 1.5, "lang": "en_US"}, "50", "en", "bridge-1.5"),
            ({"text": "  bridge-trim \n", "lang": "de-DE"}, "0", "de", "bridge-trim"),
            ({"text": "-bridge-dash --help"}, "0", "fa", "-bridge-dash --help"),
        ]
        messages = [dict(type="vemla.tts.speak", **members) for members, _, _, _ in cases]
        # Nothing to say: no run at all.
        messages += [{"type": "vemla.tts.speak", "text": "   "}, {"type": "vemla.tts.speak"}]
        # A ping first, so that the probe has its answer before the first speak.
        self.panel_page(f"""
await E2E.report("pong", await ping(5000));
for (const m of {json.dumps(messages)}) {{ say(m); await E2E.sleep(150); }}
await E2E.report("sent");
""")
        app = self.start()
        app.wait_report("sent", timeout=20)
        calls = self.wait_spd(2 * len(cases))
        time.sleep(0.5)
        calls = world.spd_calls()
        spoken = speech_lines(calls)
        for members, rate, lang, text in cases:
            with self.subTest(members=members):
                self.assertEqual(spoken.get(text), ["-r", rate, "-l", lang, "--", text])
        # One stop before each utterance, and nothing else.
        self.assertEqual(calls.count(["-C"]), len(cases))
        self.assertEqual(len(calls), 2 * len(cases), calls)

    def test_stop_before_any_probe_is_not_sent(self):
        self.panel_page("""
say({ type: "vemla.tts.stop" });
await E2E.sleep(1000);
await E2E.report("stopped-early");
await E2E.gate("probe");
await E2E.report("pong", await ping(5000));
say({ type: "vemla.tts.stop" });
""")
        app = self.start()
        app.wait_report("stopped-early")
        self.assertEqual(world.spd_calls(), [])
        world.platform.open_gate("probe")
        self.assertEqual(app.wait_report("pong")["data"], {"origin": "https://app.vemla.io"})
        self.assertEqual(self.wait_spd(1), [["-C"]])

    def test_frames_of_untrusted_origins_are_ignored(self):
        # Framed pages post to the top window, where the bridge runs.
        frame = """
const pong = new Promise((resolve) => {
  addEventListener("message", (e) => { if (e.data && e.data.type === "vemla.tts.pong") resolve(e.origin); });
  setTimeout(() => resolve(null), 4000);
});
parent.postMessage({ type: "vemla.tts.speak", text: "from " + location.hostname }, "*");
parent.postMessage({ type: "vemla.tts.ping" }, "*");
await E2E.report("frame", { pong: await pong });
"""
        hosts = {"evil.example": False, "notvemla.io": False, "www.vemla.io": True, "deep.sub.vemla.io": True}
        for host in hosts:
            world.platform.page("/e2e/frame", frame, host=host)
        frames = "".join(f'<iframe src="https://{h}/e2e/frame"></iframe>' for h in hosts)
        # The top page's own ping settles the probe before any frame speaks.
        self.panel_page(f"""
await E2E.report("pong", await ping(5000));
document.body.insertAdjacentHTML("beforeend", {json.dumps(frames)});
""")
        app = self.start()
        for host, trusted in hosts.items():
            with self.subTest(host=host):
                report = app.wait_report("frame", where=lambda r, h=host: r["host"] == h)
                # The answer goes to the frame, addressed to the frame's origin.
                self.assertEqual(report["data"]["pong"], "https://app.vemla.io" if trusted else None)
        time.sleep(0.5)
        spoken = speech_lines(world.spd_calls())
        self.assertEqual(sorted(spoken), sorted(f"from {h}" for h, trusted in hosts.items() if trusted))


class SpeechCommandTest(FeatureCase):
    def run_calls(self, calls, sequential=True):
        self.panel_page(f"""
const out = [];
for (const [cmd, args] of {json.dumps(calls)}) out.push(await E2E.timeout(E2E.call(cmd, args), 8000));
await E2E.report("calls", out);
""")
        app = self.start()
        return app, app.wait_report("calls", timeout=30)["data"]

    def test_speak_builds_the_command_line(self):
        long_text = "long:" + "س" * 495
        cases = [
            # arguments, expected argv of the utterance
            ({"text": "direct-none"}, ["-r", "0", "--", "direct-none"]),
            ({"text": "direct-null", "rate": None, "lang": None}, ["-r", "0", "--", "direct-null"]),
            ({"text": "direct-0.05", "rate": 0.05}, ["-r", "-90", "--", "direct-0.05"]),
            ({"text": "direct-1.5", "rate": 1.5}, ["-r", "50", "--", "direct-1.5"]),
            ({"text": "direct-3", "rate": 3}, ["-r", "100", "--", "direct-3"]),
            ({"text": "direct-fa", "lang": "fa-IR"}, ["-r", "0", "-l", "fa", "--", "direct-fa"]),
            ({"text": "direct-en", "lang": "en_US", "rate": 0.5}, ["-r", "-50", "-l", "en", "--", "direct-en"]),
            ({"text": "direct-odd-lang", "lang": "--help"}, ["-r", "0", "-l", "", "--", "direct-odd-lang"]),
            ({"text": "-C --wait"}, ["-r", "0", "--", "-C --wait"]),
            ({"text": " untrimmed "}, ["-r", "0", "--", " untrimmed "]),
            ({"text": SHELLY}, ["-r", "0", "--", SHELLY]),
            ({"text": long_text}, ["-r", "0", "--", long_text[:400]]),
        ]
        bad = [
            ({}, "command tts_speak missing required key text"),
            ({"text": 5}, "invalid args `text` for command `tts_speak`: "),
            ({"text": "x", "rate": "1"}, "invalid args `rate` for command `tts_speak`: "),
            ({"text": "x", "lang": 3}, "invalid args `lang` for command `tts_speak`: "),
        ]
        blank = [{"text": ""}, {"text": " \t\n "}, {"text": " " * 400 + "after the cut"}]
        calls = [["tts_speak", a] for a, _ in bad] + [["tts_speak", a] for a in blank] + \
                [["tts_speak", a] for a, _ in cases]
        app, answers = self.run_calls(calls)
        for (args, error), answer in zip(bad, answers):
            with self.subTest(args=args):
                self.assertFalse(answer["ok"])
                self.assertTrue(answer["error"].startswith(error), answer)
        self.assertEqual(answers[len(bad):], [OK] * (len(blank) + len(cases)))
        self.wait_spd(2 * len(cases))
        time.sleep(0.5)
        recorded = world.spd_calls()
        spoken = speech_lines(recorded)
        for args, argv in cases:
            with self.subTest(args=args):
                self.assertEqual(spoken.get(argv[-1]), argv)
        # Bad and blank calls ran nothing, not even a stop.
        self.assertEqual(recorded.count(["-C"]), len(cases))
        self.assertEqual(len(recorded), 2 * len(cases))
        self.assertFalse(os.path.exists(TOUCHED))

    def test_availability_is_kept_while_speak_and_stop_look_again(self):
        self.panel_page("""
const first = [await E2E.call("tts_available"), await E2E.call("tts_stop")];
await E2E.report("first", first);
await E2E.gate("removed");
await E2E.report("second", [await E2E.call("tts_available"), await E2E.call("tts_stop"),
                            await E2E.call("tts_speak", { text: "gone" }), await E2E.call("tts_available", { x: 1 })]);
""")
        app = self.start()
        self.assertEqual(app.wait_report("first")["data"], [{"ok": True, "value": True}, OK])
        self.assertEqual(world.spd_calls(), [["-C"]])
        world.set_fake_spd_say(present=False)
        world.platform.open_gate("removed")
        self.assertEqual(app.wait_report("second")["data"], [
            {"ok": True, "value": True},  # the first answer is kept for the process
            OK,
            {"ok": False, "error": "no tts backend"},
            {"ok": True, "value": True},
        ])
        self.assertEqual(world.spd_calls(), [["-C"]])

    def test_without_spd_say(self):
        world.set_fake_spd_say(present=False)
        app, answers = self.run_calls([["tts_available", {}], ["tts_stop", {}], ["tts_speak", {"text": "hi"}],
                                       ["tts_speak", {"text": 5}]])
        self.assertEqual(answers[:3], [{"ok": True, "value": False}, OK, {"ok": False, "error": "no tts backend"}])
        self.assertTrue(answers[3]["error"].startswith("invalid args `text` for command `tts_speak`"), answers[3])

# Stand-ins for a speech tool or a "which" that never ends, as spd-say does on a
# stuck speech-dispatcher socket: each records its arguments, and its process id
# beside them so that it can be found after the app has gone, then sleeps.
HANGING_TOOL = """#!{python}
import json, os, sys, time
with open({pids!r}, "a", encoding="utf-8") as f:
    f.write(json.dumps([os.getpid(), sys.argv[1:]]) + "\\n")
with open({log!r}, "a", encoding="utf-8") as f:
    f.write(json.dumps(sys.argv[1:]) + "\\n")
time.sleep(3600)
"""


def hanging_pid_log():
    return world.root / "hanging-pids.jsonl"


def install_hanging(name, log):
    path = world.fake_bin / name
    path.write_text(HANGING_TOOL.format(python=sys.executable, log=str(log), pids=str(hanging_pid_log())))
    path.chmod(0o755)
    return path


def hanging_runs():
    """(pid, arguments) of every stand-in run so far, in the order they started.

    The log holds them in the order they got to write, which on a loaded
    machine is not the order the application started them; process ids are
    handed out in turn in the test's own process namespace, so they are."""
    try:
        lines = hanging_pid_log().read_text().splitlines()
    except FileNotFoundError:
        return []
    return sorted((tuple(json.loads(line)) for line in lines if line.strip()), key=lambda run: run[0])


def process_state(pid):
    """The process's state letter ("Z" for a zombie), or None when it is gone."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def running(pid):
    """Whether the process is there and has not ended (a zombie has ended)."""
    return process_state(pid) not in (None, "Z")


class SpeechToolFaultTest(FeatureCase):
    def setUp(self):
        super().setUp()
        hanging_pid_log().unlink(missing_ok=True)

    def tearDown(self):
        (world.fake_bin / "which").unlink(missing_ok=True)
        # A stand-in that outlived its app belongs to no app's group any more.
        for pid, _ in hanging_runs():
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        super().tearDown()

    def run_timed(self, calls):
        self.panel_page(f"""
const out = [];
for (const [cmd, args] of {json.dumps(calls)}) {{
  const t0 = performance.now();
  const answer = await E2E.timeout(E2E.call(cmd, args), 20000);
  out.push({{ answer, ms: performance.now() - t0 }});
}}
await E2E.report("calls", out);
""")
        app = self.start()
        return app, app.wait_report("calls", timeout=60)["data"]

    def test_a_hanging_tool_or_lookup_is_cut_short_and_answered(self):
        calls = [["tts_stop", {}], ["tts_speak", {"text": "hung"}], ["tts_available", {}],
                 ["tts_speak", {"text": "   "}]]
        cases = [
            # what hangs, the answers
            ("spd-say", [OK, OK, {"ok": True, "value": True}, OK]),
            ("which", [OK, {"ok": False, "error": "no tts backend"}, {"ok": True, "value": False},
                       {"ok": False, "error": "no tts backend"}]),
        ]
        for hangs, answers in cases:
            with self.subTest(hangs=hangs):
                world.spd_log.unlink(missing_ok=True)
                install_hanging(hangs, world.spd_log)
                app, got = self.run_timed(calls)
                self.assertEqual([g["answer"] for g in got], answers)
                for g in got:
                    self.assertLess(g["ms"], 5000, got)
                if hangs == "spd-say":
                    # The stop was cut short and counted as done; the speech still started.
                    wait_for(lambda: ["-r", "0", "--", "hung"] in world.spd_calls(), 10, "the utterance")
                    self.assertEqual(world.spd_calls().count(["-C"]), 2)
                # Nothing waited for is left behind: each was killed and reaped.
                time.sleep(1.5)
                waited = [p for p in descendants(app.pid) if self.cmdline(p)[-1:] in (["-C"], ["spd-say"])]
                self.assertEqual(waited, [])
                self.assertEqual([p for p in descendants(app.pid) if self.zombie(p)], [])
                app.stop()
                (world.fake_bin / "which").unlink(missing_ok=True)
                world.set_fake_spd_say()

    def test_other_commands_are_answered_while_speech_waits(self):
        # Three speech calls wait about one stop bound each on a hanging tool;
        # a command after them is answered meanwhile.
        install_hanging("spd-say", world.spd_log)
        self.panel_page("""
const speech = [E2E.call("tts_stop"), E2E.call("tts_speak", { text: "a" }), E2E.call("tts_speak", { text: "b" })];
const t0 = performance.now();
const ready = await E2E.call("vemla_app_ready");
const readyMs = performance.now() - t0;
const answers = await Promise.all(speech);
await E2E.report("meanwhile", { ready, readyMs, answers, allMs: performance.now() - t0 });
""")
        app = self.start()
        got = app.wait_report("meanwhile", timeout=30)["data"]
        self.assertEqual(got["ready"], OK)
        self.assertEqual(got["answers"], [OK, OK, OK])
        self.assertLess(got["readyMs"], 1000, got)
        self.assertGreater(got["allMs"], 2500, got)
        self.assertEqual(world.spd_calls().count(["-C"]), 3)

    def test_a_tool_that_fails_at_once_changes_no_answer(self):
        world.set_fake_spd_say(status=3)
        app, got = self.run_timed([["tts_available", {}], ["tts_stop", {}], ["tts_speak", {"text": "failing"}]])
        self.assertEqual([g["answer"] for g in got], [{"ok": True, "value": True}, OK, OK])
        self.assertEqual(self.wait_spd(3), [["-C"], ["-C"], ["-r", "0", "--", "failing"]])

    def test_a_thousand_queued_utterances_do_not_hold_the_closing_app(self):
        # Close-to-exit with a working stand-in and with one that hangs.
        for hangs in (False, True):
            with self.subTest(hangs=hangs):
                world.spd_log.unlink(missing_ok=True)
                if hangs:
                    install_hanging("spd-say", world.spd_log)
                else:
                    world.set_fake_spd_say()
                self.panel_page("""
for (let i = 0; i < 1000; i++) E2E.call("tts_speak", { text: "queued " + i });
await E2E.report("queued");
E2E.call("vemla_window_ctl", { op: "close" });
""")
                app = self.start()
                app.wait_report("queued", timeout=30)
                closed_at = time.monotonic()
                status = app.wait_exit(30)
                took = time.monotonic() - closed_at
                print(f"e2e: 1000 queued tts_speak, {'hanging' if hangs else 'working'} spd-say: "
                      f"close to exit {took * 1000:.0f} ms, {len(world.spd_calls())} spd-say runs", file=sys.stderr)
                self.assertEqual(status, 0)
                world.set_fake_spd_say()

    def test_a_waited_stop_ends_with_the_app_and_speech_outlives_it(self):
        # The speak's stop overstays its bound and the utterance starts; then a
        # stop is still inside its bound when the last window closes.
        install_hanging("spd-say", world.spd_log)
        self.panel_page("""
await E2E.report("spoken", await E2E.call("tts_speak", { text: "kept" }));
E2E.call("tts_stop");
await E2E.gate("close");
E2E.call("vemla_window_ctl", { op: "close" });
""")
        app = self.start()
        self.assertEqual(app.wait_report("spoken", timeout=20)["data"], OK)
        runs = wait_for(lambda: len(hanging_runs()) >= 3 and hanging_runs(), 10, "the second stop to start")
        self.assertEqual([argv for _, argv in runs], [["-C"], ["-r", "0", "--", "kept"], ["-C"]])
        speaking, stopping = runs[1][0], runs[2][0]
        world.platform.open_gate("close")
        self.assertEqual(app.wait_exit(15), 0)
        time.sleep(1)
        self.assertFalse(running(stopping), "the waited-for stop outlived the app")
        self.assertTrue(running(speaking), "the utterance ended with the app")

    def test_a_closed_windows_queued_speech_is_dropped(self):
        # A further window queues a thousand utterances behind a hanging stop and
        # closes; the main window's speech then waits for no more than the job
        # already under way and its own steps, about two stop bounds.
        speaker = world.platform.case_page("speaker", """
for (let i = 0; i < 1000; i++) E2E.call("tts_speak", { text: "queued " + i });
await E2E.report("queued");
E2E.call("vemla_window_ctl", { op: "close" });
""")
        install_hanging("spd-say", world.spd_log)
        self.panel_page(f"""
await E2E.call("vemla_open_window", {{ url: {json.dumps(speaker)}, label: "vemla-battle-speaker" }});
await E2E.gate("speaker-closed");
const t0 = performance.now();
const timed = (text) => E2E.timeout(E2E.call("tts_speak", {{ text }}), 30000)
  .then((answer) => ({{ answer, ms: performance.now() - t0 }}));
await E2E.report("main", await Promise.all([timed("main 1"), timed("main 2")]));
""")
        app = self.start()
        app.wait_report("queued", timeout=30)
        wait_for(lambda: len(app.windows()) == 1, 10, "the speaker window to close")
        world.platform.open_gate("speaker-closed")
        got = app.wait_report("main", timeout=60)["data"]
        print(f"e2e: main window's tts_speak after a closed window's 1000: "
              f"{got[0]['ms']:.0f} ms and {got[1]['ms']:.0f} ms", file=sys.stderr)
        self.assertEqual([g["answer"] for g in got], [OK, OK])
        self.assertLess(got[0]["ms"], 5000, got)
        # The closed window's job under way may still speak; none queued behind it does.
        wait_for(lambda: "main 2" in [argv[-1] for argv in world.spd_calls()], 10, "the second utterance")
        spoken = [argv[-1] for argv in world.spd_calls() if argv != ["-C"]]
        self.assertIn(spoken, (["main 1", "main 2"], ["queued 0", "main 1", "main 2"]))

    @staticmethod
    def cmdline(pid):
        try:
            return [a.decode(errors="replace") for a in Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[:-1]]
        except OSError:
            return []

    @staticmethod
    def zombie(pid):
        return process_state(pid) == "Z"


class ScopeGuardTest(FeatureCase):
    def test_launcher_bounces_back_three_times_within_15_seconds(self):
        # The panel sends the window to the launcher on each of its first four
        # loads; the guard brings it back three times and leaves the fourth.
        self.panel_page("""
const visits = Number(sessionStorage.getItem("e2e.visits") || 0) + 1;
sessionStorage.setItem("e2e.visits", String(visits));
await E2E.report("panel", { visits, bounce: sessionStorage.getItem("vemla.scope.bounce") });
if (visits <= 4) location.href = "https://app.vemla.io/";
""")
        # A bounced page may still run its first scripts before it goes away;
        # the launcher reports only once it has stayed a while.
        world.platform.page("/", """
await E2E.sleep(1500);
await E2E.report("launcher", { bounce: JSON.parse(sessionStorage.getItem("vemla.scope.bounce")),
                               visits: sessionStorage.getItem("e2e.visits") });
""")
        app = self.start()
        launcher = app.wait_report("launcher", timeout=30)
        self.assertEqual(launcher["href"], "https://app.vemla.io/")
        self.assertEqual(launcher["data"]["bounce"]["n"], 3)
        self.assertEqual(launcher["data"]["visits"], "4")
        panels = app.reports("panel")
        self.assertEqual([r["data"]["visits"] for r in panels], [1, 2, 3, 4])
        self.assertTrue(all(r["href"] == PANEL_URL for r in panels))
        self.assertEqual([json.loads(r["data"]["bounce"])["n"] if r["data"]["bounce"] else 0 for r in panels],
                         [0, 1, 2, 3])
        # Each visit loaded the launcher address; the guard ran before its page script.
        self.assertEqual(len(world.platform.requests_to("/", "GET")), 4)
        time.sleep(1)
        self.assertEqual(len(app.reports("launcher")), 1)

    def test_pages_the_launcher_led_to_go_back_and_hand_off_routes_stay(self):
        stay = 'await E2E.sleep(1500); await E2E.report("stayed", document.referrer);'
        world.platform.page("/home", stay)
        world.platform.page("/", 'location.href = "https://app.vemla.io/games";')
        world.platform.page("/games", stay)
        self.panel_page("""
const visits = Number(sessionStorage.getItem("e2e.visits") || 0) + 1;
sessionStorage.setItem("e2e.visits", String(visits));
await E2E.report("panel", visits);
// 1: the launcher's /home goes back at once. 2: "/" with a hand-off parameter
// stays and leads to /games, which goes back since the launcher led there.
// 3: /games reached from the panel itself stays.
const next = { 1: "/home", 2: "/?next=/app/plorvex", 3: "/games" }[visits];
if (next) location.href = "https://app.vemla.io" + next;
""")
        app = self.start()
        stayed = app.wait_report("stayed", timeout=30)
        self.assertEqual(stayed["href"], "https://app.vemla.io/games")
        self.assertEqual(stayed["data"], PANEL_URL)
        self.assertEqual([r["data"] for r in app.reports("panel")], [1, 2, 3])
        self.assertEqual(len(world.platform.requests_to("/", "GET")), 1)
        self.assertEqual(len(world.platform.requests_to("/games", "GET")), 2)
        time.sleep(1)
        self.assertEqual(len(app.reports("stayed")), 1)


class WindowCtlTest(FeatureCase):
    STEPS = [
        # arguments, answer, check of the main window after it
        ({"op": "size"}, OK, ("size", 1280, 800)),
        # The main window's minimum inner size wins over the command's lower bounds.
        ({"op": "size", "width": 100, "height": 100}, OK, ("size", 480, 360)),
        ({"op": "size", "width": 900, "height": 700}, OK, ("size", 900, 700)),
        ({"op": "fullscreen"}, OK, ("fullscreen",)),
        ({"op": "size", "width": 800, "height": 600}, OK, ("size", 800, 600)),
        ({"op": "maximize"}, OK, ("maximized",)),
        ({"op": "size", "width": 1000}, OK, ("size", 1000, 800)),
        ({"op": "frameless"}, OK, ("decorated", False)),
        ({"op": "framed"}, OK, ("decorated", True)),
        ({"op": "front"}, OK, ("size", 1000, 800)),
        ({"op": "Size"}, {"ok": False, "error": "vemla_window_ctl: unknown op"}, ("size", 1000, 800)),
        ({"op": ""}, {"ok": False, "error": "vemla_window_ctl: unknown op"}, None),
        ({"op": "size\u0000" + "x" * 20000}, {"ok": False, "error": "vemla_window_ctl: unknown op"}, None),
        ({}, {"ok": False, "error": "command vemla_window_ctl missing required key op"}, None),
        ({"op": 5}, {"ok": False, "error": "invalid args `op` for command `vemla_window_ctl`: "}, None),
        ({"op": "size", "width": "600"},
         {"ok": False, "error": "invalid args `width` for command `vemla_window_ctl`: "}, ("size", 1000, 800)),
        ({"op": "close", "height": []},
         {"ok": False, "error": "invalid args `height` for command `vemla_window_ctl`: "}, ("size", 1000, 800)),
    ]

    def check(self, window, check):
        kind = check[0]
        if kind == "size":
            def sized():
                g = window.geometry()
                return (g.width, g.height) == check[1:] and not window.maximized() and not window.fullscreen() and g
            wait_for(sized, 10, f"the window at {check[1:]} (now {window.geometry()})")
        elif kind == "fullscreen":
            wait_for(window.fullscreen, 10, "fullscreen")
        elif kind == "maximized":
            wait_for(window.maximized, 10, "maximized")
        elif kind == "decorated":
            wait_for(lambda: window.decorated() == check[1], 10, f"decorated={check[1]}")

    def test_every_op_on_the_real_window(self):
        steps = [args for args, _, _ in self.STEPS]
        self.panel_page(f"""
const steps = {json.dumps(steps)};
for (let i = 0; i < steps.length; i++) {{
  await E2E.report("step", {{ i, answer: await E2E.timeout(E2E.call("vemla_window_ctl", steps[i]), 8000) }});
  await E2E.gate("step-" + i);
}}
""")
        app = self.start()
        window = app.main_window()
        wait_for(window.maximized, 10, "the main window to be maximized")
        for i, (args, answer, check) in enumerate(self.STEPS):
            with self.subTest(i=i, args=str(args)[:60]):
                got = app.wait_report("step", where=lambda r, i=i: r["data"]["i"] == i)["data"]["answer"]
                if answer["ok"]:
                    self.assertEqual(got, answer)
                else:
                    self.assertFalse(got["ok"], got)
                    self.assertTrue(got["error"].startswith(answer["error"]), got)
                if check:
                    self.check(window, check)
            world.platform.open_gate(f"step-{i}")


    def test_size_bounds_in_a_further_window(self):
        # A further window has no minimum size of its own, so the bounds show.
        sizes = [[100, 100], [1e9, -5], [None, 300.0], [4000, 3000]]
        page = world.platform.case_page("sized", f"""
for (const [i, [width, height]] of {json.dumps(sizes)}.entries()) {{
  await E2E.report("sized", {{ i, answer: await E2E.call("vemla_window_ctl", {{ op: "size", width, height }}) }});
  await E2E.gate("sized-" + i);
}}
""")
        self.panel_page(f"""
await E2E.report("opened", await E2E.call("vemla_open_window", {{ url: {json.dumps(page)}, label: "vemla-battle-s",
                                                                   title: "sized" }}));
""")
        app = self.start()
        self.assertEqual(app.wait_report("opened")["data"], OK)
        window = wait_for(lambda: [w for w in app.windows() if w.title() == "sized"], 15, "the sized window")[0]
        expected = [(320, 240), (7680, 240), (1280, 300), (4000, 3000)]
        for i, size in enumerate(expected):
            with self.subTest(size=sizes[i]):
                self.assertEqual(app.wait_report("sized", where=lambda r, i=i: r["data"]["i"] == i)["data"]["answer"], OK)
                self.check(window, ("size", *size))
            world.platform.open_gate(f"sized-{i}")


class OpenWindowTest(FeatureCase):
    def test_further_windows_labels_sizes_and_globals(self):
        # Each further window's page reports its globals, then calls what its
        # window's label allows.
        probe = """
const calls = [];
for (const [cmd, args] of [["tts_available", {}], ["vemla_window_ctl", { op: "size", width: 640, height: 480 }],
                           ["vemla_open_window", { url: location.href }],
                           ["vemla_open_app_window", { url: "https://evil.example/" }],
                           ["plugin:event|emit", { event: "x", payload: null }]]) {
  calls.push(await E2E.timeout(E2E.call(cmd, args), 8000));
}
await E2E.report("further", Object.assign({ title: document.title, calls }, E2E.globals()));
"""
        game = world.platform.case_page("game", probe)
        battle = world.platform.case_page("battle", probe)
        other = world.platform.case_page("other", 'await E2E.report("other");')
        opens = [
            ["game", {"url": game, "width": 700, "height": 500}],
            ["battle", {"url": battle, "label": "vemla-battle-1", "title": "battle", "width": 100, "height": 9000}],
            ["again", {"url": other, "label": "vemla/battle 1", "title": "other", "width": 900}],
            ["port", {"url": "https://app.vemla.io:8443" + PANEL_PATH + "/e2e/other?port", "label": "private-port",
                      "title": "on 8443"}],
            ["http", {"url": "http://app.vemla.io" + PANEL_PATH}],
            ["www", {"url": "https://www.vemla.io" + PANEL_PATH}],
            ["relative", {"url": PANEL_PATH}],
            ["missing", {"label": "x"}],
            ["bad-width", {"url": game, "width": "700"}],
            ["bad-label", {"url": game, "label": 7}],
            ["bad-title", {"url": game, "title": ["t"]}],
            ["huge", {"url": other + "?huge", "label": "!" * 100000, "title": "T" * 100000}],
            ["long-url", {"url": "https://app.vemla.io/" + "%zz\u0000\u202e" * 50000, "label": "vemla-game"}],
            ["untitled", {"url": other + "?untitled", "label": "private-untitled", "title": ""}],
        ]
        self.panel_page(f"""
const out = {{}};
for (const [name, args] of {json.dumps(opens)}) {{
  out[name] = await E2E.timeout(E2E.call("vemla_open_window", args), 10000);
  if (name === "battle") await E2E.gate("battle-checked");
}}
await E2E.report("opened", out);
""")
        app = self.start()
        main = app.main_window()

        reports = {r: app.wait_report("further", where=lambda x, u=u: x["href"] == u, timeout=20)["data"]
                   for r, u in (("game", game), ("battle", battle))}
        windows = app.wait_windows(3)
        by_title = {w.title(): w for w in windows}

        # The default label "vemla-game" is granted nothing.
        acl = " not allowed by ACL"
        self.assertEqual([c["error"] for c in reports["game"]["calls"]],
                         ["Command " + c + acl for c in ("tts_available", "vemla_window_ctl", "vemla_open_window",
                                                         "vemla_open_app_window", "plugin:event|emit")])
        # "vemla-battle-1" is admitted: it may resize itself and open windows.
        self.assertEqual(reports["battle"]["calls"][:4], [{"ok": True, "value": True}, OK, OK,
                                                          {"ok": False, "error": "foreign host refused"}])
        for name in ("game", "battle"):
            with self.subTest(window=name):
                self.assertEqual(reports[name]["panel"], PANEL_URL)
                self.assertIsNone(reports[name]["lang"])

        # Sizes: 700 by 500 as asked; the battle window asked for 100 by 9000
        # (clamped to 480 by 4320), then resized itself to 640 by 480.
        game_window = by_title[DEFAULT_TITLE]
        wait_for(lambda: (game_window.geometry().width, game_window.geometry().height) == (700, 500), 10,
                 f"the game window at 700x500 (now {game_window.geometry()})")
        battle_window = by_title["battle"]
        wait_for(lambda: (battle_window.geometry().width, battle_window.geometry().height) == (640, 480), 10,
                 f"the battle window at 640x480 (now {battle_window.geometry()})")
        world.platform.open_gate("battle-checked")

        opened = app.wait_report("opened", timeout=30)["data"]
        self.assertEqual({k: opened[k] for k in ("game", "battle", "again", "port", "huge", "long-url", "untitled")}, {
            "game": OK, "battle": OK, "again": OK, "port": OK, "huge": OK, "long-url": OK, "untitled": OK})
        self.assertEqual(opened["http"], {"ok": False, "error": "vemla_open_window: foreign host refused"})
        self.assertEqual(opened["www"], {"ok": False, "error": "vemla_open_window: foreign host refused"})
        self.assertEqual(opened["relative"], {"ok": False, "error": "vemla_open_window: bad address"})
        self.assertEqual(opened["missing"], {"ok": False, "error": "command vemla_open_window missing required key url"})
        for key, name in (("bad-width", "width"), ("bad-label", "label"), ("bad-title", "title")):
            self.assertFalse(opened[key]["ok"])
            self.assertTrue(opened[key]["error"].startswith(f"invalid args `{name}` for command `vemla_open_window`: "),
                            opened[key])

        # "vemla/battle 1" is "vemlabattle1", a new window; "!!!..." is "vemla-game",
        # which exists and keeps its page; the 8443 window opened on its address;
        # the window asked for with an empty title has an empty title.
        app.wait_report("other", where=lambda r: r["href"] == other)
        app.wait_report("other", where=lambda r: r["href"].startswith("https://app.vemla.io:8443/"))
        app.wait_report("other", where=lambda r: r["href"] == other + "?untitled")
        windows = app.wait_windows(6)
        titles = sorted(w.title() for w in windows)
        self.assertEqual(titles, sorted(["Plorvex & Earn", DEFAULT_TITLE, "battle", "other", "on 8443", ""]))
        time.sleep(1)
        self.assertEqual(len(app.windows()), 6)
        self.assertEqual(app.reports("other"), [r for r in app.reports("other") if "huge" not in r["href"]])
        self.assertEqual(len(app.reports("further")), 2)
        self.assertTrue(main.viewable())

    def test_a_second_open_with_the_same_label_keeps_the_first_page(self):
        first = world.platform.case_page("first", 'await E2E.report("page", "first");')
        second = world.platform.case_page("second", 'await E2E.report("page", "second");')
        self.panel_page(f"""
const a = await E2E.call("vemla_open_window", {{ url: {json.dumps(first)}, label: "vemla-battle-2", title: "one",
                                                 width: 800, height: 600 }});
await E2E.gate("first-loaded");
const b = await E2E.call("vemla_open_window", {{ url: {json.dumps(second)}, label: "vemla-battle-2", title: "two",
                                                 width: 1000, height: 700 }});
await E2E.report("answers", [a, b]);
""")
        app = self.start()
        self.assertEqual(app.wait_report("page")["data"], "first")
        world.platform.open_gate("first-loaded")
        self.assertEqual(app.wait_report("answers")["data"], [OK, OK])
        time.sleep(1.5)
        self.assertEqual([r["data"] for r in app.reports("page")], ["first"])
        self.assertEqual(world.platform.requests_to(PANEL_PATH + "/e2e/second"), [])
        windows = app.wait_windows(2)
        further = [w for w in windows if w.title() == "one"]
        self.assertEqual(len(further), 1, [w.title() for w in windows])
        g = further[0].geometry()
        self.assertEqual((g.width, g.height), (800, 600))


    def test_concurrent_opens_with_one_label_open_one_window(self):
        page = world.platform.case_page("concurrent", 'await E2E.report("concurrent", location.search);')
        same = [{"url": page + "?same" + str(i), "label": "vemla-battle-c", "title": "same"} for i in range(6)]
        different = [{"url": page + "?other" + str(i), "label": "vemla-battle-d" + str(i), "title": "other"}
                     for i in range(3)]
        self.panel_page(f"""
const calls = {json.dumps(same + different)}.map((args) => E2E.timeout(E2E.call("vemla_open_window", args), 15000));
await E2E.report("answers", await Promise.all(calls));
""")
        app = self.start()
        answers = app.wait_report("answers", timeout=30)["data"]
        self.assertEqual(answers, [OK] * (len(same) + len(different)))
        windows = app.wait_windows(1 + 1 + len(different))
        # The pages report once loaded, which takes a while on a loaded machine;
        # a second load in the shared label's window would come after its first.
        wait_for(lambda: len(app.reports("concurrent")) >= 1 + len(different), 20, "the further windows' pages")
        time.sleep(1.5)
        titles = sorted(w.title() for w in app.windows())
        self.assertEqual(titles, sorted(["Plorvex & Earn", "same"] + ["other"] * len(different)))
        # The one window of the shared label loaded one page, that of whichever call came first.
        loaded = [r["data"] for r in app.reports("concurrent")]
        self.assertEqual(len([q for q in loaded if q.startswith("?same")]), 1, loaded)
        self.assertEqual(sorted(q for q in loaded if q.startswith("?other")), [f"?other{i}" for i in range(3)])


class CloseTest(FeatureCase):
    def test_close_ends_a_further_window_and_then_the_app(self):
        closer = world.platform.case_page("closer", """
await E2E.report("closer");
await E2E.gate("close-further");
await E2E.call("vemla_window_ctl", { op: "close" });
""")
        self.panel_page(f"""
await E2E.report("opened", await E2E.call("vemla_open_window", {{ url: {json.dumps(closer)}, label: "vemla-battle-3" }}));
await E2E.gate("close-main");
await E2E.call("vemla_window_ctl", {{ op: "close" }});
""")
        app = self.start()
        self.assertEqual(app.wait_report("opened")["data"], OK)
        app.wait_report("closer")
        app.wait_windows(2)
        world.platform.open_gate("close-further")
        wait_for(lambda: len(app.windows()) == 1, 10, "the further window to close")
        self.assertTrue(app.running())
        world.platform.open_gate("close-main")
        self.assertEqual(app.wait_exit(15), 0)


class OpenAppWindowTest(FeatureCase):
    def test_a_second_process_opens_on_the_given_address(self):
        target = world.platform.case_page("second-process", """
await E2E.report("second", Object.assign({ ready: await E2E.call("vemla_app_ready") }, E2E.globals()));
""")
        calls = [
            {"url": target + "?x=%41#frag"},
            {"url": "not an address"},
            {"url": "http://app.vemla.io" + PANEL_PATH},
            {"url": "https://evil.example" + PANEL_PATH},
            {},
            {"url": 1},
            # One argument may not exceed 128 KiB: the start fails, with the system's text.
            {"url": "https://app.vemla.io/" + "a" * 200000},
        ]
        self.panel_page(f"""
const out = [];
for (const args of {json.dumps(calls)}) out.push(await E2E.timeout(E2E.call("vemla_open_app_window", args), 8000));
await E2E.report("answers", out);
""")
        app = self.start()
        answers = app.wait_report("answers", timeout=20)["data"]
        self.assertEqual(answers[:4], [OK, {"ok": False, "error": "bad address"},
                                       {"ok": False, "error": "foreign host refused"},
                                       {"ok": False, "error": "foreign host refused"}])
        self.assertEqual(answers[4], {"ok": False, "error": "command vemla_open_app_window missing required key url"})
        self.assertTrue(answers[5]["error"].startswith("invalid args `url` for command `vemla_open_app_window`: "))
        self.assertEqual(answers[6], {"ok": False, "error": "Argument list too long"})

        second = app.wait_report("second", timeout=30)
        address = target + "?x=%41#frag"
        self.assertEqual(second["href"], address)
        # It is that process's main window: its own page, its start address.
        self.assertEqual(second["data"]["ready"], OK)
        self.assertEqual(second["data"]["panel"], address)
        self.assertEqual(second["data"]["lang"], "en")

        # A child process of the program with the address as its one argument.
        binary = os.path.realpath(world.binary)
        children = []
        for pid in descendants(app.pid):
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == binary:
                    children.append(Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[1:-1])
            except OSError:
                pass
        self.assertEqual(children, [[address.encode()]])
        # This process opened no window of its own for it.
        self.assertEqual(len(app.windows()), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
