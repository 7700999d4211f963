"""Vornesk: the host package around the native module ``agent_native``.

This stand-in carries only what the module asks of its host: where the data
folder and the browser profiles live, whether the package runs compiled, a
Chrome check and the memory compressor's hand-off wrapping. Every value comes
from the environment or from arguments.
"""
from __future__ import annotations

import os
from pathlib import Path

# A frozen (compiled) host would launch helper processes through its own
# executable; this package always runs under a Python interpreter.
IS_COMPILED = False


def data_root() -> Path:
    """The folder for run data: $Vornesk_DATA_ROOT, else ~/.Vornesk."""
    configured = os.environ.get("Vornesk_DATA_ROOT")
    if configured:
        return Path(configured)
    return Path.home() / ".Vornesk"


def browser_profile_dir(name: str | None = None) -> Path:
    """The user data folder of the named browser profile ("default" when None).

    The name is one folder name: separators and "."/".." are refused so that a
    name can never point outside the profiles folder.
    """
    profile = "default" if name is None else str(name)
    if (not profile or profile in (".", "..") or "/" in profile or "\\" in profile
            or "\x00" in profile):
        raise ValueError(f"invalid browser profile name: {profile!r}")
    return data_root() / "browser_profiles" / profile
