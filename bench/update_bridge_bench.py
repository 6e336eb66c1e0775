"""The self-update chunk path through the bridge: the page sends 1 MiB chunks
(as base64) with vemla_update_chunk in the real binary, against a bare WebKit
window whose page POSTs the same bodies to a custom scheme that only reads them
(vemla-update-bridge-floor). Both run in the end-to-end world, on the same
fake platform page host, one after the other.

    tests/e2e/run-in-ns python3 bench/update_bridge_bench.py

with VEMLA_BINARY and VEMLA_UPDATE_BRIDGE_FLOOR naming the two programs.
"""

import os
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from harness import PANEL_PATH, World, stop_process  # noqa: E402

CHUNK_BYTES = 1 << 20
CHUNKS = 32
ROUNDS = 5
TARGET = 0.8

# One body per chunk, as the page-side API writes it: {"data": "<base64>"}.
# Times are taken over whole rounds: performance.now() ticks in 1 ms steps.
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
const rounds = [];
for (let r = 0; r < {rounds}; ++r) {{
  const t0 = performance.now();
  for (let i = 0; i < {chunks}; ++i) await send();
  rounds.push(performance.now() - t0);
}}
await E2E.report("bench", rounds);
"""

APP_SETUP = 'await __SHELL__.invoke("vemla_update_begin", { filename: "bench.AppImage" });'
APP_SEND = '() => __SHELL__.invoke("vemla_update_chunk", { data })'
FLOOR_SEND = ('() => fetch("ipc://localhost/vemla_update_chunk", { method: "POST", body, '
              'headers: { "Content-Type": "application/json" } }).then((r) => r.text())')


def page(setup: str, send: str) -> str:
    return PAGE.format(chunk=CHUNK_BYTES, setup=setup, send=send, rounds=ROUNDS, chunks=CHUNKS)


def rate(rounds_ms: list[float]) -> float:
    """Decoded MB/s of the median round."""
    return CHUNKS * CHUNK_BYTES / 1e6 / (statistics.median(rounds_ms) / 1000)


def main() -> int:
    floor_binary = os.environ.get("VEMLA_UPDATE_BRIDGE_FLOOR", "")
    with World() as world:
        world.platform.page(PANEL_PATH, page(APP_SETUP, APP_SEND))
        with world.start_app(env={"VEMLA_SHARED_SIGNIN": "0"}) as app:
            value = rate(app.wait_report("bench", timeout=120)["data"])

        mark = world.platform.report_mark()
        world.platform.page("/bench/update-floor", page("", FLOOR_SEND))
        proc = subprocess.Popen([floor_binary, "https://app.vemla.io/bench/update-floor"], env=world.session_env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        try:
            floor = rate(world.platform.wait_report("bench", timeout=120, after=mark)["data"])
        finally:
            stop_process(proc, group=True)

    print(f"update chunk path through the bridge ({CHUNK_BYTES >> 20} MiB chunks, median of {ROUNDS} rounds of "
          f"{CHUNKS}): {value:.0f} MB/s decoded; floor, bare custom-scheme POST of the same bodies: {floor:.0f} MB/s; "
          f"ratio {value / floor:.2f} (target >= {TARGET})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
