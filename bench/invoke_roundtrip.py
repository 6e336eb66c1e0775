"""The invoke round trip of vemla_app_ready in the application's bridge against
a bare WebKitGTK program doing the same over a custom scheme, then over the
message channel against a bare script message handler with reply.

Both sides run in the end-to-end world and load their page from the fake
platform's app host; both time the calls natively, as the gap between the
entries of consecutive calls (bench_invoke_roundtrip, vemla-bare-ipc). The
channel pages carry a content-security policy whose connect-src refuses the
ipc scheme, so the page-side API falls back to the channel after its first
fetch fails, as it does on any such page.

    tests/e2e/run-in-ns python3 bench/invoke_roundtrip.py

with VEMLA_ROUNDTRIP_BENCH and VEMLA_BARE_IPC naming the two programs.
"""

import json
import os
import re
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from harness import PANEL_PATH, Answer, HarnessError, World, stop_process  # noqa: E402

CALLS = 10000
WARMUP = 500
ROUNDS = 3
TARGET = 1.10
CSP = "connect-src 'self'"

# The page makes WARMUP + CALLS + 1 sequential calls and then says how they went;
# the native side has timed them. A probe first tells whether the page may fetch
# the ipc scheme at all (the channel pages must not).
PAGE = """
const total = {total};
let probeBlocked = false;
try {{ await fetch("ipc://localhost/__probe", {{ method: "POST", body: "" }}); }} catch (e) {{ probeBlocked = true; }}
{setup}
let errors = 0, firstError = null;
for (let i = 0; i < total; ++i) {{
  try {{ await call(); }} catch (e) {{ errors++; if (firstError === null) firstError = E2E.text(e); }}
}}
await E2E.report("roundtrip", {{ errors, firstError, probeBlocked }});
"""

APP_SETUP = 'const call = () => __SHELL__.invoke("vemla_app_ready");'

# What the page-side API sends, without the page-side API.
FLOOR_SCHEME_SETUP = """
const headers = { "Content-Type": "application/json", "Shell-Invoke-Key": "k".repeat(20),
                  "Shell-Callback": "1", "Shell-Error": "2" };
const call = () => fetch("ipc://localhost/vemla_app_ready", { method: "POST", body: "{}", headers })
  .then((r) => r.text()).then(JSON.parse);
"""
FLOOR_CHANNEL_SETUP = """
const channel = window.webkit.messageHandlers.floorIpc;
const message = JSON.stringify({ cmd: "vemla_app_ready", callback: 1, error: 2, payload: {},
  options: { headers: { "Content-Type": "application/json" }, customProtocolIpcBlocked: true },
  invokeKey: "k".repeat(20) });
const call = () => channel.postMessage(message).then(JSON.parse);
"""

LINE = re.compile(r"roundtrip calls=(\d+) p50_us=([\d.]+) p90_us=([\d.]+) mean_us=([\d.]+) min_us=([\d.]+)")


def page_script(setup: str) -> str:
    return PAGE.format(total=WARMUP + CALLS + 1, setup=setup)


def run_once(world: World, name: str, cmd: list[str], env: dict[str, str], channel: bool) -> dict[str, float]:
    mark = world.platform.report_mark()
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=180)
    except subprocess.TimeoutExpired:
        stop_process(proc, group=True)
        raise HarnessError(f"{name}: no end within 180 s")
    finally:
        stop_process(proc, group=True)
    m = LINE.search(out.decode(errors="replace"))
    if proc.returncode != 0 or not m:
        raise HarnessError(f"{name}: status {proc.returncode}; stderr: {err.decode(errors='replace')[-1500:]}")
    report = world.platform.wait_report("roundtrip", timeout=10, after=mark)["data"]
    if report["errors"]:
        raise HarnessError(f"{name}: {report['errors']} calls failed, the first with {report['firstError']!r}")
    if report["probeBlocked"] != channel:
        raise HarnessError(f"{name}: the ipc scheme was {'open' if channel else 'blocked'} to the page")
    return {"p50": float(m.group(2)), "p90": float(m.group(3))}


def main() -> int:
    app = os.environ.get("VEMLA_ROUNDTRIP_BENCH", "")
    floor = os.environ.get("VEMLA_BARE_IPC", "")
    args = ["--calls", str(CALLS), "--warmup", str(WARMUP)]
    with World() as world:
        pages = {}
        for kind, setup in (("app", APP_SETUP), ("floor", None)):
            for transport in ("scheme", "channel"):
                path = f"{PANEL_PATH}/bench/roundtrip-{kind}-{transport}"
                if setup is None:
                    script = page_script(FLOOR_SCHEME_SETUP if transport == "scheme" else FLOOR_CHANNEL_SETUP)
                else:
                    script = page_script(setup)
                headers = {"Cache-Control": "no-store"}
                if transport == "channel":
                    headers["Content-Security-Policy"] = CSP
                world.platform.answer("GET", path, Answer.html(script, headers=headers))
                pages[(kind, transport)] = "https://app.vemla.io" + path

        app_env = world.app_env(extra={"VEMLA_SHARED_SIGNIN": "0"})
        floor_env = app_env
        figures: dict[tuple[str, str], list[dict[str, float]]] = {}
        for _ in range(ROUNDS):
            for transport in ("scheme", "channel"):
                channel = transport == "channel"
                runs = (
                    ("app", [app, *args, pages[("app", transport)]], app_env),
                    ("floor", [floor, *args, *(["--channel"] if channel else []), pages[("floor", transport)]],
                     floor_env),
                )
                for kind, cmd, env in runs:
                    figures.setdefault((kind, transport), []).append(
                        run_once(world, f"{kind} over the {transport}", cmd, env, channel))

    def median(kind: str, transport: str, key: str) -> float:
        return statistics.median(r[key] for r in figures[(kind, transport)])

    labels = {"scheme": ("invoke round trip of vemla_app_ready, ipc scheme", "bare custom-scheme fetch"),
              "channel": ("invoke round trip of vemla_app_ready, message channel", "bare script message with reply")}
    for transport, (label, floor_label) in labels.items():
        p50, p90 = median("app", transport, "p50"), median("app", transport, "p90")
        f50, f90 = median("floor", transport, "p50"), median("floor", transport, "p90")
        print(f"{label} ({CALLS} sequential calls, median of {ROUNDS} runs): p50 {p50:.0f} us, p90 {p90:.0f} us; "
              f"floor ({floor_label}): p50 {f50:.0f} us, p90 {f90:.0f} us; "
              f"ratio p50 {p50 / f50:.2f} (target <= {TARGET:.2f}), p90 {p90 / f90:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
