"""Launching Chromium through the module: a fresh headless launch, attaching,
the profile lock, new tabs, and a visible launch under Xvfb."""
from __future__ import annotations

import base64
import json
import os
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "host"))

from Vornesk.web import agent_native  # noqa: E402

LAUNCHER_DIR = ROOT / "tests" / "support" / "bin"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_json(port: int, path: str):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as r:
        return json.loads(r.read())


def lock_pid(profile: Path) -> int | None:
    try:
        return int(os.readlink(profile / "SingletonLock").rsplit("-", 1)[1])
    except (OSError, ValueError, IndexError):
        return None


def stop_browser(profile: Path) -> None:
    """Ends the browser holding `profile` (SIGTERM, then SIGKILL)."""
    pid = lock_pid(profile)
    if pid is None:
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    for _ in range(100):
        if not Path(f"/proc/{pid}").exists():
            return
        time.sleep(0.1)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


@pytest.fixture
def browser_env(tmp_path, monkeypatch):
    """The test launcher first on PATH, its argv record, a private HOME, and
    every profile made through `profile()` stopped afterwards."""
    monkeypatch.setenv("PATH", f"{LAUNCHER_DIR}:{os.environ.get('PATH', '')}")
    args_log = tmp_path / "chromium-args"
    monkeypatch.setenv("AGENT_CHROMIUM_ARGS_LOG", str(args_log))
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    profiles: list[Path] = []

    class Env:
        log = args_log

        @staticmethod
        def profile(name: str) -> Path:
            p = tmp_path / name
            profiles.append(p)
            return p

        @staticmethod
        def args() -> list[str]:
            return args_log.read_text().splitlines()

    yield Env
    for p in profiles:
        stop_browser(p)


def expected_args(port: int, profile: Path, headless: bool) -> list[str]:
    tail = ["--window-size=1920,1080", "--headless=new"] if headless else ["--start-maximized"]
    return [f"--remote-debugging-port={port}", f"--user-data-dir={profile}", "--no-first-run",
            "--no-default-browser-check", "--disable-backgrounding-occluded-windows",
            "--disable-renderer-backgrounding", "--disable-background-timer-throttling",
            *tail, "about:blank"]


def test_headless_launch_attach_and_profile_lock(browser_env, capfd):
    port = free_port()
    profile = browser_env.profile("profile")

    assert agent_native.launch_chrome(port, True, str(profile)) is True
    out = capfd.readouterr().out
    assert out.endswith(f"Created browser profile at {profile}\n"
                        f"Chromium launched on port {port} (headless)\n")
    assert browser_env.args() == expected_args(port, profile, headless=True)
    assert stat.S_IMODE(profile.stat().st_mode) == 0o700
    # No page-tab guard for a headless browser (it has no focus to take).
    assert not (Path(os.environ["HOME"]) / "Library/Caches/Vornesk").exists()
    default = json.loads((profile / "Local State").read_text())["profile"]["info_cache"]["Default"]
    assert default["name"] == "Vornesk"
    assert default["is_using_default_name"] is False
    assert default["avatar_icon"] == "chrome://theme/IDR_PROFILE_AVATAR_31"
    assert default["is_using_default_avatar"] is False

    # A browser already on the port is attached to, whatever profile is asked
    # for: nothing is launched and no folder is made.
    browser_env.log.unlink()
    elsewhere = browser_env.profile("never-made")
    assert agent_native.launch_chrome(port=port, headless=True, profile_dir=str(elsewhere)) is False
    assert capfd.readouterr().out == f"Attached to Chrome already on port {port}\n"
    assert not elsewhere.exists()
    assert not browser_env.log.exists()

    # The same profile on another port is refused while the browser holds it.
    other_port = free_port()
    with pytest.raises(agent_native.ScannerError) as refused:
        agent_native.launch_chrome(other_port, True, str(profile))
    assert refused.value.args == (
        f"another Chrome is already using the profile at {profile} \u2014 close it, "
        "or run with a different browser profile",)
    assert not browser_env.log.exists()

    # A page tab is there: nothing opened. Close every page tab: one is opened.
    assert agent_native.ensure_tab(port) is False
    pages = [t for t in http_json(port, "/json/list") if t["type"] == "page"]
    assert pages
    for page in pages:
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/json/close/{page['id']}", timeout=5).read()
        except urllib.error.HTTPError:
            pass  # the settings tab may have closed in the meantime
    # A bound on the wait for the tabs to close; a failure guard, not a
    # measurement.
    deadline = time.monotonic() + 60
    while [t for t in http_json(port, "/json/list") if t["type"] == "page"]:
        assert time.monotonic() < deadline, "the page tabs did not close"
        time.sleep(0.1)
    assert agent_native.ensure_tab(port=port) is True
    pages = [t for t in http_json(port, "/json/list") if t["type"] == "page"]
    assert [p["url"] for p in pages] == ["about:blank"]

    # The restore-on-startup preference was set through the settings page
    # (Chrome writes it out when it shuts down).
    stop_browser(profile)
    prefs = json.loads((profile / "Default" / "Preferences").read_text())
    assert prefs["session"]["restore_on_startup"] == 5


def test_ensure_tab_without_a_browser_names_the_port():
    port = free_port()
    with pytest.raises(agent_native.ScannerError) as failed:
        agent_native.ensure_tab(port)
    assert str(failed.value).startswith(f"could not open a tab on port {port}: ")


def test_launch_without_a_browser_on_path(browser_env, monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    profile = browser_env.profile("p")
    with pytest.raises(agent_native.ScannerError) as failed:
        agent_native.launch_chrome(free_port(), True, str(profile))
    assert str(failed.value) == "no browser found: install Google Chrome to use web mode"
    # The folder was prepared before the search, and stays.
    assert json.loads((profile / "Local State").read_text())["profile"]["info_cache"]["Default"][
        "name"] == "Vornesk"


def port_answers(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def hold_port() -> tuple[int, list[socket.socket]]:
    """A port held on both loopback addresses: Chromium falls back from
    127.0.0.1 to [::1], so only both keep it from serving the port."""
    v4 = socket.socket()
    v4.bind(("127.0.0.1", 0))
    v4.listen()
    port = v4.getsockname()[1]
    v6 = socket.socket(socket.AF_INET6)
    v6.bind(("::1", port))
    v6.listen()
    return port, [v4, v6]


def read_until(stream, marker: bytes, *, reads: int = 2000) -> bytes:
    """Reads `stream` until `marker` shows; fails at its end or after `reads`
    quiet half-seconds rather than hang."""
    seen = b""
    for _ in range(reads):
        ready, _, _ = select.select([stream], [], [], 0.5)
        if not ready:
            continue
        chunk = stream.read1(65536)
        assert chunk, f"the browser ended before {marker!r}: {seen[-500:]!r}"
        seen += chunk
        if marker in seen:
            return seen
    pytest.fail(f"no {marker!r} from the browser")


def test_a_browser_of_ours_left_without_its_port_does_not_hold_the_profile(browser_env):
    """The state a lost port race leaves: something held the port the moment
    ours was started for it, so ours runs on the profile without a debug
    port, and the holder is gone. The next launch on that port and profile
    starts a browser that serves both, in place of refusing the profile for
    good."""
    port, held = hold_port()
    profile = browser_env.profile("profile")
    stray = subprocess.Popen(["chromium", f"--remote-debugging-port={port}", f"--user-data-dir={profile}",
                              "--headless=new", "about:blank"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    try:
        read_until(stray.stderr, b"Cannot start http server for devtools")
        assert lock_pid(profile) == stray.pid
        for s in held:
            s.close()
        assert not port_answers(port)

        assert agent_native.launch_chrome(port, True, str(profile)) is True
        assert stray.wait(timeout=60) is not None
        holder = lock_pid(profile)
        assert holder not in (None, stray.pid)
        assert any(t["type"] == "page" for t in http_json(port, "/json/list"))
    finally:
        for s in held:
            s.close()
        if stray.poll() is None:
            os.killpg(stray.pid, signal.SIGKILL)
        stray.stderr.close()

    # A browser of ours on the profile that serves its port is attached to,
    # and one started for another port is still refused.
    assert agent_native.launch_chrome(port, True, str(profile)) is False
    with pytest.raises(agent_native.ScannerError, match="another Chrome is already using the profile"):
        agent_native.launch_chrome(free_port(), True, str(profile))


class DevTools:
    """Just enough of a WebSocket client to ask the browser about its window."""

    def __init__(self, port: int):
        url = http_json(port, "/json/version")["webSocketDebuggerUrl"]
        path = url.split(f":{port}", 1)[1]
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        assert b" 101 " in head.split(b"\r\n", 1)[0]
        self.next_id = 0

    def _recv_exact(self, n: int) -> bytes:
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            assert chunk
            data += chunk
        return data

    def call(self, method: str, params: dict | None = None, allow_error: bool = False):
        self.next_id += 1
        payload = json.dumps({"id": self.next_id, "method": method, "params": params or {}}).encode()
        mask = os.urandom(4)
        n = len(payload)
        header = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n))
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        while True:
            b0, b1 = self._recv_exact(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._recv_exact(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._recv_exact(8))[0]
            body = self._recv_exact(n)
            if b0 & 0x0F != 1:
                continue
            msg = json.loads(body)
            if msg.get("id") == self.next_id:
                if allow_error and "error" in msg:
                    return None
                assert "error" not in msg, msg
                return msg["result"]

    def close(self):
        self.sock.close()


def zombie_children() -> list[int]:
    me = os.getpid()
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            text = (entry / "stat").read_text()
        except OSError:
            continue
        fields = text.rsplit(")", 1)[1].split()
        if fields[0] == "Z" and int(fields[1]) == me:
            found.append(int(entry.name))
    return found


def window_bounds(port: int) -> tuple:
    devtools = DevTools(port)
    try:
        # A tab the launch replaces may close between the list and the
        # question: the window is asked of a tab that is still open. The
        # deadline is a failure guard, not a measurement.
        deadline = time.monotonic() + 60
        window = None
        while window is None:
            assert time.monotonic() < deadline, "no page tab stayed open"
            for page in devtools.call("Target.getTargets")["targetInfos"]:
                if page["type"] == "page":
                    window = devtools.call("Browser.getWindowForTarget", {"targetId": page["targetId"]},
                                           allow_error=True)
                    if window is not None:
                        break
            else:
                time.sleep(0.1)
        b = devtools.call("Browser.getWindowBounds", {"windowId": window["windowId"]})["bounds"]
    finally:
        devtools.close()
    return b["left"], b["top"], b["width"], b["height"], b["windowState"]


def test_visible_launch_fits_the_window_and_starts_the_guard(browser_env, xvfb, capfd):
    # Fitting gives up silently when a request exceeds its 5 s limit, which a
    # heavily loaded machine can cause; a second launch tells that apart from
    # fitting that does not work.
    for attempt in range(2):
        port = free_port()
        profile = browser_env.profile(f"visible-{attempt}")
        assert agent_native.launch_chrome(port, False, str(profile)) is True
        assert capfd.readouterr().out.endswith(f"Chromium launched on port {port} (headful)\n")
        assert browser_env.args() == expected_args(port, profile, headless=False)
        bounds = window_bounds(port)
        stop_browser(profile)
        # 90 % of the 1600 x 1000 screen, centred (margins just under 5 %).
        if bounds == (79, 49, 1440, 900, "normal"):
            break
    assert bounds == (79, 49, 1440, 900, "normal")

    # The guard was spawned for the port (its lock file is made), ran this
    # module's page_tab_guard_serve, which has nothing to watch here, and was
    # reaped rather than left a zombie.
    assert (Path(os.environ["HOME"]) / "Library/Caches/Vornesk" / f"page_tab_guard-{port}.lock").exists()
    deadline = time.time() + 10
    while zombie_children() and time.time() < deadline:
        time.sleep(0.1)
    assert zombie_children() == []


def test_guard_command_imports_the_module_and_returns_off_macos(tmp_path):
    # The exact command the spawner gives the guard child, from the folder
    # launch_chrome computes (two levels above the web folder).
    port = free_port()
    done = subprocess.run(
        [sys.executable, "-c",
         f"from Vornesk.web.agent_native import page_tab_guard_serve; page_tab_guard_serve({port})"],
        env={**os.environ, "PYTHONPATH": str(ROOT / "host"), "HOME": str(tmp_path)}, cwd="/",
        capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


def processes_on(profile: Path) -> list[int]:
    """Every process whose command line names the profile folder."""
    marker = f"--user-data-dir={profile}".encode()
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if marker in (entry / "cmdline").read_bytes().split(b"\0"):
                found.append(int(entry.name))
        except OSError:
            pass
    return found


def test_a_browser_that_never_opens_its_port_is_stopped(browser_env):
    """Someone else holds the port (bound, not listening, on both loopback
    addresses): the launch gives up after its wait and stops the browser it
    started, so the profile is free for the next launch."""
    v4 = socket.socket()
    v4.bind(("127.0.0.1", 0))
    port = v4.getsockname()[1]
    v6 = socket.socket(socket.AF_INET6)
    v6.bind(("::1", port))
    profile = browser_env.profile("profile")
    try:
        with pytest.raises(agent_native.ScannerError) as failed:
            agent_native.launch_chrome(port, True, str(profile))
        assert failed.value.args == (f"Chromium did not open the debug port {port}",)
        assert processes_on(profile) == []
    finally:
        v4.close()
        v6.close()
    assert agent_native.launch_chrome(port, True, str(profile)) is True


def test_a_browser_that_ends_at_once_says_why(browser_env, tmp_path, monkeypatch):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    stand_in = bin_dir / "chromium"
    stand_in.write_text("#!/bin/sh\necho 'starting' >&2\necho 'Missing X server or $DISPLAY' >&2\nexit 1\n")
    stand_in.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}:/usr/bin:/bin")
    port = free_port()
    with pytest.raises(agent_native.ScannerError) as failed:
        agent_native.launch_chrome(port, True, str(browser_env.profile("p")))
    assert failed.value.args == (
        f"Chromium did not open the debug port {port}: Chromium exited with status 1; "
        "standard error ended with: starting | Missing X server or $DISPLAY",)
