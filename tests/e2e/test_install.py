"""The application as installed: `cmake --install` into a DESTDIR for the layout,
the Debian package unpacked with `dpkg-deb -x` for its contents, the desktop
entry and AppStream file through their validators, and the installed binary
run, once without a display and once on the panel address in the world, where
its window must carry the identity the desktop entry names.

VEMLA_BUILD_DIR is the configured build folder, VEMLA_PACKAGE the .deb made
from it, VEMLA_CMAKE the cmake that installs from it.
"""

import gzip
import os
import re
import stat
import struct
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import ENGLISH_TITLE, PANEL_URL, HarnessError, World, run  # noqa: E402

IDENTIFIER = "io.vemla.desktop.plorvex"
PRODUCT_NAME = "Vemla-plorvex"
DESCRIPTION = "Vemla desktop standalone \u2014 plorvex"
DEB_NAME = "vemla-plorvex"
VERSION = "1.0.0"

ENTRY = f"usr/share/applications/{IDENTIFIER}.desktop"
METAINFO = f"usr/share/metainfo/{IDENTIFIER}.metainfo.xml"
BINARY = "usr/bin/vemla-plorvex"
MANUAL = "usr/share/man/man1/vemla-plorvex.1.gz"
COPYRIGHT = f"usr/share/doc/{DEB_NAME}/copyright"
CHANGELOG = f"usr/share/doc/{DEB_NAME}/changelog.gz"
ICONS = {f"usr/share/icons/hicolor/{size}/apps/{IDENTIFIER}.png": size for size in ("32x32", "128x128", "256x256")}
INSTALLED = {BINARY, ENTRY, METAINFO, MANUAL, COPYRIGHT, CHANGELOG, *ICONS}
# The files made when the build is configured, by their names in its packaging folder.
CONFIGURED = ("desktop-entry.in", f"{IDENTIFIER}.metainfo.xml", "copyright", "changelog.gz", "vemla-plorvex.1.gz")

# What the manual page must tell: the address it opens, the switches' lines
# and statuses, the environment the program reads and the files it keeps.
MANUAL_TELLS = (
    "https://app.vemla.io/app/plorvex?standalone=1&sv=1.0.0.13", "app.vemla.io",
    "--vemla-signin-state", "shared sign-in: signed in", "shared sign-in: signed out",
    "--vemla-signout", "shared sign-in: signed out (record removed)", "shared sign-in: signed out (no record)",
    "shared sign-in: sign-out failed (word)", '"busy"', '"no-vault"', "exits with status 0", "exits with status 2",
    "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG",
    "VEMLA_SHARED_SIGNIN", "VEMLA_SIGNIN_DIR", "XDG_RUNTIME_DIR", "TMPDIR", "HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
    f"$XDG_DATA_HOME/{IDENTIFIER}", f"$XDG_CACHE_HOME/{IDENTIFIER}", "0700", "$XDG_RUNTIME_DIR/vemla-signin-XXXXXXXX",
    "device.lock", "signed-out-at", "$TMPDIR/vemla-update", '"io.vemla.desktop.signin"',
)

# The lines of hardening-check that must say "yes". Its control flow integrity
# line says yes for no program linked on Debian 12, whose C library start files
# carry no IBT or shadow stack mark, so that one is not asked for.
HARDENED = ("Position Independent Executable", "Stack protected", "Fortify Source functions",
            "Read-only relocations", "Immediate binding")

NO_SIGNIN = {"VEMLA_SHARED_SIGNIN": "0"}
SIGNED_OUT = "shared sign-in: signed out\n"

world: World
scratch: Path
destdir: Path
unpacked: Path


def install(prefix: str, dest: Path | None = None, cwd: Path | None = None) -> subprocess.CompletedProcess:
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if dest is not None:
        env["DESTDIR"] = str(dest)
    return subprocess.run([os.environ["VEMLA_CMAKE"], "--install", os.environ["VEMLA_BUILD_DIR"], "--prefix", prefix],
                          env=env, cwd=cwd, capture_output=True, text=True, timeout=120)


def files_under(root: Path) -> set[str]:
    """Every file and link below root, as paths relative to it."""
    return {str(p.relative_to(root)) for p in root.rglob("*") if p.is_symlink() or not p.is_dir()}


def desktop_entry(path: Path) -> dict[str, str]:
    entry, group = {}, None
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("["):
            group = line
        elif "=" in line and group == "[Desktop Entry]":
            key, _, value = line.partition("=")
            entry[key] = value
    return entry


def exec_argv(value: str, url: str) -> list[str]:
    """An Exec value as a desktop runs it with one URL: the string escapes
    undone, then the quoting (inside double quotes a backslash keeps the next
    ", `, $ or \\ literal), then the field codes."""
    escapes = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
    text, i = "", 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value) and value[i + 1] in escapes:
            text, i = text + escapes[value[i + 1]], i + 2
        else:
            text, i = text + value[i], i + 1
    words, word, started, quoted, i = [], "", False, False, 0
    while i < len(text):
        c = text[i]
        if quoted and c == "\\" and i + 1 < len(text) and text[i + 1] in '"`$\\':
            word, i = word + text[i + 1], i + 2
            continue
        if c == '"':
            quoted, started = not quoted, True
        elif c == " " and not quoted:
            if started:
                words.append(word)
            word, started = "", False
        else:
            word, started = word + c, True
        i += 1
    if quoted:
        raise AssertionError(f"unterminated quote in Exec: {value!r}")
    if started:
        words.append(word)
    return [url if word == "%u" else word.replace("%%", "%") for word in words]


def png_size(path: Path) -> str:
    data = path.read_bytes()[:24]
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is no PNG"
    width, height = struct.unpack(">II", data[16:24])
    return f"{width}x{height}"


def validate(*cmd: str) -> str:
    result = subprocess.run(list(cmd), capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result.stdout + result.stderr


def manual_text(path: Path) -> str:
    """The manual page as man shows it, on lines long enough to hold any
    sentence, unhyphenated, blanks made single."""
    result = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", "-rLL=2000n", "-rHY=0", "-ww"],
                            input=gzip.decompress(path.read_bytes()), capture_output=True, timeout=60)
    if result.returncode != 0 or result.stderr:
        raise AssertionError(f"groff: {result.returncode} {result.stderr.decode(errors='replace')}")
    return re.sub(r"\s+", " ", result.stdout.decode())


def setUpModule():
    global world, scratch, destdir, unpacked
    scratch = Path(os.environ["VEMLA_E2E_TMP"]) / "install"
    destdir, unpacked = scratch / "destdir", scratch / "deb"
    result = install("/usr", destdir)
    if result.returncode != 0:
        raise HarnessError(f"cmake --install into a DESTDIR failed: {result.stderr}")
    run(["dpkg-deb", "-x", os.environ["VEMLA_PACKAGE"], str(unpacked)])
    world = World(binary=str(unpacked / BINARY)).__enter__()


def tearDownModule():
    world.close()


class LayoutTest(unittest.TestCase):
    def test_each_file_in_its_place(self):
        self.assertEqual(files_under(destdir), INSTALLED)
        for path in INSTALLED:
            mode = stat.S_IMODE((destdir / path).stat().st_mode)
            self.assertEqual(mode, 0o755 if path == BINARY else 0o644, path)
        for path, size in ICONS.items():
            self.assertEqual(png_size(destdir / path), size, path)

    def test_desktop_entry_names_the_application(self):
        path = destdir / ENTRY
        self.assertEqual(validate("desktop-file-validate", str(path)), "")
        entry = desktop_entry(path)
        expected = {"Type": "Application", "Name": PRODUCT_NAME, "Comment": DESCRIPTION, "Icon": IDENTIFIER,
                    "Exec": f"/{BINARY} %u", "StartupWMClass": IDENTIFIER}
        self.assertEqual({k: entry.get(k) for k in expected}, expected)
        self.assertTrue(entry.get("Categories"))
        self.assertEqual(entry.get("Keywords"), "Vemla;Plorvex;Earn;\u067e\u0644\u0648\u0631\u06a9\u0633;")

    def test_metainfo_describes_the_same_application(self):
        path = destdir / METAINFO
        validate("appstreamcli", "validate", "--no-net", str(path))
        root = ET.parse(path).getroot()
        found = {tag: root.findtext(tag) for tag in ("id", "name", "summary", "launchable", "provides/binary")}
        self.assertEqual(found, {"id": IDENTIFIER, "name": PRODUCT_NAME, "summary": DESCRIPTION,
                                 "launchable": f"{IDENTIFIER}.desktop", "provides/binary": Path(BINARY).name})

    def test_release_is_dated_alike_everywhere_and_never_by_the_build(self):
        releases = ET.parse(destdir / METAINFO).getroot().findall("releases/release")
        self.assertEqual([r.get("version") for r in releases[:1]], [VERSION])
        date = releases[0].get("date", "")
        self.assertRegex(date, r"^\d{4}-\d{2}-\d{2}$")
        changelog = gzip.decompress((destdir / CHANGELOG).read_bytes()).decode()
        trailer = re.search(r"^ -- .+>  \w{3}, (\d{2}) (\w{3}) (\d{4}) 00:00:00 \+0000$", changelog, re.M)
        self.assertIsNotNone(trailer, changelog)
        months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()
        day, month, year = trailer.groups()
        self.assertEqual(f"{year}-{months.index(month) + 1:02d}-{day}", date)
        self.assertRegex((destdir / COPYRIGHT).read_text(), rf"Copyright \(C\) {date[:4]} Vemla\.")
        self.assertIn(f'"{date}" "Vemla\\-plorvex {VERSION}"', gzip.decompress((destdir / MANUAL).read_bytes()).decode())
        # Configured again later, the build makes every packaged text again byte for byte.
        again = scratch / "configured-again"
        build = Path(os.environ["VEMLA_BUILD_DIR"])
        source = Path(__file__).resolve().parents[2]
        result = subprocess.run([os.environ["VEMLA_CMAKE"], "-S", str(source), "-B", str(again), "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                                capture_output=True, text=True, timeout=240)
        self.assertEqual(result.returncode, 0, result.stderr)
        for name in CONFIGURED:
            with self.subTest(file=name):
                self.assertEqual((again / "packaging" / name).read_bytes(), (build / "packaging" / name).read_bytes())

    def test_manual_page_tells_the_arguments_switches_environment_and_files(self):
        text = manual_text(destdir / MANUAL)
        self.assertTrue(text.startswith("VEMLA-PLORVEX(1)"), text[:80])
        self.assertIn("NAME vemla-plorvex - ", text)
        for told in MANUAL_TELLS:
            with self.subTest(told=told):
                self.assertIn(told, text)

    def test_prefixes_a_desktop_must_quote_or_resolve_and_a_second_install(self):
        cases = [
            # Blanks, quotes, "$", "`", "%" and a field code in the prefix: the
            # Exec line must still start exactly this program with the link.
            (str(scratch / "with space's \"quoted\" $HOME `x` 100% %u"), scratch),
            # A relative prefix is where the install ran; the entry names it in full.
            ("relative/../prefix", scratch / "cwd"),
        ]
        for given, cwd in cases:
            with self.subTest(prefix=given):
                cwd.mkdir(parents=True, exist_ok=True)
                prefix = Path(os.path.normpath(cwd / given))
                first = install(given, cwd=cwd)
                self.assertEqual(first.returncode, 0, first.stderr)
                self.assertEqual(files_under(prefix), {p.removeprefix("usr/") for p in INSTALLED})
                entry_path = prefix / "share/applications" / f"{IDENTIFIER}.desktop"
                self.assertEqual(validate("desktop-file-validate", str(entry_path)), "")
                argv = exec_argv(desktop_entry(entry_path)["Exec"], "--vemla-signin-state")
                self.assertEqual(argv, [str(prefix / "bin/vemla-plorvex"), "--vemla-signin-state"])
                env = world.app_env(extra={"DISPLAY": None})
                result = subprocess.run(argv, env=env, cwd="/", capture_output=True, text=True, timeout=30)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, SIGNED_OUT, ""))

                # A second install over the first changes nothing and says so.
                before = {p: (prefix / p).read_bytes() for p in files_under(prefix)}
                second = install(given, cwd=cwd)
                self.assertEqual(second.returncode, 0, second.stderr)
                self.assertEqual({p: (prefix / p).read_bytes() for p in files_under(prefix)}, before)
                self.assertRegex(second.stdout, r"Up-to-date: .*/share/applications/" + IDENTIFIER + r"\.desktop")

    def test_a_prefix_no_desktop_entry_can_carry_fails_clearly(self):
        result = install(str(scratch / "line\nbreak"))
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("holds a line break or tab", result.stderr)


class PackageTest(unittest.TestCase):
    def test_contents_are_the_installed_files(self):
        listing = run(["dpkg-deb", "-c", os.environ["VEMLA_PACKAGE"]]).stdout.decode().splitlines()
        entries = {}
        for line in listing:
            mode, owner, _size, _date, _time, name = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            if not mode.startswith("d"):
                entries[name.removeprefix("./")] = mode
        self.assertEqual(set(entries), files_under(destdir))
        self.assertEqual(files_under(unpacked), INSTALLED)
        self.assertEqual(entries[BINARY], "-rwxr-xr-x")
        # What the package holds is what the install made, the binary apart
        # (the package's is stripped).
        for path in INSTALLED - {BINARY}:
            self.assertEqual((unpacked / path).read_bytes(), (destdir / path).read_bytes(), path)

    def test_control_fields(self):
        def field(name: str) -> str:
            return run(["dpkg-deb", "-f", os.environ["VEMLA_PACKAGE"], name]).stdout.decode().strip()

        self.assertEqual((field("Package"), field("Version")), (DEB_NAME, VERSION))
        # The shared sign-in keeps its record in a Secret Service.
        self.assertEqual(field("Recommends"), "xdg-utils, gnome-keyring")
        self.assertEqual(Path(os.environ["VEMLA_PACKAGE"]).name, f"{DEB_NAME}_{VERSION}_{field('Architecture')}.deb")
        depends = {d.split()[0] for d in field("Depends").split(", ")}
        # Every library the binary links comes from a package the package depends on.
        needed = [line.split()[1] for line in run(["objdump", "-p", str(unpacked / BINARY)]).stdout.decode().splitlines()
                  if line.strip().startswith("NEEDED")]
        self.assertIn("libwebkit2gtk-4.1.so.0", needed)
        for library in needed:
            owner = library_package(library)
            with self.subTest(library=library, package=owner):
                self.assertIn(owner, depends)


def hardening_check(path: str | Path, *skip: str) -> tuple[int, dict[str, bool]]:
    """hardening-check's status on path, and whether each line of HARDENED says yes."""
    try:
        result = subprocess.run(["hardening-check", "--nocfprotection", *skip, str(path)],
                                capture_output=True, text=True, timeout=120)
    except FileNotFoundError:
        raise AssertionError("hardening-check (package devscripts) is missing; ./dev installs it") from None
    said = dict(line.strip().split(": ", 1) for line in result.stdout.splitlines()[1:] if ": " in line)
    return result.returncode, {name: said.get(name, "").startswith("yes") for name in HARDENED}


def library_package(library: str) -> str:
    """The Debian package that ships the shared library `library` here."""
    paths = [line.split(" => ")[1] for line in run(["ldconfig", "-p"]).stdout.decode().splitlines()
             if line.strip().startswith(library + " ") and " => " in line]
    for path in paths:
        real = Path(path)
        for candidate in (str(real), str(real).removeprefix("/usr"), "/usr" + str(real)):
            found = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
            if found.returncode == 0:
                return found.stdout.split(":")[0]
    raise AssertionError(f"no package ships {library} ({paths})")


# A build made without Debian's flags on purpose (the sanitizer build) has
# nothing here to check.
@unittest.skipUnless(os.environ.get("VEMLA_HARDENED", "1") == "1", "built without the hardening flags")
class HardeningTest(unittest.TestCase):
    def test_packaged_binary_is_hardened_as_debian_builds(self):
        status, lines = hardening_check(unpacked / BINARY)
        self.assertEqual(lines, dict.fromkeys(HARDENED, True))
        self.assertEqual(status, 0)

    def test_bench_floors_are_built_with_the_same_flags(self):
        floors = [p for p in os.environ.get("VEMLA_BENCH_FLOORS", "").split(":") if p]
        if not floors:
            self.skipTest("the bench floors are not built")
        for floor in floors:
            with self.subTest(floor=Path(floor).name):
                # A bare program may hold no function that the stack protector
                # guards; its debug information tells that it was compiled with it.
                status, lines = hardening_check(floor, "--nostackprotector")
                self.assertEqual({k: v for k, v in lines.items() if k != "Stack protected"},
                                 {k: True for k in HARDENED if k != "Stack protected"})
                self.assertEqual(status, 0)
                info = run(["readelf", "--debug-dump=info", floor]).stdout.decode(errors="replace")
                producers = [line for line in info.splitlines() if "DW_AT_producer" in line]
                self.assertTrue(producers, "no debug information")
                for producer in producers:
                    self.assertIn("-fstack-protector-strong", producer)


class InstalledRunTest(unittest.TestCase):
    def test_signin_state_needs_no_display(self):
        env = world.app_env(extra={"DISPLAY": None})
        result = subprocess.run([str(unpacked / BINARY), "--vemla-signin-state"], env=env,
                                capture_output=True, text=True, timeout=30)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, SIGNED_OUT, ""))

    def test_window_carries_the_identity_of_the_desktop_entry(self):
        with world.start_app(env=NO_SIGNIN) as app:
            self.assertEqual(app.wait_report("loaded")["href"], PANEL_URL)
            window = app.main_window()
            self.assertEqual(window.title(), ENGLISH_TITLE)
            wm_class = desktop_entry(unpacked / ENTRY)["StartupWMClass"]
            # The desktop matches the window's class, and its instance name, to the entry.
            self.assertEqual(window.wm_class().strip(),
                             f'WM_CLASS(STRING) = "{IDENTIFIER}", "{wm_class}"')


if __name__ == "__main__":
    unittest.main(verbosity=2)
