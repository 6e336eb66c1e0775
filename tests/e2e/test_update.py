"""The self-update commands as the page uses them: an installer sent in base64
chunks, progress events through the page-side API, the launch and the exit that
follows it, and the answers to wrong calls.

Each case runs its own process of the app with a TMPDIR of its own, so the
download folder starts out absent (or planted, where a case says so).
"""

import base64
import json
import math
import os
import stat
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import PANEL_PATH, World, wait_for  # noqa: E402

world: World

NO_SIGNIN = {"VEMLA_SHARED_SIGNIN": "0"}
PROGRESS_EVENT = "vemla://update-progress"

# Runs the calls [(command, args)] in turn from the panel page and reports
# their outcomes as "calls".
CALLS_SCRIPT = """
const out = [];
for (const [cmd, args] of {calls}) out.push(await E2E.timeout(E2E.call(cmd, args), 5000));
await E2E.report("calls", out);
"""


def setUpModule():
    global world
    world = World().__enter__()


def tearDownModule():
    world.close()


def percent(received: int, total: int) -> int:
    """The page's percentage: the same double arithmetic, halves away from zero."""
    if total == 0:
        return -1
    value = received / total * 100
    whole = math.floor(value)
    return min(100, whole + 1 if value - whole >= 0.5 else whole)


def installer_script(record: Path) -> bytes:
    """A stand-in installer: records when it ran and its arguments, one per line."""
    body = (
        "#!/bin/sh\n"
        "# A stand-in for the real installer; the comment pads it to several chunks.\n"
        + "".join(f"# padding line {i:03d} ............................................\n" for i in range(40))
        + f'{{ date +%s.%N; echo "$0"; echo "$#"; for a in "$@"; do echo "$a"; done; }} > "{record}.tmp"\n'
        f'mv "{record}.tmp" "{record}"\n'
    )
    return body.encode()


def split_mixed(data: bytes) -> list[str]:
    """Chunks of mixed sizes, each encoded on its own; one is wrapped at 76
    characters and one is empty, as a page may send them."""
    sizes = [1, 2, 3, 4, 5, 0, 57, 300, 1024]
    chunks, at = [], 0
    for size in sizes:
        chunks.append(base64.b64encode(data[at:at + size]).decode())
        at += size
    rest = base64.b64encode(data[at:]).decode()
    chunks.append("\r\n".join(rest[i:i + 76] for i in range(0, len(rest), 76)))
    return chunks


class UpdateCase(unittest.TestCase):
    def setUp(self):
        world.platform.reset()
        self.tmpdir = world.root / f"tmp-{self.id().rsplit('.', 1)[-1]}"
        self.tmpdir.mkdir(mode=0o700)
        self.folder = self.tmpdir / "vemla-update"

    def tearDown(self):
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        if result is not None and any(t is self for t, _ in result.failures + result.errors):
            print(f"e2e: logs kept in {world.keep_logs(self.id().rsplit('.', 1)[-1])}", file=sys.stderr)

    def start(self):
        app = world.start_app(env=dict(NO_SIGNIN, TMPDIR=str(self.tmpdir)))
        self.addCleanup(app.stop)
        return app

    def run_calls(self, calls):
        world.platform.page(PANEL_PATH, CALLS_SCRIPT.format(calls=json.dumps(calls)))
        app = self.start()
        return app, app.wait_report("calls")["data"]


class SendAndInstallTest(UpdateCase):
    def test_chunks_progress_install_and_exit(self):
        record = self.tmpdir / "installer-ran"
        data = installer_script(record)
        chunks = split_mixed(data)
        name = "Vemla-Plorvex-2.0.1.AppImage"
        world.platform.page(PANEL_PATH, f"""
const events = [];
await __SHELL__.event.listen({json.dumps(PROGRESS_EVENT)}, (e) => events.push(e.payload));
const chunks = {json.dumps(chunks)};
const begin = await E2E.call("vemla_update_begin", {{ filename: {json.dumps("downloads/" + name)}, total: {len(data)} }});
const sent = [];
for (const data of chunks) sent.push(await E2E.call("vemla_update_chunk", {{ data }}));
for (let i = 0; i < 100 && events.length < chunks.length; ++i) await E2E.sleep(50);
await E2E.report("sent", {{ begin, sent, events }});
await E2E.gate("install");
await E2E.report("install", await E2E.call("vemla_update_install", {{}}));
""")
        app = self.start()
        sent = app.wait_report("sent")["data"]
        path = str(self.folder / name)
        self.assertEqual(sent["begin"], {"ok": True, "value": path})

        received, answers, events = 0, [], []
        for chunk in chunks:
            received += len(base64.b64decode(chunk))
            answers.append({"ok": True, "value": received})
            events.append({"received": received, "total": len(data), "percent": percent(received, len(data))})
        self.assertEqual(received, len(data))
        self.assertEqual(sent["sent"], answers)
        self.assertEqual(sent["events"], events)
        # The payload's keys reach the page in their documented order.
        self.assertEqual({tuple(e) for e in sent["events"]}, {("received", "total", "percent")})
        self.assertEqual(Path(path).read_bytes(), data)
        self.assertEqual(stat.S_IMODE(os.lstat(self.folder).st_mode), 0o700)
        self.assertFalse(record.exists())

        world.platform.open_gate("install")
        self.assertEqual(app.wait_report("install")["data"], {"ok": True, "value": path})
        lines = wait_for(lambda: record.exists() and record.read_text().splitlines(), 10, "the installer to run")
        ran_at = float(lines[0])
        self.assertEqual(lines[1:], [path, "0"])  # run as itself, with no arguments
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o755)

        status = app.wait_exit(timeout=10)
        ended = time.time()
        self.assertEqual(status, 0)
        # The exit comes 900 ms after the launch, plus the time to wind down.
        self.assertGreaterEqual(ended - ran_at, 0.85)
        self.assertLess(ended - ran_at, 4.0)


class WrongCallsTest(UpdateCase):
    def test_answers_and_the_app_stays(self):
        wrong_total = base64.b64encode(b"1234").decode()
        cases = [
            # command, arguments, answer
            ("vemla_update_chunk", {"data": "QUJD"}, {"ok": False, "error": "no download in progress"}),
            ("vemla_update_install", {}, {"ok": False, "error": "no download in progress"}),
            ("vemla_update_begin", {"filename": "....."}, {"ok": False, "error": "bad installer name"}),
            ("vemla_update_begin", {"filename": "a" * 129 + ".deb"}, {"ok": False, "error": "bad installer name"}),
            ("vemla_update_begin", {"filename": "update.zip"}, {"ok": False, "error": "unsupported installer kind"}),
            ("vemla_update_begin", {}, {"ok": False, "error": "command vemla_update_begin missing required key filename"}),
            ("vemla_update_chunk", {"data": "QUJD"}, {"ok": False, "error": "no download in progress"}),
            ("vemla_update_begin", {"filename": "C:\\dl\\Setup.DEB", "total": 5},
             {"ok": True, "value": str(self.folder / "Setup.DEB")}),
            ("vemla_update_chunk", {"data": "QU*JD"}, {"ok": False, "error": "bad base64"}),
            ("vemla_update_chunk", {"data": wrong_total + "=ignored"}, {"ok": True, "value": 4}),
            ("vemla_update_install", {}, {"ok": False, "error": "size mismatch"}),
            ("vemla_update_chunk", {}, {"ok": False, "error": "command vemla_update_chunk missing required key data"}),
        ]
        app, answers = self.run_calls([[cmd, args] for cmd, args, _ in cases])
        for (cmd, args, expected), answer in zip(cases, answers):
            with self.subTest(cmd=cmd, args=args):
                self.assertEqual(answer, expected)
        self.assertEqual((self.folder / "Setup.DEB").read_bytes(), b"1234")
        # Arguments of the wrong type get the shell's argument error.
        app.stop()
        second, typed = self.run_calls([["vemla_update_begin", {"filename": "a.deb", "total": -1}],
                                   ["vemla_update_chunk", {"data": 5}]])
        self.assertTrue(typed[0]["error"].startswith("invalid args `total` for command `vemla_update_begin`: "), typed)
        self.assertTrue(typed[1]["error"].startswith("invalid args `data` for command `vemla_update_chunk`: "), typed)
        time.sleep(1.2)  # no install was launched, so nothing ends the app
        self.assertTrue(second.running())


class PlantedFolderTest(UpdateCase):
    def test_a_symlink_in_place_of_the_download_folder_is_refused(self):
        target = self.tmpdir / "somebody-elses"
        target.mkdir()
        (target / "keep.txt").write_text("mine")
        self.folder.symlink_to(target, target_is_directory=True)
        app, answers = self.run_calls([["vemla_update_begin", {"filename": "Vemla.AppImage", "total": 3}],
                                       ["vemla_update_chunk", {"data": "QUJD"}]])
        self.assertEqual(answers, [
            {"ok": False, "error": f"vemla_update_begin: download folder is not safe: {self.folder}"},
            {"ok": False, "error": "no download in progress"},
        ])
        self.assertTrue(self.folder.is_symlink())
        self.assertEqual(sorted(p.name for p in target.iterdir()), ["keep.txt"])
        self.assertEqual((target / "keep.txt").read_text(), "mine")


if __name__ == "__main__":
    unittest.main(verbosity=2)
