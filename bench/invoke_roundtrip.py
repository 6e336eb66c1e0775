"""The invoke round trip of vemla_app_ready in the application's bridge against
a bare WebKitGTK program doing the same over a custom scheme, then over the
message channel against a bare script message handler with reply.

Both sides run in the end-to-end world and load their page from the fake
platform's app host; both time the calls natively, as the gap between the
entries of consecutive calls (bench_invoke_roundtrip, vemla-bare-ipc). The
channel pages carry a content-security policy whose connect-src refuses the
ipc scheme, so the page-side API falls back to the channel after its first
fetch fails, as it does on any such page.

Then the same four runs go under callgrind, which counts the instructions that
the program's own process (the UI process; WebKit's web and network processes
are not followed) executes over the N timed round trips, and nothing before:
both programs switch the counting on at the first timed entry and off at the
last. Unlike the times, the count hardly moves with the machine's load. It is
split into our code (the program's own object, with what it calls directly in
the C and C++ runtimes and in the libraries only it uses: allocation, copies,
string work, JSON, IDNA) and the rest (WebKit, GLib, libsoup and what they call).

    tests/e2e/run-in-ns python3 bench/invoke_roundtrip.py

with VEMLA_ROUNDTRIP_BENCH and VEMLA_BARE_IPC naming the two programs.
"""

import contextlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from collections import defaultdict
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

# Under callgrind: fewer calls (each costs some hundred times more), a longer time-out.
COUNTED_CALLS = 400
COUNTED_WARMUP = 100
COUNTED_TIMEOUT_MS = 600000
# Libraries whose work is charged to the function that calls them: the C and
# C++ runtimes, and the libraries our code uses for itself (JSON, IDNA, Brotli);
# only calls made from our own functions are charged, so WebKit's own use of
# ICU stays on its side.
RUNTIME_LIBRARIES = ("libc.so", "libstdc++.so", "libgcc_s.so", "libm.so", "ld-linux", "libsimdjson.so",
                     "libidn2.so", "libicuuc.so", "libicui18n.so", "libbrotlidec.so")

LINE = re.compile(r"roundtrip calls=(\d+) p50_us=([\d.]+) p90_us=([\d.]+) mean_us=([\d.]+) min_us=([\d.]+)")


def page_script(setup: str, total: int) -> str:
    return PAGE.format(total=total, setup=setup)


def run_once(world: World, name: str, cmd: list[str], env: dict[str, str], channel: bool,
             timeout: float = 180) -> dict[str, float]:
    mark = world.platform.report_mark()
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        stop_process(proc, group=True)
        raise HarnessError(f"{name}: no end within {timeout:.0f} s")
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


def split_instructions(path: Path, own_object: str) -> tuple[int, int]:
    """(ours, rest) from a callgrind profile written with uncompressed names.

    Ours is the self cost of every function of own_object plus the inclusive
    cost of its direct calls into the runtime libraries; the rest is everything
    else in the profile."""
    def kind(obj: str) -> str:
        name = os.path.basename(obj)
        if name == own_object:
            return "own"
        return "runtime" if name.startswith(RUNTIME_LIBRARIES) else "other"

    total = ours = 0
    ob = ""
    cob = None
    in_call = False
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("ob="):
                ob = line[3:].strip()
            elif line.startswith("cob="):
                cob = line[4:].strip()
            elif line.startswith("calls="):
                in_call = True
            elif line[:1].isdigit() or line[:1] in "+-*":
                cost = int(line.split()[-1])
                if in_call:
                    if kind(ob) == "own" and kind(cob or ob) == "runtime":
                        ours += cost
                    in_call = False
                    cob = None
                else:
                    total += cost
                    if kind(ob) == "own":
                        ours += cost
            elif line.startswith("fn="):
                cob = None
    return ours, total - ours


def count_instructions(world: World, name: str, program: str, extra: list[str], env: dict[str, str],
                       channel: bool, out_dir: Path) -> tuple[float, float]:
    """Instructions per timed call in the program's process: (ours, rest)."""
    prefix = out_dir / name.replace(" ", "-")
    valgrind = ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--dump-line=no", "--dump-instr=no",
                "--compress-strings=no", "--compress-pos=no", f"--callgrind-out-file={prefix}.%p"]
    args = ["--calls", str(COUNTED_CALLS), "--warmup", str(COUNTED_WARMUP), "--timeout", str(COUNTED_TIMEOUT_MS)]
    run_once(world, name, [*valgrind, program, *args, *extra], env, channel, timeout=COUNTED_TIMEOUT_MS / 1000 + 60)
    dumps = list(out_dir.glob(prefix.name + ".*.1"))
    if len(dumps) != 1:
        raise HarnessError(f"{name}: callgrind wrote {len(dumps)} profiles of the timed calls")
    ours, other = split_instructions(dumps[0], os.path.basename(program))
    return ours / COUNTED_CALLS, other / COUNTED_CALLS


LABELS = {"scheme": ("invoke round trip of vemla_app_ready, ipc scheme", "bare custom-scheme fetch"),
          "channel": ("invoke round trip of vemla_app_ready, message channel", "bare script message with reply")}
# The loaded variant: half the cores kept busy while both sides run.
LOAD_THREADS = max(1, (os.cpu_count() or 2) // 2)


@contextlib.contextmanager
def machine_loaded(threads: int):
    """Keeps `threads` processes spinning on the CPU for the block's duration."""
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"], stdin=subprocess.DEVNULL,
                                 start_new_session=True) for _ in range(threads)]
    try:
        yield
    finally:
        for proc in spinners:
            stop_process(proc, group=True, grace=0.5)


Figures = dict[tuple[str, str], list[dict[str, float]]]


def median(figures: Figures, kind: str, transport: str, key: str) -> float:
    return statistics.median(r[key] for r in figures[(kind, transport)])


def measure_times(world: World, pages: dict, app: str, floor: str, env: dict[str, str]) -> Figures:
    args = ["--calls", str(CALLS), "--warmup", str(WARMUP)]
    figures: Figures = {}
    for _ in range(ROUNDS):
        for transport in ("scheme", "channel"):
            channel = transport == "channel"
            extra = ["--channel"] if channel else []
            runs = (("app", [app, *args, pages[("app", transport, False)]]),
                    ("floor", [floor, *args, *extra, pages[("floor", transport, False)]]))
            for kind, cmd in runs:
                figures.setdefault((kind, transport), []).append(
                    run_once(world, f"{kind} over the {transport}", cmd, env, channel))
    return figures


def measure_counts(world: World, pages: dict, app: str, floor: str,
                   env: dict[str, str]) -> dict[tuple[str, str], tuple[float, float]]:
    out_dir = Path(tempfile.mkdtemp(prefix="callgrind-", dir=os.environ.get("VEMLA_E2E_TMP")))
    try:
        counts = {}
        for transport in ("scheme", "channel"):
            channel = transport == "channel"
            for kind, program, extra in (("app", app, []), ("floor", floor, ["--channel"] if channel else [])):
                counts[(kind, transport)] = count_instructions(
                    world, f"{kind} over the {transport}", program, [*extra, pages[(kind, transport, True)]], env,
                    channel, out_dir)
        return counts
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)


def serve_pages(world: World) -> dict[tuple[str, str, bool], str]:
    """Both sides' pages for both transports, timed and counted; their addresses."""
    pages = {}
    for kind, setup in (("app", APP_SETUP), ("floor", None)):
        for transport in ("scheme", "channel"):
            for counted, total in ((False, WARMUP + CALLS + 1), (True, COUNTED_WARMUP + COUNTED_CALLS + 1)):
                path = f"{PANEL_PATH}/bench/roundtrip-{kind}-{transport}{'-counted' if counted else ''}"
                if setup is None:
                    setup_text = FLOOR_SCHEME_SETUP if transport == "scheme" else FLOOR_CHANNEL_SETUP
                else:
                    setup_text = setup
                headers = {"Cache-Control": "no-store"}
                if transport == "channel":
                    headers["Content-Security-Policy"] = CSP
                world.platform.answer("GET", path, Answer.html(page_script(setup_text, total), headers=headers))
                pages[(kind, transport, counted)] = "https://app.vemla.io" + path
    return pages


def main() -> int:
    app = os.environ.get("VEMLA_ROUNDTRIP_BENCH", "")
    floor = os.environ.get("VEMLA_BARE_IPC", "")
    with World() as world:
        pages = serve_pages(world)
        env = world.app_env(extra={"VEMLA_SHARED_SIGNIN": "0"})
        quiet = measure_times(world, pages, app, floor, env)
        with machine_loaded(LOAD_THREADS):
            loaded = measure_times(world, pages, app, floor, env)
        counts = measure_counts(world, pages, app, floor, env)

    for transport, (label, floor_label) in LABELS.items():
        for figures, load in ((quiet, ""), (loaded, f", machine loaded with {LOAD_THREADS} busy threads")):
            p50, p90 = median(figures, "app", transport, "p50"), median(figures, "app", transport, "p90")
            f50, f90 = median(figures, "floor", transport, "p50"), median(figures, "floor", transport, "p90")
            target = "" if load else f" (target <= {TARGET:.2f})"
            print(f"{label} ({CALLS} sequential calls, median of {ROUNDS} runs{load}): p50 {p50:.0f} us, "
                  f"p90 {p90:.0f} us; floor ({floor_label}): p50 {f50:.0f} us, p90 {f90:.0f} us; "
                  f"ratio p50 {p50 / f50:.2f}{target}, p90 {p90 / f90:.2f}{target}")
    for transport, (label, floor_label) in LABELS.items():
        ours, rest = counts[("app", transport)]
        f_ours, f_rest = counts[("floor", transport)]
        print(f"instructions per call in the UI process, {label.split(', ', 1)[1]} (callgrind, {COUNTED_CALLS} calls): "
              f"our code {ours:,.0f}, WebKit/GLib/libsoup {rest:,.0f}, total {ours + rest:,.0f}; "
              f"floor ({floor_label}): its own code {f_ours:,.0f}, WebKit/GLib/libsoup {f_rest:,.0f}, "
              f"total {f_ours + f_rest:,.0f}; ratio of totals {(ours + rest) / (f_ours + f_rest):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
