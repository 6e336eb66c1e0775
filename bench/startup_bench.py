"""Start-up and memory of the application against a bare WebKit window on the
same page, in the end-to-end world.

Start-up is exec to the page's first script: the runner notes its clock just
before it starts the program, and the page's first inline script posts a report
to the fake platform, in this process, which notes the report's arrival on the
same clock. Memory is the PSS of the program and all its descendants (WebKit's
web and network processes) once the page has loaded and settled. The real binary
(unchanged, VEMLA_SHARED_SIGNIN=0) and the bare window (vemla-bare-webkit --stay)
take turns, RUNS times each; the medians are printed (for memory, the median
of the differences within a round, both programs being read at one moment).

The application maximizes its main window, and the memory of a web view grows
with its size (the X shared-memory surface and WebKit's backing store), so the
window manager is told to maximize the bare window too: both then draw the same
number of pixels, which the runner checks.

Then the breakdown: bench_startup_phases runs the application's own start-up
step by step on the same page and times each step up to the document start
(after the application's document-start scripts); the bare window
(--first-script) splits its own time to the document start the same way. The
runner adds exec to main() (the monotonic clock before exec against the
program's own reading) and the document start to the page's report. The
medians of PHASE_RUNS runs each are printed side by side.

    tests/e2e/run-in-ns python3 bench/startup_bench.py

with VEMLA_BINARY, VEMLA_BARE_WEBKIT and VEMLA_STARTUP_PHASES naming the programs.
"""

import os
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from harness import PANEL_PATH, PANEL_URL, HarnessError, World, descendants, run, stop_process  # noqa: E402

RUNS = 7
PHASE_RUNS = 7
PHASES_LINE = re.compile(r"^phases (.*)$", re.M)
SETTLE_S = 1.5
START_TARGET = 1.05
PSS_MARGIN_MIB = 10.0

# The first thing the page's own script does.
PAGE_SCRIPT = 'await E2E.report("first-script", null);'


OPENBOX_RC = Path("/etc/xdg/openbox/rc.xml")
BARE_RULE = '<application name="vemla-bare-webkit"><maximized>yes</maximized></application>'


def maximize_bare_window(world: World) -> None:
    """Adds a rule to the world's openbox that maximizes the bare window when it maps."""
    rc = OPENBOX_RC.read_text()
    if "<applications>" not in rc:
        raise HarnessError(f"{OPENBOX_RC} has no applications section")
    target = world.home / ".config" / "openbox" / "rc.xml"
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(rc.replace("<applications>", "<applications>" + BARE_RULE, 1))
    run(["openbox", "--reconfigure"], env=world.x_env())


def window_size(world: World, pid: int) -> str:
    ids = run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], env=world.x_env(),
              check=False).stdout.decode().split()
    sizes = []
    for wid in ids:
        out = run(["xdotool", "getwindowgeometry", wid], env=world.x_env(), check=False).stdout.decode()
        if "Geometry:" in out:
            sizes.append(out.split("Geometry:")[1].split()[0])
    # GTK's helper windows carry the pid too; the largest one is the top-level window.
    return max(sizes, key=lambda s: int(s.split("x")[0]) * int(s.split("x")[1]), default="none")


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


class Run:
    """One started program whose page has run its first script."""

    def __init__(self, world: World, name: str, cmd: list[str], env: dict[str, str]):
        self.name = name
        mark = world.platform.report_mark()
        # The platform stamps requests with time.time(); exec follows at once.
        started = time.time()
        self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            try:
                world.platform.wait_report("first-script", timeout=30, after=mark)
            except HarnessError:
                raise HarnessError(f"{name}: no first-script report (status {self.proc.poll()})")
            arrived = report_arrival(world, started)
            if arrived is None:
                raise HarnessError(f"{name}: the report is not in the request log")
            self.start_ms = (arrived - started) * 1000.0
            time.sleep(SETTLE_S)
        except BaseException:
            self.stop()
            raise

    def memory(self) -> tuple[float, int]:
        if self.proc.poll() is not None:
            raise HarnessError(f"{self.name}: ended with {self.proc.returncode} before its memory was read")
        return family_pss_mib(self.proc.pid)

    def stop(self) -> None:
        stop_process(self.proc, group=True)


def phases_of(world: World, cmd: list[str], env: dict[str, str]) -> dict[str, float]:
    """One run's steps as {name: ms}, with the exec-to-main() time and the time
    from the document start to the page's first-script report added."""
    mark = world.platform.report_mark()
    started = time.time()
    exec_ns = time.monotonic_ns()
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    try:
        try:
            world.platform.wait_report("first-script", timeout=30, after=mark)
        except HarnessError:
            raise HarnessError(f"{cmd[0]}: no first-script report (status {proc.poll()})")
        arrived = report_arrival(world, started)
    finally:
        stop_process(proc, group=True)
    out, err = (b.decode(errors="replace") for b in proc.communicate(timeout=10))
    m = PHASES_LINE.search(out)
    if not m or arrived is None:
        raise HarnessError(f"{cmd[0]}: no phases line or report (status {proc.returncode}): {err[-800:]}")
    fields = dict(item.split("=") for item in m.group(1).split())
    steps = {k[:-3]: float(v) for k, v in fields.items() if k.endswith("_ms")}
    first = re.search(r"first-script ms=([\d.]+) monotonic_ns=(\d+)", out)
    if first:  # the bare window: main() to the document start, and the clock then
        steps["total"] = float(first.group(1))
        fields["monotonic_ns"] = first.group(2)
    steps["exec"] = (int(fields["monotonic_ns"]) - exec_ns) / 1e6 - steps["total"]
    steps["report"] = (arrived - started) * 1000.0 - steps["exec"] - steps["total"]
    return steps


def breakdown(world: World, phases: str, bare: str, env: dict[str, str]) -> str:
    app_runs, bare_runs = [], []
    for _ in range(PHASE_RUNS):
        app_runs.append(phases_of(world, [phases, PANEL_URL], env))
        bare_runs.append(phases_of(world, [bare, "--first-script", "--stay", PANEL_URL], env))

    def med(runs: list[dict[str, float]], key: str) -> float:
        return statistics.median(r[key] for r in runs)

    a = {k: med(app_runs, k) for k in app_runs[0]}
    b = {k: med(bare_runs, k) for k in bare_runs[0]}
    ours = a["process"] + a["assets"] + a["context"] + a["shell"]
    return (f"start-up breakdown (median of {PHASE_RUNS}, ms): application: exec to main() {a['exec']:.1f}, "
            f"then process {a['process']:.2f} + asset table {a['assets']:.2f} (assets are decoded on request) "
            f"+ context {a['context']:.2f} + display {a['display']:.1f} + shell {a['shell']:.2f} + window set-up "
            f"{a['window']:.2f} (of which icon {a['icon']:.2f}) + page {a['page']:.1f} (load, document-start "
            f"scripts) = {a['total']:.1f} to the document start, then {a['report']:.1f} to the page's first-script "
            f"report; bare window: exec to main() {b['exec']:.1f}, then display {b['display']:.1f} + window set-up "
            f"{b['window']:.2f} + page {b['page']:.1f} = {b['total']:.1f}, then {b['report']:.1f}; beyond the bare: "
            f"exec {a['exec'] - b['exec']:+.1f}, our steps before the window {ours:+.2f}, "
            f"window set-up {a['window'] - b['window']:+.2f}, page {a['page'] - b['page']:+.1f}, "
            f"display {a['display'] - b['display']:+.1f}, to the report {a['report'] - b['report']:+.1f}")


def main() -> int:
    binary = os.environ.get("VEMLA_BINARY", "")
    bare = os.environ.get("VEMLA_BARE_WEBKIT", "")
    phases = os.environ.get("VEMLA_STARTUP_PHASES", "")
    with World() as world:
        world.platform.page(PANEL_PATH, PAGE_SCRIPT)
        app_env = world.app_env(extra={"VEMLA_SHARED_SIGNIN": "0"})
        # The same environment for both: locale and fonts are part of start-up.
        bare_env = app_env
        maximize_bare_window(world)
        programs = {"app": [binary], "bare": [bare, "--stay", PANEL_URL]}
        envs = {"app": app_env, "bare": bare_env}
        # One unmeasured run each first: the page cache and the font cache are
        # then warm for both.
        for kind in programs:
            Run(world, f"{kind} (warm-up)", programs[kind], envs[kind]).stop()

        starts: dict[str, list[float]] = {"app": [], "bare": []}
        pss: dict[str, list[float]] = {"app": [], "bare": []}
        processes: dict[str, int] = {"app": 0, "bare": 0}
        sizes: dict[str, set[str]] = {"app": set(), "bare": set()}
        # Each round starts one program, lets it settle, then starts the other
        # (the first one idle by then), taking turns at going first. The memory
        # of both is read at the same moment: the share of library pages that
        # PSS gives a process depends on every other process mapping them,
        # other WebKit programs on the machine included, and that share is then
        # the same for both.
        for round_number in range(RUNS):
            order = ("app", "bare") if round_number % 2 == 0 else ("bare", "app")
            runs: dict[str, Run] = {}
            try:
                for kind in order:
                    runs[kind] = Run(world, kind, programs[kind], envs[kind])
                for kind, r in runs.items():
                    starts[kind].append(r.start_ms)
                    mib, count = r.memory()
                    pss[kind].append(mib)
                    processes[kind] = max(processes[kind], count)
                    sizes[kind].add(window_size(world, r.proc.pid))
            finally:
                for r in runs.values():
                    r.stop()
        split = breakdown(world, phases, bare, app_env) if phases else "start-up breakdown: VEMLA_STARTUP_PHASES is not set"

    start, floor_start = statistics.median(starts["app"]), statistics.median(starts["bare"])
    mem, floor_mem = statistics.median(pss["app"]), statistics.median(pss["bare"])
    difference = statistics.median(a - b for a, b in zip(pss["app"], pss["bare"]))
    if sizes["app"] != sizes["bare"] or len(sizes["app"]) != 1:
        print(f"bench: the windows differ in size (application {sorted(sizes['app'])}, bare {sorted(sizes['bare'])}); "
              "the memory figures are not comparable", file=sys.stderr)
    print(f"start-up, exec to the page's first script (median of {RUNS}): {start:.0f} ms; "
          f"floor (bare WebKit window, same page): {floor_start:.0f} ms; "
          f"ratio {start / floor_start:.3f} (target <= {START_TARGET:.2f})")
    print(split)
    print(f"PSS after load, {processes['app']} processes, window {'/'.join(sorted(sizes['app']))} "
          f"(median of {RUNS}): {mem:.1f} MiB; floor (bare WebKit window, {processes['bare']} processes): "
          f"{floor_mem:.1f} MiB; difference (median of the rounds) {difference:+.1f} MiB "
          f"(target <= +{PSS_MARGIN_MIB:.0f} MiB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
