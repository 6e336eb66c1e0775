"""The world the end-to-end tests run the real binary in.

A test file runs under tests/e2e/run-in-ns, which gives it private network, mount
and PID namespaces in which the platform's hosts resolve to loopback and a test
CA is trusted. This module brings up the rest, once per test file:

- a fake platform: HTTPS on 127.0.0.1:443 for every platform host (plain HTTP
  on :80 for the cases that visit the app host over http), serving test pages
  whose script each test chooses, API answers per path, a request log, and a
  report endpoint that pages post their results to;
- an Xvfb display (-displayfd: a fixed number collides with stale lock files in
  the shared /tmp) with openbox on it, since maximize and fullscreen need a
  window manager;
- a private D-Bus session with no service folders, holding an unlocked
  gnome-keyring (Secret Service), so nothing reaches a real keyring or prompter;
- HOME, XDG folders, TMPDIR and VEMLA_SIGNIN_DIR in a temporary folder;
- a fake-bin folder first on PATH holding a fake spd-say that records every
  argument vector it is run with.

    with World() as world:
        world.platform.page("/app/plorvex", "E2E.report('hi', 1)")
        with world.start_app() as app:
            report = app.wait_report("hi")

Everything the world starts, it stops by PID (apps by process group, with every
descendant), in reverse order.
"""

from __future__ import annotations

import http.server
import json
import os
import re
import shutil
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterable

PANEL_URL = "https://app.vemla.io/app/plorvex?standalone=1&sv=1.0.0.13"
PANEL_PATH = "/app/plorvex"
PERSIAN_TITLE = "پلورکس"
ENGLISH_TITLE = "Plorvex & Earn"
KEYRING_PASSWORD = "PASS"

HERE = Path(__file__).resolve().parent


class HarnessError(RuntimeError):
    pass


def wait_for(check: Callable[[], Any], timeout: float, what: str, interval: float = 0.05) -> Any:
    """Polls check() until it returns something truthy; raises with `what` on time-out."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise HarnessError(f"timed out after {timeout:.1f} s waiting for {what}")
        time.sleep(interval)


def _require_namespace() -> Path:
    tmp = os.environ.get("VEMLA_E2E_TMP")
    if not tmp:
        raise HarnessError("run the test file through tests/e2e/run-in-ns (VEMLA_E2E_TMP is not set)")
    return Path(tmp)


# ---------------------------------------------------------------------------
# The fake platform


PAGE_HELPER_JS = r"""
(function () {
  "use strict";
  const text = (e) => typeof e === "string" ? e
    : (e && e.message !== undefined ? String(e.message) : String(e));
  const report = (name, data, origin) =>
    fetch((origin || location.origin) + "/__report", {
      method: "POST",
      // text/plain keeps a cross-origin report a simple request (no preflight).
      headers: { "Content-Type": "text/plain" },
      body: JSON.stringify({ name: name, data: data === undefined ? null : data, href: location.href }),
    }).then(() => true, () => false);
  const call = async (cmd, args) => {
    const shell = window.__SHELL__;
    if (!shell || typeof shell.invoke !== "function") return { ok: false, error: "no __SHELL__.invoke" };
    try {
      const value = await shell.invoke(cmd, args === undefined ? {} : args);
      return { ok: true, value: value === undefined ? null : value };
    } catch (e) {
      return { ok: false, error: text(e) };
    }
  };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const timeout = (promise, ms) =>
    Promise.race([promise, sleep(ms).then(() => ({ timeout: true }))]);
  const globals = () => ({
    panel: window.__VL_PANEL_URL === undefined ? null : window.__VL_PANEL_URL,
    lang: window.__VL_BOOT_LANG === undefined ? null : window.__VL_BOOT_LANG,
  });
  // Waits until the runner opens the gate `name` (Platform.open_gate).
  const gate = (name) =>
    fetch(location.origin + "/__gate/" + encodeURIComponent(name), { method: "POST", body: "" })
      .then((r) => r.ok);
  // Pages chained in the query: ?hops=<JSON list of addresses>; hop() goes to the
  // next one and hands it the rest.
  const hop = () => {
    const hops = JSON.parse(new URLSearchParams(location.search).get("hops") || "[]");
    if (!hops.length) return false;
    const next = new URL(hops[0]);
    if (hops.length > 1) next.searchParams.set("hops", JSON.stringify(hops.slice(1)));
    location.href = next.href;
    return true;
  };
  window.E2E = { report, call, sleep, timeout, globals, text, gate, hop };
  window.addEventListener("error", (e) => report("page-error", String(e.message)));
  window.addEventListener("unhandledrejection", (e) => report("page-error", text(e.reason)));
})();
"""

DEFAULT_PAGE_SCRIPT = """
E2E.report("loaded", Object.assign({ title: document.title }, E2E.globals()));
"""

PAGE_TEMPLATE = """<!doctype html>
<html><head><meta charset="utf-8"><title>vemla e2e</title>
<style>html, body {{ margin: 0; height: 100%; overflow: hidden; background: #1e6fd9; color: #fff; font: 32px sans-serif; }}</style>
<script>{helper}</script>
</head><body><p>vemla e2e page</p>
<script>
(async () => {{
{script}
}})().catch((e) => E2E.report("page-error", E2E.text(e)));
</script>
</body></html>
"""

# The colour the test pages paint, for checks on screenshots.
PAGE_RGB = (0x1E, 0x6F, 0xD9)


def hops_script(urls: list[str]) -> str:
    """Page script that walks the main frame through `urls` in turn: each page
    there calls E2E.hop() when it has done its work."""
    first, rest = urls[0], urls[1:]
    query = "" if not rest else ("&" if "?" in first else "?") + "hops=" + urllib.parse.quote(json.dumps(rest), safe="")
    return f"\nlocation.href = {json.dumps(first + query)};\n"


def page_html(script: str) -> bytes:
    return PAGE_TEMPLATE.format(helper=PAGE_HELPER_JS, script=script).encode()


@dataclass
class Answer:
    """What the fake platform answers to one request."""

    status: int = 200
    body: bytes | str = b""
    content_type: str = "text/plain; charset=utf-8"
    headers: dict[str, str] = field(default_factory=dict)
    set_cookies: list[str] = field(default_factory=list)
    delay: float = 0.0

    @classmethod
    def json(cls, value: Any, status: int = 200, **kw: Any) -> "Answer":
        return cls(status=status, body=json.dumps(value), content_type="application/json", **kw)

    @classmethod
    def html(cls, script: str, status: int = 200, **kw: Any) -> "Answer":
        return cls(status=status, body=page_html(script), content_type="text/html; charset=utf-8", **kw)


@dataclass
class Request:
    """One request as the fake platform saw it."""

    scheme: str
    method: str
    host: str  # without the port
    port: int
    path: str
    query: str
    headers: dict[str, str]  # names lower-cased
    body: bytes
    time: float

    @property
    def url(self) -> str:
        return f"{self.scheme}://{self.host}{self.path}" + (f"?{self.query}" if self.query else "")

    @property
    def cookies(self) -> dict[str, str]:
        jar: dict[str, str] = {}
        for part in self.headers.get("cookie", "").split(";"):
            name, sep, value = part.strip().partition("=")
            if sep:
                jar[name] = value
        return jar

    def json(self) -> Any:
        return json.loads(self.body.decode())


Route = Answer | Callable[[Request], Answer]


class Platform:
    """The fake platform server: test pages, API answers, request log, page reports.

    Pages are chosen per path (and optionally per host): page(path, script).
    Any other path under /app/plorvex serves default_script. API answers are set
    per method and path: answer("POST", "/api/auth/refresh", Answer.json({...}))
    or with a function of the Request. Every request lands in `requests`.
    """

    def __init__(self, cert: str, key: str):
        self._lock = threading.Condition()
        self._pages: dict[tuple[str | None, str], str] = {}
        self._routes: dict[tuple[str | None, str, str], Route] = {}
        self.default_script = DEFAULT_PAGE_SCRIPT
        self.requests: list[Request] = []
        self.reports: list[dict[str, Any]] = []
        self._servers: list[socketserver.BaseServer] = []
        self._threads: list[threading.Thread] = []
        self._gates: set[str] = set()
        self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._tls.load_cert_chain(cert, key)

    # -- configuration

    def page(self, path: str, script: str, host: str | None = None) -> str:
        """Serves an HTML test page running `script` at `path`; returns the path."""
        with self._lock:
            self._pages[(host, path)] = script
        return path

    def case_page(self, case: str, script: str, host: str | None = None) -> str:
        """Registers the page /app/plorvex/e2e/<case>; returns its https address."""
        path = f"{PANEL_PATH}/e2e/{case}"
        self.page(path, script, host)
        return f"https://{host or 'app.vemla.io'}{path}"

    def answer(self, method: str, path: str, route: Route, host: str | None = None) -> None:
        with self._lock:
            self._routes[(host, method.upper(), path)] = route

    def reset(self) -> None:
        """Forgets pages, answers, the log and reports (between test classes)."""
        with self._lock:
            self._pages.clear()
            self._routes.clear()
            self.default_script = DEFAULT_PAGE_SCRIPT
            self.requests.clear()
            self.reports.clear()
            self._gates.clear()

    # -- reports and the log

    def report_mark(self) -> int:
        with self._lock:
            return len(self.reports)

    def wait_report(self, name: str, timeout: float = 15.0, after: int = 0,
                    where: Callable[[dict[str, Any]], bool] | None = None) -> dict[str, Any]:
        """The first report called `name` posted after mark `after` (and matching `where`)."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for report in self.reports[after:]:
                    if report["name"] == name and (where is None or where(report)):
                        return report
                left = deadline - time.monotonic()
                if left <= 0:
                    seen = [r["name"] for r in self.reports[after:]]
                    raise HarnessError(f"no report {name!r} within {timeout:.1f} s (reports seen: {seen})")
                self._lock.wait(left)

    def reports_named(self, name: str, after: int = 0) -> list[dict[str, Any]]:
        with self._lock:
            return [r for r in self.reports[after:] if r["name"] == name]

    def open_gate(self, name: str) -> None:
        """Lets every page waiting in E2E.gate(name) go on (now and later)."""
        with self._lock:
            self._gates.add(name)
            self._lock.notify_all()

    def _wait_gate(self, name: str, timeout: float) -> bool:
        with self._lock:
            return self._lock.wait_for(lambda: name in self._gates, timeout)

    def requests_to(self, path: str, method: str | None = None) -> list[Request]:
        with self._lock:
            return [r for r in self.requests if r.path == path and (method is None or r.method == method)]

    # -- serving

    def listen(self, port: int, tls: bool, address: str = "127.0.0.1") -> None:
        platform = self

        class Handler(_PlatformHandler):
            pass

        Handler.platform = platform
        Handler.scheme = "https" if tls else "http"
        server_class = _TlsServer if tls else _PlainServer
        server = server_class((address, port), Handler)
        if tls:
            server.tls = self._tls
        thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                                  name=f"platform-{address}:{port}", daemon=True)
        thread.start()
        self._servers.append(server)
        self._threads.append(thread)

    def close(self) -> None:
        for server in self._servers:
            server.shutdown()
            server.server_close()
        for thread in self._threads:
            thread.join(timeout=2)
        self._servers.clear()
        self._threads.clear()

    # -- used by the handler

    def _record(self, request: Request) -> None:
        with self._lock:
            self.requests.append(request)

    def _add_report(self, report: dict[str, Any]) -> None:
        with self._lock:
            self.reports.append(report)
            self._lock.notify_all()

    def _lookup(self, request: Request) -> Answer | None:
        with self._lock:
            route = self._routes.get((request.host, request.method, request.path)) \
                or self._routes.get((None, request.method, request.path))
            script = None
            if request.method in ("GET", "HEAD"):
                script = self._pages.get((request.host, request.path))
                if script is None:
                    script = self._pages.get((None, request.path))
                if script is None and (request.path == PANEL_PATH or request.path.startswith(PANEL_PATH + "/")):
                    script = self.default_script
        if route is not None:
            return route(request) if callable(route) else route
        if script is not None:
            return Answer.html(script, headers={"Cache-Control": "no-store"})
        return None


class _PlainServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class _TlsServer(_PlainServer):
    tls: ssl.SSLContext

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a stalled client
        # never holds up the accept loop.
        try:
            request.settimeout(10)
            wrapped = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(wrapped, client_address, self)
        finally:
            try:
                wrapped.close()
            except OSError:
                pass


class _PlatformHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    platform: Platform
    scheme: str

    def log_message(self, format, *args):  # the request log is the record
        pass

    def _request(self) -> Request:
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        url = urllib.parse.urlsplit(self.path)
        host_header = self.headers.get("Host", "")
        host, _, port = host_header.rpartition(":") if ":" in host_header else (host_header, "", "")
        default_port = 443 if self.scheme == "https" else 80
        return Request(
            scheme=self.scheme, method=self.command, host=host.lower(),
            port=int(port) if port.isdigit() else default_port,
            path=url.path, query=url.query,
            headers={k.lower(): v for k, v in self.headers.items()},
            body=body, time=time.time())

    def _send(self, answer: Answer, cors: bool = True) -> None:
        if answer.delay:
            time.sleep(answer.delay)
        body = answer.body.encode() if isinstance(answer.body, str) else answer.body
        self.send_response(answer.status)
        self.send_header("Content-Type", answer.content_type)
        self.send_header("Content-Length", str(len(body)))
        if cors:
            self.send_header("Access-Control-Allow-Origin", "*")
        for name, value in answer.headers.items():
            self.send_header(name, value)
        for cookie in answer.set_cookies:
            self.send_header("Set-Cookie", cookie)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _handle(self) -> None:
        request = self._request()
        self.platform._record(request)
        if request.method == "OPTIONS":
            self._send(Answer(status=204, headers={
                "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
                "Access-Control-Allow-Headers": "*"}))
            return
        if request.path == "/__report" and request.method == "POST":
            try:
                report = json.loads(request.body.decode())
                if not isinstance(report, dict) or not isinstance(report.get("name"), str):
                    raise ValueError("not a report object")
            except (ValueError, UnicodeDecodeError) as e:
                self._send(Answer(status=400, body=f"bad report: {e}"))
                return
            report["host"] = request.host
            report["scheme"] = request.scheme
            self.platform._add_report(report)
            self._send(Answer(status=204))
            return
        if request.path.startswith("/__gate/"):
            name = urllib.parse.unquote(request.path[len("/__gate/"):])
            opened = self.platform._wait_gate(name, timeout=30)
            self._send(Answer(status=204 if opened else 504))
            return
        if request.path == "/__e2e.js":
            self._send(Answer(body=PAGE_HELPER_JS, content_type="text/javascript"))
            return
        try:
            answer = self.platform._lookup(request)
        except Exception as e:  # a test's route function failed: show it to the page and the log
            print(f"e2e platform: route for {request.path} failed: {e!r}", file=sys.stderr)
            answer = Answer(status=500, body=f"route failed: {e!r}")
        if answer is None:
            answer = Answer(status=404, body="not found")
        self._send(answer)

    do_GET = do_POST = do_HEAD = do_OPTIONS = do_PUT = do_DELETE = _handle


# ---------------------------------------------------------------------------
# Processes


def _children_map() -> dict[int, list[int]]:
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read().decode(errors="replace")
        except OSError:
            continue
        # The command name is in parentheses and may hold blanks.
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 1:
            children.setdefault(int(fields[1]), []).append(int(entry))
    return children


def descendants(pid: int) -> list[int]:
    children = _children_map()
    found: list[int] = []
    todo = [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def _alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            state = f.read().decode(errors="replace")
        return state[state.rfind(")") + 2:].split()[0] != "Z"
    except OSError:
        return False


def stop_process(proc: subprocess.Popen, group: bool = False, grace: float = 3.0) -> None:
    """SIGTERM, then SIGKILL after `grace`; with group=True the whole process group
    and every descendant (WebKit's processes), found before the first signal."""
    if proc.poll() is not None and not group:
        return
    family = descendants(proc.pid) if group else []

    def signal_all(sig: int) -> None:
        if group:
            try:
                os.killpg(proc.pid, sig)
            except OSError:
                pass
        for pid in [proc.pid] + family:
            try:
                os.kill(pid, sig)
            except OSError:
                pass

    signal_all(signal.SIGTERM)
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        pass
    if proc.poll() is None or any(_alive(p) for p in family):
        signal_all(signal.SIGKILL)
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass
    # Descendants were re-parented to the namespace's first process, which reaps them.
    deadline = time.monotonic() + grace
    while any(_alive(p) for p in family) and time.monotonic() < deadline:
        time.sleep(0.02)


def run(cmd: list[str], env: dict[str, str] | None = None, timeout: float = 10.0,
        check: bool = True) -> subprocess.CompletedProcess:
    result = subprocess.run(cmd, env=env, capture_output=True, timeout=timeout)
    if check and result.returncode != 0:
        raise HarnessError(f"{' '.join(cmd)} failed ({result.returncode}): {result.stderr.decode(errors='replace').strip()}")
    return result


# ---------------------------------------------------------------------------
# Windows on the display


@dataclass
class Geometry:
    x: int
    y: int
    width: int
    height: int


class Window:
    """One top-level X window, read back with xprop / xwininfo / xdotool."""

    def __init__(self, world: "World", wid: int):
        self.world = world
        self.id = wid

    def __repr__(self) -> str:
        return f"Window(0x{self.id:x})"

    def _xprop(self, prop: str) -> str:
        return run(["xprop", "-id", str(self.id), prop], env=self.world.x_env()).stdout.decode("utf-8", "replace")

    def _string_prop(self, prop: str) -> str | None:
        """The property's text; "" when it is set and empty, None when it is not set."""
        # "-f PROP 8u" makes xprop print the UTF-8 text as such; the value is quoted
        # with backslash escapes for quote and backslash. An empty property has no
        # field for "$0" to print, and xprop says so instead of printing "".
        out = run(["xprop", "-id", str(self.id), "-notype", "-f", prop, "8u", "$0", prop],
                  env=self.world.x_env()).stdout.decode("utf-8", "replace").rstrip("\n")
        if out == prop + "<field not available>":
            return ""
        m = re.match(re.escape(prop) + r'"(.*)"$', out, re.S)
        if not m:
            return None
        return re.sub(r"\\(.)", r"\1", m.group(1))

    def title(self) -> str | None:
        return self._string_prop("_NET_WM_NAME")

    def pid(self) -> int | None:
        m = re.search(r"= (\d+)", self._xprop("_NET_WM_PID"))
        return int(m.group(1)) if m else None

    def wm_class(self) -> str:
        return self._xprop("WM_CLASS")

    def states(self) -> set[str]:
        """The _NET_WM_STATE atoms, e.g. {"_NET_WM_STATE_MAXIMIZED_VERT", ...}."""
        out = self._xprop("_NET_WM_STATE")
        _, _, atoms = out.partition("=")
        return {a.strip() for a in atoms.split(",") if a.strip()}

    def maximized(self) -> bool:
        return {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"} <= self.states()

    def fullscreen(self) -> bool:
        return "_NET_WM_STATE_FULLSCREEN" in self.states()

    def geometry(self) -> Geometry:
        """The client area: position on the screen and inner size."""
        out = run(["xwininfo", "-id", str(self.id)], env=self.world.x_env()).stdout.decode()
        def num(label: str) -> int:
            m = re.search(rf"{label}:\s+(-?\d+)", out)
            if not m:
                raise HarnessError(f"xwininfo gave no {label}: {out}")
            return int(m.group(1))
        return Geometry(num("Absolute upper-left X"), num("Absolute upper-left Y"), num("Width"), num("Height"))

    def decorated(self) -> bool:
        """False when the window asks for no decorations (_MOTIF_WM_HINTS)."""
        out = self._xprop("_MOTIF_WM_HINTS")
        m = re.search(r"=\s*(.*)", out)
        if not m:
            return True
        values = [int(v, 0) for v in m.group(1).split(",")]
        if len(values) >= 3 and values[0] & 2:
            return values[2] != 0
        return True

    def viewable(self) -> bool:
        out = run(["xwininfo", "-id", str(self.id)], env=self.world.x_env(), check=False).stdout.decode()
        return "Map State: IsViewable" in out

    def focus(self) -> None:
        run(["xdotool", "windowfocus", "--sync", str(self.id)], env=self.world.x_env(), check=False)

    def close(self) -> None:
        run(["xdotool", "windowclose", str(self.id)], env=self.world.x_env(), check=False)


# ---------------------------------------------------------------------------
# The application under test


class App:
    """One run of the binary. Use as a context manager, or call stop()."""

    def __init__(self, world: "World", args: list[str], env: dict[str, str], name: str):
        self.world = world
        self.name = name
        self.args = args
        self.env = env
        self.logdir = world.logs / name
        self.logdir.mkdir(parents=True, exist_ok=True)
        self.stdout_path = self.logdir / "stdout.txt"
        self.stderr_path = self.logdir / "stderr.txt"
        self.mark = world.platform.report_mark()
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            # A session of its own: the app and WebKit's processes form one group
            # that stop() ends as a whole.
            self.proc = subprocess.Popen([world.binary, *args], env=env, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err, start_new_session=True)
        self.pid = self.proc.pid
        world._apps.append(self)

    def __enter__(self) -> "App":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    # -- output

    def stdout(self) -> str:
        return self.stdout_path.read_text(errors="replace")

    def stderr(self) -> str:
        return self.stderr_path.read_text(errors="replace")

    def stderr_lines(self) -> list[str]:
        return self.stderr().splitlines()

    def diagnostics(self) -> list[str]:
        """The app's own one-line diagnostics: stderr without GLib's warning blocks
        ("(process:12): Gtk-WARNING **: ..." and their indented continuation lines),
        which depend on the machine (a locale that is not installed, for one)."""
        lines: list[str] = []
        in_glib_block = False
        for line in self.stderr_lines():
            if not line.strip():
                in_glib_block = False
                continue
            if re.match(r"^\([^()]*:\d+\): ", line):
                in_glib_block = True
                continue
            if in_glib_block and line[:1] in ("\t", " "):
                continue
            in_glib_block = False
            lines.append(line)
        return lines

    def wait_stderr(self, pattern: str, timeout: float = 10.0) -> re.Match:
        regex = re.compile(pattern)
        return wait_for(lambda: regex.search(self.stderr()), timeout, f"stderr matching {pattern!r}")

    # -- page reports

    def wait_report(self, name: str, timeout: float = 15.0,
                    where: Callable[[dict[str, Any]], bool] | None = None) -> dict[str, Any]:
        """A report from this run's pages; fails early when the app has died."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                return self.world.platform.wait_report(name, timeout=min(0.25, max(0.0, deadline - time.monotonic())),
                                                       after=self.mark, where=where)
            except HarnessError:
                if self.proc.poll() is not None:
                    raise HarnessError(f"app exited with {self.proc.returncode} before report {name!r}; "
                                       f"stderr: {self.stderr()[-2000:]}")
                if time.monotonic() >= deadline:
                    raise HarnessError(f"no report {name!r} within {timeout:.1f} s; stderr: {self.stderr()[-2000:]}")

    def reports(self, name: str) -> list[dict[str, Any]]:
        return self.world.platform.reports_named(name, after=self.mark)

    # -- windows

    def windows(self) -> list[Window]:
        """The app's visible top-level windows."""
        result = run(["xdotool", "search", "--onlyvisible", "--pid", str(self.pid)],
                     env=self.world.x_env(), check=False)
        ids = [int(line) for line in result.stdout.decode().split()]
        # GTK's client leader and other helpers carry the pid too; keep the ones with a title.
        # A window that closes between the search and the title read is gone, not an error.
        found = []
        for window in (Window(self.world, i) for i in ids):
            try:
                if window.title() is not None:
                    found.append(window)
            except HarnessError:
                continue
        return found

    def wait_windows(self, count: int, timeout: float = 15.0) -> list[Window]:
        def enough() -> list[Window] | None:
            if self.proc.poll() is not None:
                raise HarnessError(f"app exited with {self.proc.returncode}; stderr: {self.stderr()[-2000:]}")
            found = self.windows()
            return found if len(found) >= count else None
        return wait_for(enough, timeout, f"{count} window(s) of pid {self.pid}", interval=0.1)

    def main_window(self, timeout: float = 15.0) -> Window:
        return self.wait_windows(1, timeout)[0]

    # -- life

    def running(self) -> bool:
        return self.proc.poll() is None

    def wait_exit(self, timeout: float = 10.0) -> int:
        return self.proc.wait(timeout=timeout)

    def stop(self) -> int | None:
        stop_process(self.proc, group=True)
        if self in self.world._apps:
            self.world._apps.remove(self)
        return self.proc.returncode


# ---------------------------------------------------------------------------
# The world


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={rundir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

FAKE_SPD_SAY = """#!{python}
# Records every argument vector as one JSON line, then exits {status}.
import json, sys
with open({log!r}, "a", encoding="utf-8") as f:
    f.write(json.dumps(sys.argv[1:]) + "\\n")
sys.exit({status})
"""


class World:
    """Brings the whole test world up on enter and stops it on exit."""

    def __init__(self, binary: str | None = None, artifacts: str | None = None,
                 https_ports: Iterable[int] = (443,), http_ports: Iterable[int] = (80,)):
        self.ns_tmp = _require_namespace()
        self.binary = binary or os.environ.get("VEMLA_BINARY") or ""
        self.artifacts = Path(artifacts or os.environ.get("VEMLA_E2E_ARTIFACTS") or Path.cwd() / "e2e-artifacts")
        self.https_ports = tuple(https_ports)
        self.http_ports = tuple(http_ports)
        self._procs: list[tuple[str, subprocess.Popen]] = []
        self._apps: list[App] = []
        self._app_count = 0
        self.platform: Platform | None = None
        self.display = ""
        self.bus_address = ""

    # -- bring-up

    def __enter__(self) -> "World":
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def _start(self) -> None:
        self.root = Path(tempfile.mkdtemp(prefix="world.", dir=self.ns_tmp))
        for sub in ("home", "run", "data", "config", "cache", "signin", "tmp", "fake-bin", "logs"):
            (self.root / sub).mkdir(mode=0o700)
        self.home = self.root / "home"
        self.rundir = self.root / "run"
        self.signin_dir = self.root / "signin"
        self.tmpdir = self.root / "tmp"
        self.fake_bin = self.root / "fake-bin"
        self.logs = self.root / "logs"
        self.spd_log = self.root / "spd-say.jsonl"
        self.artifacts.mkdir(parents=True, exist_ok=True)
        print(f"e2e: artefacts in {self.artifacts}", file=sys.stderr)

        self.platform = Platform(os.environ["VEMLA_E2E_CERT"], os.environ["VEMLA_E2E_KEY"])
        for port in self.https_ports:
            self.platform.listen(port, tls=True)
        for port in self.http_ports:
            self.platform.listen(port, tls=False)

        self.set_fake_spd_say()
        self._start_display()
        self._start_keyring()

    def _spawn(self, label: str, cmd: list[str], env: dict[str, str], **kw: Any) -> subprocess.Popen:
        log = open(self.root / f"{label}.log", "wb")
        proc = subprocess.Popen(cmd, env=env, stdout=kw.pop("stdout", log), stderr=log,
                                stdin=kw.pop("stdin", subprocess.DEVNULL), **kw)
        log.close()
        self._procs.append((label, proc))
        return proc

    def _start_display(self) -> None:
        # On a loaded machine Xvfb now and then fails to compile its keymap and
        # exits at once; that is the machine's moment, not the test's, so try again.
        for attempt in range(3):
            read_fd, write_fd = os.pipe()
            try:
                xvfb = self._spawn("xvfb", ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24",
                                            "-nolisten", "tcp", "-noreset"],
                                   env=self._base_env(), pass_fds=(write_fd,))
            finally:
                os.close(write_fd)
            with os.fdopen(read_fd, "rb") as r:
                # Xvfb writes the display number once it accepts clients; EOF means it died.
                number = r.readline().decode().strip()
            if number.isdigit():
                break
            xvfb.wait(timeout=10)
            log = (self.root / "xvfb.log").read_text(errors="replace")
            if attempt == 2:
                raise HarnessError(f"Xvfb did not start: {log}")
            print(f"e2e: Xvfb did not start, trying again: {log.strip().splitlines()[:1]}", file=sys.stderr)
            time.sleep(0.5)
        self.display = f":{number}"
        self._spawn("openbox", ["openbox", "--sm-disable"], env=self.x_env())
        # The window manager is up once it has announced itself on the root window.
        wait_for(lambda: "window id" in run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                                            env=self.x_env(), check=False).stdout.decode(),
                 10, "openbox to manage the display")

    def _start_keyring(self) -> None:
        conf = self.root / "bus.conf"
        conf.write_text(BUS_CONFIG.format(rundir=self.rundir))
        bus = self._spawn("dbus", ["dbus-daemon", "--config-file", str(conf), "--nofork", "--print-address=1"],
                          env=self._base_env(), stdout=subprocess.PIPE)
        line = bus.stdout.readline().decode().strip()
        bus.stdout.close()
        if not line.startswith("unix:"):
            raise HarnessError("dbus-daemon gave no address")
        self.bus_address = line
        env = self.session_env()
        env.pop("DISPLAY", None)  # no display: no prompter can ever appear
        keyring = self._spawn("keyring", ["gnome-keyring-daemon", "--foreground", "--unlock",
                                          "--components=secrets"], env=env, stdin=subprocess.PIPE)
        keyring.stdin.write(KEYRING_PASSWORD.encode())
        keyring.stdin.close()
        wait_for(lambda: self._bus_has("org.freedesktop.secrets"), 10, "gnome-keyring on the private bus")
        wait_for(lambda: self.keyring_locked() is False, 10, "the keyring's default collection to unlock")

    def _bus_has(self, name: str) -> bool:
        out = run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                   "org.freedesktop.DBus.NameHasOwner", f"string:{name}"], env=self.session_env(), check=False)
        return b"boolean true" in out.stdout

    # -- environments

    def _base_env(self) -> dict[str, str]:
        keep = ("PATH", "SHELL", "TERM")
        env = {k: os.environ[k] for k in keep if k in os.environ}
        env.update(HOME=str(self.home), TMPDIR=str(self.tmpdir), LANG="C.UTF-8")
        env.update(self._sanitizer_env())
        return env

    def _sanitizer_env(self) -> dict[str, str]:
        """The sanitizer options of a sanitizer build's run (./dev sanitize), passed on."""
        env = {}
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
            value = os.environ.get(name)
            if value is None:
                continue
            # Every test file has a PID namespace of its own, so pids repeat between
            # files that run side by side: the world's folder name keeps their
            # report files (log_path plus the pid) apart.
            env[name] = re.sub(r"(^|:)log_path=([^:]*)", lambda m: f"{m.group(1)}log_path={m.group(2)}.{self.root.name}",
                               value)
        return env

    def x_env(self) -> dict[str, str]:
        env = self._base_env()
        env["DISPLAY"] = self.display
        return env

    def session_env(self) -> dict[str, str]:
        """Display, private bus, HOME/XDG and TMPDIR: what every desktop program gets here."""
        env = self.x_env()
        env.update(
            DBUS_SESSION_BUS_ADDRESS=self.bus_address,
            XDG_RUNTIME_DIR=str(self.rundir),
            XDG_DATA_HOME=str(self.root / "data"),
            XDG_CONFIG_HOME=str(self.root / "config"),
            XDG_CACHE_HOME=str(self.root / "cache"),
            # GTK would look for an accessibility bus that this session has not got.
            NO_AT_BRIDGE="1",
        )
        return env

    def app_env(self, lang: str | None = "en_US.UTF-8", extra: dict[str, str | None] | None = None) -> dict[str, str]:
        env = self.session_env()
        env["PATH"] = f"{self.fake_bin}:{os.environ.get('PATH', '/usr/bin:/bin')}"
        env["VEMLA_SIGNIN_DIR"] = str(self.signin_dir)
        env.pop("LANG", None)
        if lang is not None:
            env["LANG"] = lang
        for key, value in (extra or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return env

    # -- the app

    def start_app(self, *args: str, lang: str | None = "en_US.UTF-8",
                  env: dict[str, str | None] | None = None, name: str | None = None) -> App:
        """Starts the binary with `args`; `env` adds variables (None removes one)."""
        if not self.binary or not os.access(self.binary, os.X_OK):
            raise HarnessError(f"no application binary (VEMLA_BINARY={self.binary!r})")
        self._app_count += 1
        return App(self, list(args), self.app_env(lang, env), name or f"app-{self._app_count:02d}")

    # -- fake tools

    def set_fake_spd_say(self, status: int = 0, present: bool = True) -> None:
        path = self.fake_bin / "spd-say"
        if not present:
            path.unlink(missing_ok=True)
            return
        path.write_text(FAKE_SPD_SAY.format(python=sys.executable, log=str(self.spd_log), status=status))
        path.chmod(0o755)

    def spd_calls(self) -> list[list[str]]:
        if not self.spd_log.exists():
            return []
        return [json.loads(line) for line in self.spd_log.read_text().splitlines() if line.strip()]

    # -- keyring

    def keyring_locked(self) -> bool | None:
        out = run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                   "/org/freedesktop/secrets/aliases/default", "--method", "org.freedesktop.DBus.Properties.Get",
                   "org.freedesktop.Secret.Collection", "Locked"], env=self.session_env(), check=False)
        text = out.stdout.decode()
        if "true" in text:
            return True
        if "false" in text:
            return False
        return None

    # -- artefacts

    def screenshot(self, name: str) -> Path:
        """Saves the whole screen as <artefacts>/<name>.png."""
        path = self.artifacts / f"{name}.png"
        run(["import", "-window", "root", str(path)], env=self.x_env(), timeout=20)
        print(f"e2e: screenshot {path}", file=sys.stderr)
        return path

    def pixel(self, png: Path, x: int, y: int) -> tuple[int, int, int]:
        out = run(["convert", str(png), "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-"]).stdout.decode()
        m = re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[-1])
        if not m:
            raise HarnessError(f"cannot read pixel: {out}")
        return int(m.group(1)), int(m.group(2)), int(m.group(3))

    def keep_logs(self, name: str) -> Path:
        """Copies the apps' and daemons' logs into the artefact folder."""
        target = self.artifacts / name
        shutil.rmtree(target, ignore_errors=True)
        shutil.copytree(self.logs, target / "apps", dirs_exist_ok=True)
        for log in self.root.glob("*.log"):
            shutil.copy(log, target / log.name)
        return target

    # -- tear-down

    def close(self) -> None:
        for app in list(self._apps):
            app.stop()
        for label, proc in reversed(self._procs):
            stop_process(proc, grace=2.0)
        self._procs.clear()
        if self.platform is not None:
            self.platform.close()
