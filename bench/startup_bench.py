"""Start-up and memory of the application against a bare WebKit window on the
same page, in the end-to-end world.

Start-up is exec to the page's first script: the runner notes its clock just
before it starts the program, and the page's first inline script posts a report
to the fake platform, in this process, which notes the report's arrival on the
same clock. Memory is the PSS of the program and all its descendants (WebKit's
web and network processes) once the page has loaded and settled. The real binary
(unchanged, VEMLA_SHARED_SIGNIN=0) and the bare window (vemla-bare-webkit --stay)
take turns, RUNS times each; the medians are printed.

    tests/e2e/run-in-ns python3 bench/startup_bench.py

with VEMLA_BINARY and VEMLA_BARE_WEBKIT naming the two programs.
"""

import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from harness import PANEL_PATH, PANEL_URL, HarnessError, World, descendants, stop_process  # noqa: E402

RUNS = 7
SETTLE_S = 1.5
START_TARGET = 1.05
PSS_MARGIN_MIB = 10.0

# The first thing the page's own script does.
PAGE_SCRIPT = 'await E2E.report("first-script", null);'


def pss_kib(pid: int) -> int:
    """Pss of one process from smaps_rollup, in KiB (0 when it has gone)."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def family_pss_mib(pid: int) -> tuple[float, int]:
    family = [pid, *descendants(pid)]
    return sum(pss_kib(p) for p in family) / 1024.0, len(family)


def report_arrival(world: World, after: float) -> float | None:
    """Arrival time of the first first-script report made after `after`."""
    for request in world.platform.requests_to("/__report", "POST"):
        if request.time >= after and b'"first-script"' in request.body:
            return request.time
    return None


def run_once(world: World, name: str, cmd: list[str], env: dict[str, str]) -> tuple[float, float, int]:
    mark = world.platform.report_mark()
    # The platform stamps requests with time.time(); exec follows at once.
    started = time.time()
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        try:
            world.platform.wait_report("first-script", timeout=30, after=mark)
        except HarnessError:
            raise HarnessError(f"{name}: no first-script report (status {proc.poll()})")
        arrived = report_arrival(world, started)
        if arrived is None:
            raise HarnessError(f"{name}: the report is not in the request log")
        time.sleep(SETTLE_S)
        if proc.poll() is not None:
            raise HarnessError(f"{name}: ended with {proc.returncode} before its memory was read")
        pss, processes = family_pss_mib(proc.pid)
        return (arrived - started) * 1000.0, pss, processes
    finally:
        stop_process(proc, group=True)


def main() -> int:
    binary = os.environ.get("VEMLA_BINARY", "")
    bare = os.environ.get("VEMLA_BARE_WEBKIT", "")
    with World() as world:
        world.platform.page(PANEL_PATH, PAGE_SCRIPT)
        app_env = world.app_env(extra={"VEMLA_SHARED_SIGNIN": "0"})
        bare_env = world.session_env()
        results: dict[str, list[tuple[float, float, int]]] = {"app": [], "bare": []}
        # One unmeasured run each first: the page cache and the font cache are
        # then warm for both.
        run_once(world, "app (warm-up)", [binary], app_env)
        run_once(world, "bare window (warm-up)", [bare, "--stay", PANEL_URL], bare_env)
        for _ in range(RUNS):
            results["app"].append(run_once(world, "app", [binary], app_env))
            results["bare"].append(run_once(world, "bare window", [bare, "--stay", PANEL_URL], bare_env))

    def medians(kind: str) -> tuple[float, float, int]:
        rows = results[kind]
        return (statistics.median(r[0] for r in rows), statistics.median(r[1] for r in rows),
                max(r[2] for r in rows))

    start, pss, procs = medians("app")
    floor_start, floor_pss, floor_procs = medians("bare")
    print(f"start-up, exec to the page's first script (median of {RUNS}): {start:.0f} ms; "
          f"floor (bare WebKit window, same page): {floor_start:.0f} ms; "
          f"ratio {start / floor_start:.3f} (target <= {START_TARGET:.2f})")
    print(f"PSS after load, {procs} processes (median of {RUNS}): {pss:.1f} MiB; "
          f"floor (bare WebKit window, {floor_procs} processes): {floor_pss:.1f} MiB; "
          f"difference {pss - floor_pss:+.1f} MiB (target <= +{PSS_MARGIN_MIB:.0f} MiB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
