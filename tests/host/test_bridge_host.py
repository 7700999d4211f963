"""The Bridge class as a host script sees it without a browser: a fresh
bridge's properties, notices, the argument refusals, a request with nobody on
the line, a launch with no browser to find, and BrowserScanner.over_bridge
sharing the bridge state."""
from __future__ import annotations

import json
import re
import time
from pathlib import Path

import pytest

from Vornesk.web import agent_native

NOT_CONNECTED = ("VorneskBridge is not connected: Chrome is not running with the extension, "
                 "or the extension has not dialled in yet")


def registered_ports(staged: str) -> list[int]:
    text = (Path(staged) / "config.json").read_text()
    return [entry["port"] for entry in json.loads(text)["bridges"]]


def test_surface_texts():
    assert agent_native.Bridge.__text_signature__ == "(dest=None, src=None)"
    assert agent_native.Bridge.__doc__.startswith(
        "`agent_native.Bridge`: the server side of extension mode, for Python. Staging the\n")
    assert agent_native.Bridge.request.__text_signature__ == "($self, payload, timeout=10.0)"
    assert agent_native.Bridge.request.__doc__.endswith(
        'One request to the extension by hand: `{"type": ..., ...}` in, its result out.')
    assert agent_native.BrowserScanner.over_bridge.__text_signature__ == (
        "(bridge, frontend_callback=None, out_dir=None, single_tab=False)")
    names = list(agent_native.__all__)
    assert names.index("Bridge") == names.index("stage_bridge") + 1


def test_fresh_bridge_with_the_default_folder(tmp_path, monkeypatch):
    monkeypatch.setenv("Vornesk_BRIDGE_DEST", str(tmp_path / "staged"))
    bridge = agent_native.Bridge()
    assert bridge.staged == str(tmp_path / "staged")
    assert re.fullmatch(r"[a-p]{32}", bridge.extension_id)
    assert re.fullmatch(r"[0-9a-f]{48}", bridge.token)
    assert isinstance(bridge.port, int) and bridge.port > 0
    assert registered_ports(bridge.staged) == [bridge.port]
    assert bridge.connected() is False
    assert bridge.notices() == []
    assert bridge.notices() == []
    started = time.monotonic()
    assert bridge.wait_connected(-5) is False
    assert bridge.wait_connected(float("nan")) is False
    assert time.monotonic() - started < 1.0


def test_request_with_nobody_on_the_line(tmp_path):
    bridge = agent_native.Bridge(dest=str(tmp_path / "staged"))
    started = time.monotonic()
    with pytest.raises(agent_native.ScannerError) as raised:
        bridge.request({"type": "tabs"})
    assert str(raised.value) == NOT_CONNECTED
    assert time.monotonic() - started >= 2.9


def test_argument_refusals(tmp_path):
    bridge = agent_native.Bridge(dest=str(tmp_path / "staged"))
    cases = [
        (lambda: agent_native.Bridge(dest=tmp_path / "other"), TypeError, "argument 'dest': "),
        (lambda: agent_native.Bridge(src=b"x"), TypeError, "argument 'src': "),
        (lambda: bridge.launch_chrome(chrome_args="--headless"), TypeError, "argument 'chrome_args': "),
        (lambda: bridge.launch_chrome(chrome_args=5), TypeError, "argument 'chrome_args': "),
        (lambda: bridge.launch_chrome(chrome_args=["--a", 1]), TypeError, "argument 'chrome_args': "),
        (lambda: bridge.launch_chrome(restore=None), TypeError, "argument 'restore': "),
        (lambda: bridge.launch_chrome(profile=Path("p")), TypeError, "argument 'profile': "),
        (lambda: bridge.take_chrome(profile=1), TypeError, "argument 'profile': "),
        (lambda: bridge.wait_connected(None), TypeError, "argument 'timeout': "),
        (lambda: bridge.wait_connected(float("inf")), ValueError, "argument 'timeout': "),
        (lambda: bridge.request({"type": "tabs"}, timeout="1"), TypeError, "argument 'timeout': "),
        (lambda: bridge.request(), TypeError, "Bridge.request() missing 1 required positional argument"),
        (lambda: agent_native.BrowserScanner.over_bridge(42), TypeError,
         "argument 'bridge': 'int' object cannot be converted to 'Bridge'"),
    ]
    for call, kind, text in cases:
        with pytest.raises(kind) as raised:
            call()
        assert str(raised.value).startswith(text), str(raised.value)
    assert "Sequence" in str(pytest.raises(TypeError, bridge.launch_chrome, chrome_args=5).value)


def test_launch_without_a_browser_keeps_the_bridge_usable(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    bridge = agent_native.Bridge(dest=str(tmp_path / "staged"))
    with pytest.raises(agent_native.ScannerError) as raised:
        bridge.launch_chrome()
    assert str(raised.value) == "no browser found: install Google Chrome to use web mode"
    assert bridge.connected() is False


def test_open_failure_is_a_scanner_error(tmp_path):
    with pytest.raises(agent_native.ScannerError) as raised:
        agent_native.Bridge(dest=str(tmp_path / "d"), src=str(tmp_path / "missing"))
    assert str(raised.value).startswith("could not open the bridge to VorneskBridge: ")


def test_scanner_over_a_bridge_keeps_the_bridge_open(tmp_path):
    bridge = agent_native.Bridge(dest=str(tmp_path / "staged"))
    staged, port = bridge.staged, bridge.port
    scanner = agent_native.BrowserScanner.over_bridge(bridge, out_dir=str(tmp_path / "scans"))
    assert isinstance(scanner, agent_native.BrowserScanner)
    assert scanner.port == 0
    assert scanner.out_dir == str(tmp_path / "scans")
    del bridge
    assert registered_ports(staged) == [port]
    del scanner
    assert registered_ports(staged) == []
