"""Text arguments that become file or folder paths refuse a NUL: the system
would cut the path there and act on another folder (for launch_chrome, a
profile "a" in the current folder)."""
from __future__ import annotations

import pytest

from Vornesk.web import agent_native


@pytest.fixture
def bridge(tmp_path):
    return agent_native.Bridge(dest=str(tmp_path / "staged"))


CASES = [
    ("profile_dir", lambda b: agent_native.launch_chrome(1, True, "a\0b")),
    ("out_dir", lambda b: agent_native.BrowserScanner(1, None, "a\0b")),
    ("out_dir", lambda b: agent_native.BrowserScanner.over_bridge(b, None, "a\0b")),
    ("dest", lambda b: agent_native.stage_bridge(dest="a\0b")),
    ("src", lambda b: agent_native.stage_bridge(dest="d", src="a\0b")),
    ("dest", lambda b: agent_native.Bridge(dest="a\0b")),
    ("profile", lambda b: b.launch_chrome("a\0b")),
    ("profile", lambda b: b.take_chrome(profile="a\0b")),
    ("profile", lambda b: agent_native.bridge_test(["--headless=new"], "a\0b")),
]


@pytest.mark.parametrize("name, call", CASES)
def test_nul_in_a_path_argument_is_refused(name, call, bridge, tmp_path, monkeypatch):
    work = tmp_path / "cwd"
    work.mkdir()
    monkeypatch.chdir(work)
    with pytest.raises(ValueError) as raised:
        call(bridge)
    assert str(raised.value) == f"argument '{name}': embedded null character"
    assert list(work.iterdir()) == []  # nothing made under the cut name

