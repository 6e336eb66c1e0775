"""The self-update chunk path through the bridge: the page sends 1 MiB chunks
(as base64) with vemla_update_chunk in the real binary, against a bare WebKit
window whose page POSTs the same bodies to a custom scheme that only reads them
(vemla-update-bridge-floor). Both run at once in the end-to-end world, on the
same fake platform page host, taking turns round by round.

    tests/e2e/run-in-ns python3 bench/update_bridge_bench.py

with VEMLA_BINARY and VEMLA_UPDATE_BRIDGE_FLOOR naming the two programs.

Then the application's resident size: idle on its page, and after three calls
with 60 MiB bodies, each kind of argument once: a "data" string that the
command reads in place (vemla_update_chunk), and a payload that the shell
converts into a JSON value (plugin:event|emit).
"""

import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from harness import PANEL_PATH, World, stop_process  # noqa: E402

CHUNK_BYTES = 1 << 20
CHUNKS = 32
ROUNDS = 5
TARGET = 0.7
MEMORY_TARGET_MB = 20
SETTLE_SECONDS = 5

# One body per chunk, as the page-side API writes it: {"data": "<base64>"}.
# Both programs run side by side and take turns, one round each, so that a
# change in the machine's load between them moves both figures alike. Times
# are taken over whole rounds: performance.now() ticks in 1 ms steps.
PAGE = """
const bytes = new Uint8Array({chunk});
for (let i = 0; i < bytes.length; i += 65536) crypto.getRandomValues(bytes.subarray(i, i + 65536));
let bin = "";
for (let i = 0; i < bytes.length; i += 8192) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
const data = btoa(bin);
const body = JSON.stringify({{ data }});
{setup}
const send = {send};
for (let i = 0; i < 4; ++i) await send();
await E2E.report("{who}-ready", null);
for (let r = 0; r < {rounds}; ++r) {{
  await E2E.gate("{who}-round-" + r);
  const t0 = performance.now();
  for (let i = 0; i < {chunks}; ++i) await send();
  await E2E.report("{who}-round-" + r, performance.now() - t0);
}}
"""

APP_SETUP = 'await __SHELL__.invoke("vemla_update_begin", { filename: "bench.AppImage" });'
APP_SEND = '() => __SHELL__.invoke("vemla_update_chunk", { data })'
FLOOR_SEND = ('() => fetch("ipc://localhost/vemla_update_chunk", { method: "POST", body, '
              'headers: { "Content-Type": "application/json" } }).then((r) => r.text())')


# 60 MiB bodies: {"data":"..."} and {"event":"bench","payload":"..."}.
MEMORY_PAGE = """
await E2E.report("idle", null);
await E2E.gate("large-bodies");
const mib = 1024 * 1024;
const data = "A".repeat(60 * mib - 11);
const payload = "A".repeat(60 * mib - 30);
const answers = [];
for (let i = 0; i < 3; ++i) answers.push(await E2E.call("vemla_update_chunk", { data }));
await E2E.report("chunks", answers);
await E2E.gate("converted-bodies");
answers.length = 0;
for (let i = 0; i < 3; ++i) answers.push(await E2E.call("plugin:event|emit", { event: "bench", payload }));
await E2E.report("converted", answers);
"""

# The bare window's page posts the same 60 MiB bodies three times.
FLOOR_MEMORY_PAGE = """
await E2E.report("idle", null);
await E2E.gate("floor-bodies");
const body = JSON.stringify({ data: "A".repeat(60 * 1024 * 1024 - 11) });
for (let i = 0; i < 3; ++i)
  await fetch("ipc://localhost/vemla_update_chunk",
              { method: "POST", body, headers: { "Content-Type": "application/json" } }).then((r) => r.text());
await E2E.report("posted", null);
"""


def resident_mb(pid: int) -> float:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError(f"no VmRSS for pid {pid}")


def resident_after_release_mb(pid: int) -> float:
    """The resident size once WebKit has freed its own copies of the bodies,
    which it does on a timer about a second after the calls are answered."""
    time.sleep(SETTLE_SECONDS)
    return resident_mb(pid)


def page(who: str, setup: str, send: str) -> str:
    return PAGE.format(who=who, chunk=CHUNK_BYTES, setup=setup, send=send, rounds=ROUNDS, chunks=CHUNKS)


def rate(rounds_ms: list[float]) -> float:
    """Decoded MB/s of the median round."""
    return CHUNKS * CHUNK_BYTES / 1e6 / (statistics.median(rounds_ms) / 1000)


def main() -> int:
    floor_binary = os.environ.get("VEMLA_UPDATE_BRIDGE_FLOOR", "")
    with World() as world:
        mark = world.platform.report_mark()
        world.platform.page(PANEL_PATH, page("app", APP_SETUP, APP_SEND))
        world.platform.page("/bench/update-floor", page("floor", "", FLOOR_SEND))
        with world.start_app(env={"VEMLA_SHARED_SIGNIN": "0"}):
            proc = subprocess.Popen([floor_binary, "https://app.vemla.io/bench/update-floor"],
                                    env=world.session_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
            try:
                rounds: dict[str, list[float]] = {"app": [], "floor": []}
                for who in rounds:
                    world.platform.wait_report(f"{who}-ready", timeout=120, after=mark)
                for r in range(ROUNDS):
                    for who, times in rounds.items():
                        world.platform.open_gate(f"{who}-round-{r}")
                        times.append(world.platform.wait_report(f"{who}-round-{r}", timeout=120, after=mark)["data"])
            finally:
                stop_process(proc, group=True)
        value, floor = rate(rounds["app"]), rate(rounds["floor"])

        world.platform.page(PANEL_PATH, MEMORY_PAGE)
        with world.start_app(env={"VEMLA_SHARED_SIGNIN": "0"}) as app:
            app.wait_report("idle", timeout=60)
            idle = resident_after_release_mb(app.pid)
            world.platform.open_gate("large-bodies")
            chunks = app.wait_report("chunks", timeout=120)["data"]
            after_chunks = resident_after_release_mb(app.pid)
            world.platform.open_gate("converted-bodies")
            converted = app.wait_report("converted", timeout=120)["data"]
            after_converted = resident_after_release_mb(app.pid)

        mark = world.platform.report_mark()
        world.platform.page("/bench/memory-floor", FLOOR_MEMORY_PAGE)
        proc = subprocess.Popen([floor_binary, "https://app.vemla.io/bench/memory-floor"], env=world.session_env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        try:
            world.platform.wait_report("idle", timeout=60, after=mark)
            floor_idle = resident_after_release_mb(proc.pid)
            world.platform.open_gate("floor-bodies")
            world.platform.wait_report("posted", timeout=120, after=mark)
            floor_after = resident_after_release_mb(proc.pid)
        finally:
            stop_process(proc, group=True)
        for answer in chunks + converted:
            # The chunks come before any begin: decoded, then refused.
            if answer not in ({"ok": False, "error": "no download in progress"}, {"ok": True, "value": None}):
                print(f"bench: unexpected answer to a 60 MiB call: {answer}", file=sys.stderr)
                return 1

    print(f"update chunk path through the bridge ({CHUNK_BYTES >> 20} MiB chunks, median of {ROUNDS} rounds of "
          f"{CHUNKS}): {value:.0f} MB/s decoded; floor, bare custom-scheme POST of the same bodies: {floor:.0f} MB/s; "
          f"ratio {value / floor:.2f} (target >= {TARGET})")
    print(f"resident size {SETTLE_SECONDS} s after three 60 MiB call bodies: {after_chunks - idle:+.1f} MB against "
          f"idle ({idle:.0f} MB) with the string read in place, {after_converted - idle:+.1f} MB after three more "
          f"converted into JSON values (target within {MEMORY_TARGET_MB} MB of idle); floor, bare window after the "
          f"same bodies: {floor_after - floor_idle:+.1f} MB against its idle ({floor_idle:.0f} MB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
