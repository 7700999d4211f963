"""The module as the host sees it: import, registration, the exception types
and the constant; plus the stand-in host package the module leans on."""
from __future__ import annotations

import importlib
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
HOST = ROOT / "host"

ATTRIBUTE_TABLE = [
    "ScannerError", "CHROME_PORT", "BrowserScanner", "launch_chrome", "stage_bridge", "Bridge",
    "bridge_test", "is_blank_page", "blank_html", "ensure_tab", "page_tab_guard_serve",
    "AgentService", "LLMManager", "_tool_calls_to_steps_debug", "_main_tools_debug",
    "AgentResponseFormatter", "_route_action_debug", "compression_dump", "compression_entry",
    "decode_step", "encode_step", "decode_results", "encode_results", "wire_calls_from",
    "snapshot_turn", "_looks_native",
]


def run_python(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code], cwd=HOST, capture_output=True,
                          text=True, timeout=60)


def test_repeated_import_gives_the_same_module_and_registers_once(agent_native):
    del sys.modules["Vornesk.web.agent_native"]
    again = importlib.import_module("Vornesk.web.agent_native")
    assert again is agent_native
    names = agent_native.__all__
    assert names[:2] == ["ScannerError", "CHROME_PORT"]
    assert len(set(names)) == len(names)
    # registered names keep the table's order; absent ones are really absent
    assert names == [n for n in ATTRIBUTE_TABLE if n in names]
    for name in ATTRIBUTE_TABLE:
        assert hasattr(agent_native, name) == (name in names), name
    assert agent_native.__doc__ == ""


def test_both_import_names_share_one_module_and_subinterpreters_are_refused():
    r = run_python(
        "import sys, _xxsubinterpreters as sub\n"
        "import Vornesk.web.agent_native as a\n"
        "sys.path.insert(0, 'Vornesk/web')\n"
        "import agent_native as b\n"
        "assert a is b\n"
        "interp = sub.create()\n"
        "try:\n"
        "    sub.run_string(interp, 'import sys; sys.path.insert(0, \"Vornesk/web\"); import agent_native')\n"
        "except sub.RunFailedError as e:\n"
        "    print('refused:', e)\n")
    assert r.returncode == 0, r.stderr
    assert "refused: <class 'ImportError'>" in r.stdout
    assert "subinterpreters" in r.stdout


def test_constant_and_exception_types(agent_native):
    assert type(agent_native.CHROME_PORT) is int and agent_native.CHROME_PORT == 9222

    err = agent_native.ScannerError
    assert issubclass(err, RuntimeError)
    assert err.__doc__ == "The page scanner failed, or the browser stopped answering."
    assert err.__module__ == "agent_native" and err.__name__ == "ScannerError"
    assert err("gone").args == ("gone",)

    # The panic type is not a module attribute; it exists once, outside Exception.
    panics = [t for t in BaseException.__subclasses__() if t.__name__ == "PanicException"]
    assert len(panics) == 1
    assert not issubclass(panics[0], Exception)
    assert "PanicException" not in agent_native.__all__


# --------------------------------------------------------------------------
# The stand-in host package


def test_handoff_wrapping_is_found_again():
    from Vornesk.memory_compression.agent.service import extract_handoff, wrap_handoff

    for text in ["", "plain", "multi\nline\n", "mentions <handoff>\nand\n</handoff> inside"]:
        wrapped = wrap_handoff(text)
        assert isinstance(wrapped, str)
        assert extract_handoff(wrapped) == text
        assert extract_handoff("before\n" + wrapped + "\nafter") == text
    for no_handoff in ["", "nothing here", "<handoff> unterminated", None, 5]:
        assert extract_handoff(no_handoff) is None


def test_profiles_and_data_root_come_from_the_environment(monkeypatch, tmp_path):
    import Vornesk

    monkeypatch.setenv("Vornesk_DATA_ROOT", str(tmp_path))
    assert Vornesk.data_root() == tmp_path
    assert Vornesk.browser_profile_dir(None) == tmp_path / "browser_profiles" / "default"
    assert Vornesk.browser_profile_dir("work") == tmp_path / "browser_profiles" / "work"
    for bad in ["", ".", "..", "../x", "a/b", "a\\b"]:
        with pytest.raises(ValueError):
            Vornesk.browser_profile_dir(bad)
    monkeypatch.delenv("Vornesk_DATA_ROOT")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    assert Vornesk.data_root() == tmp_path / "home" / ".Vornesk"
    assert Vornesk.IS_COMPILED is False


def test_ensure_chrome_finds_a_browser_or_says_none(monkeypatch, tmp_path):
    from Vornesk.utils.chrome import ensure_chrome

    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake = bin_dir / "chromium"
    fake.write_text("#!/bin/sh\n")
    fake.chmod(0o755)
    monkeypatch.delenv("Vornesk_CHROME", raising=False)
    monkeypatch.setenv("PATH", str(bin_dir))
    assert ensure_chrome() == str(fake)
    monkeypatch.setenv("Vornesk_CHROME", str(fake))
    assert ensure_chrome() == str(fake)
    monkeypatch.delenv("Vornesk_CHROME")
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(FileNotFoundError):
        ensure_chrome()
    monkeypatch.setenv("Vornesk_CHROME", str(tmp_path / "missing"))
    with pytest.raises(FileNotFoundError):
        ensure_chrome()
