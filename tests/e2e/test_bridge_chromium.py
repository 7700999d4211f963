"""A Bridge driving a real headless Chromium from the host: launch_chrome
starts it with the staged extension, the extension dials in, answers a request
by hand and reports itself, and a scanner made over the bridge lists, opens and
closes tabs through it (the tab requests are all the stand-in extension
answers). A Chrome that ends before the extension dials in is named at once."""
from __future__ import annotations

import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

from Vornesk.web import agent_native
from test_route_action_debug import host_env  # noqa: F401  (fixture)

ROOT = Path(__file__).resolve().parents[2]
LAUNCHER_DIR = ROOT / "tests" / "support" / "bin"
# A bound on how long a wait for the browser may take; a failure guard, not a
# measurement.
GUARD_S = 90


@pytest.fixture
def args_log(tmp_path, monkeypatch) -> Path:
    """The test launcher first on PATH, recording each browser command line here."""
    monkeypatch.setenv("PATH", f"{LAUNCHER_DIR}:{os.environ.get('PATH', '')}")
    log = tmp_path / "chromium-args"
    monkeypatch.setenv("AGENT_CHROMIUM_ARGS_LOG", str(log))
    return log


def wait_for_titled_tab(bridge, url: str, title: str) -> list:
    """The extension's tab list once it shows the tab of `url` with the page's
    own title. Until the page has given its title, Chrome titles the tab with
    its address, so a title that is merely there is not yet the page's."""
    tabs = []
    deadline = time.monotonic() + GUARD_S
    while not any(t["url"] == url and t["title"] == title for t in tabs):
        assert time.monotonic() < deadline, tabs
        time.sleep(0.1)
        tabs = bridge.request({"type": "tabs"})
    return tabs


def profile_held(profile: Path) -> bool:
    """Whether the process named by the profile's lock still runs (a zombie
    does not count), as the module judges it."""
    try:
        pid = os.readlink(profile / "SingletonLock").rsplit("-", 1)[-1]
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat.rsplit(")", 1)[-1].split()[0] != "Z"


def test_launch_connect_request_and_scan_over_the_bridge(tmp_path, args_log, page_server, kill_browsers):
    profile = tmp_path / "profile"
    page = page_server.url("/forms.html")

    bridge = agent_native.Bridge(dest=str(tmp_path / "VorneskBridge"))
    try:
        assert bridge.launch_chrome(profile=str(profile), chrome_args=("--headless", page)) is None
        assert bridge.wait_connected(60) is True
        assert bridge.connected() is True
        assert args_log.read_text().splitlines() == [
            f"--user-data-dir={profile}", "--no-first-run", "--no-default-browser-check",
            f"--disable-extensions-except={bridge.staged}",
            "--disable-features=DisableDisableExtensionsExceptCommandLineSwitch",
            "--headless", page]

        tabs = wait_for_titled_tab(bridge, page, "Forms")
        assert any(t["url"] == page and isinstance(t["id"], int) for t in tabs), tabs
        assert f"VorneskBridge connected: {bridge.extension_id}" in bridge.notices()
        assert bridge.notices() == []

        # An error answer from the extension is the request's message.
        try:
            bridge.request({"type": "no_such_request"}, timeout=5)
            raise AssertionError("an unsupported request succeeded")
        except agent_native.ScannerError as e:
            assert str(e) == "unsupported request type: no_such_request"

        scanner = agent_native.BrowserScanner.over_bridge(bridge)
        assert scanner.port == 0
        listed = scanner.tabs()
        assert "Forms" in listed and "127.0.0.1" in listed, listed
    finally:
        kill_browsers(profile)


def test_take_chrome_quits_a_chrome_without_the_extension_and_brings_it_back(
        tmp_path, args_log, start_chromium, xvfb, capfd):
    running = start_chromium()  # holds its profile, no extension
    bridge = agent_native.Bridge(dest=str(tmp_path / "VorneskBridge"))

    bridge.take_chrome(profile=str(running.user_data_dir))

    assert running.process.wait(timeout=5) is not None  # the first Chrome was asked to quit
    assert ("Quit the Chrome running without the Vornesk extension; it comes back with its tabs."
            in capfd.readouterr().out)
    args = args_log.read_text().splitlines()
    assert args[:4] == [f"--user-data-dir={running.user_data_dir}", "--no-first-run",
                        "--no-default-browser-check", "--restore-last-session"]
    assert bridge.connected() is True
    assert isinstance(bridge.request({"type": "tabs"}), list)

    # With the extension on the line, a second take starts and quits nothing.
    args_log.unlink()
    bridge.take_chrome(profile=str(running.user_data_dir))
    assert not args_log.exists()
    assert bridge.connected() is True


def test_scanner_over_the_bridge_starts_a_chrome_that_closed_again(
        tmp_path, args_log, page_server, kill_browsers, capfd):
    profile = tmp_path / "profile"
    page = page_server.url("/forms.html")

    bridge = agent_native.Bridge(dest=str(tmp_path / "VorneskBridge"))
    try:
        bridge.launch_chrome(profile=str(profile), chrome_args=("--headless", page))
        assert bridge.wait_connected(60) is True
        scanner = agent_native.BrowserScanner.over_bridge(bridge)
        scanner.start()
        capfd.readouterr()

        kill_browsers(profile)
        # Until the killed Chrome has ended, it still holds the profile.
        deadline = time.monotonic() + GUARD_S
        while profile_held(profile):
            assert time.monotonic() < deadline, "the killed Chrome did not end"
            time.sleep(0.1)
        # The first look may only find the line to the dead Chrome broken; the
        # next one sees the profile free and starts Chrome again.
        for _ in range(2):
            try:
                scanner.start()
                break
            except agent_native.ScannerError:
                pass
        assert ("The browser closed unexpectedly: reopened it, bringing back the agent's tabs"
                in capfd.readouterr().out)
        assert bridge.connected() is True
        # Started again the way launch_chrome recorded it.
        assert args_log.read_text().splitlines()[-2:] == ["--headless", page]
        assert "127.0.0.1" in scanner.tabs()
    finally:
        kill_browsers(profile)


# The tab work of a scanner over the bridge, in a fresh host process (routing
# an action makes the controller's folders in the web folder copy).
TABS_OVER_THE_BRIDGE = r'''
import json, re, sys, time
from Vornesk.web import agent_native as an

profile, page = sys.argv[1], sys.argv[2]
bridge = an.Bridge()
bridge.launch_chrome(profile=profile, chrome_args=("--headless", page))
assert bridge.wait_connected(60)
# The tab list below names the page by its title: wait until the extension's
# list (the scanner's source) shows it.
while not any(t["url"] == page and t["title"] == "Forms" for t in bridge.request({"type": "tabs"})):
    time.sleep(0.1)
scanner = an.BrowserScanner.over_bridge(bridge)
# The only tab shows a page: the scanner opens a blank one of its own and binds it.
scanner.start()
opened = scanner.tabs()
blank_tab = next(int(m.group(1)) for m in re.finditer(r"\[(\d+)\][^\n]*about:blank", opened))
# Closing the bound tab moves the scanner to the one left.
closed = an._route_action_debug(scanner, {"type": "close_tab", "id": blank_tab})
print(json.dumps({"opened": opened, "closed": closed, "after": scanner.tabs(),
                  "listed": bridge.request({"type": "tabs"})}))
'''


def test_a_scanner_over_the_bridge_lists_opens_and_closes_tabs(host_env, page_server, kill_browsers):
    env, tmp = host_env
    env = dict(env, PATH=f"{LAUNCHER_DIR}:{os.environ.get('PATH', '')}")
    profile = tmp / "profile"
    page = page_server.url("/forms.html")
    try:
        done = subprocess.run([sys.executable, "-c", TABS_OVER_THE_BRIDGE, str(profile), page], env=env,
                              cwd=tmp / "cwd", capture_output=True, text=True, timeout=180)
    finally:
        kill_browsers(profile)
    assert done.returncode == 0, done.stdout + done.stderr
    out = json.loads(done.stdout.splitlines()[-1])
    assert "Forms" in out["opened"] and "about:blank" in out["opened"], out["opened"]
    assert out["closed"]["status"] == "success", out["closed"]
    assert "127.0.0.1" in out["after"] and "about:blank" not in out["after"], out["after"]
    assert [t["url"] for t in out["listed"]] == [page]


def test_take_chrome_names_a_chrome_that_ended_before_the_extension_dialled_in(tmp_path, monkeypatch):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    stand_in = bin_dir / "chromium"
    stand_in.write_text("#!/bin/sh\necho 'Missing X server or $DISPLAY' >&2\nexit 1\n")
    stand_in.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}:/usr/bin:/bin")
    bridge = agent_native.Bridge(dest=str(tmp_path / "VorneskBridge"))
    with pytest.raises(agent_native.ScannerError) as failed:
        bridge.take_chrome(profile=str(tmp_path / "profile"))
    assert failed.value.args == (
        "Chrome started, but the Vornesk extension did not dial in (check that this Chrome still accepts "
        "the extension launch flags): Chrome exited with status 1; standard error ended with: "
        "Missing X server or $DISPLAY",)
