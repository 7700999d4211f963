"""The memory compressor's hand-off text: how it is wrapped into a history
entry and found again in one."""
from __future__ import annotations

_OPEN = "<handoff>\n"
_CLOSE = "\n</handoff>"


def wrap_handoff(text: str) -> str:
    """The hand-off as it is stored in the history."""
    return f"{_OPEN}{text}{_CLOSE}"


def extract_handoff(text) -> str | None:
    """The hand-off that ``wrap_handoff`` wrapped in ``text``, or None.

    The first opening marker and the last closing marker bound it, so a
    hand-off that itself mentions the markers comes back whole.
    """
    if not isinstance(text, str):
        return None
    start = text.find(_OPEN)
    if start < 0:
        return None
    end = text.rfind(_CLOSE)
    if end < start + len(_OPEN):
        return None
    return text[start + len(_OPEN):end]
