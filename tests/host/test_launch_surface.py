"""launch_chrome, ensure_tab and page_tab_guard_serve as the host calls them:
signatures, defaults and argument errors (no browser is started here)."""
from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "host"))

from Vornesk.web import agent_native  # noqa: E402


def test_signatures_and_docs():
    assert agent_native.launch_chrome.__text_signature__ == "(port=..., headless=False, profile_dir=None)"
    assert agent_native.launch_chrome.__doc__.startswith(
        "Open the CDP session the whole run hangs off. True if we launched it.\n")
    assert agent_native.ensure_tab.__text_signature__ == "(port)"
    assert agent_native.page_tab_guard_serve.__text_signature__ == "(port)"
    assert agent_native.page_tab_guard_serve.__doc__.endswith("Off macOS it returns at once.")


@pytest.mark.parametrize("call, error, message", [
    (lambda: agent_native.launch_chrome(70000), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: agent_native.launch_chrome(headless=1), TypeError, "argument 'headless': "),
    (lambda: agent_native.launch_chrome(profile_dir=5), TypeError, "argument 'profile_dir': "),
    (lambda: agent_native.ensure_tab(), TypeError, "ensure_tab() missing 1 required positional argument"),
    (lambda: agent_native.ensure_tab(port=-1), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: agent_native.page_tab_guard_serve("9222"), TypeError, "argument 'port': "),
])
def test_argument_errors(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value).startswith(message)


def test_guard_serve_returns_at_once_off_macos():
    assert agent_native.page_tab_guard_serve(port=9222) is None
