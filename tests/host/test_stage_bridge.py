"""stage_bridge as the host calls it: signature, result, the unchanged second
staging, the package's own extension as default source, and its errors."""
from __future__ import annotations

import json
import os
import re

import pytest

from Vornesk.web import agent_native


def test_signature_and_doc():
    assert agent_native.stage_bridge.__text_signature__ == "(dest=None, src=None)"
    assert agent_native.stage_bridge.__doc__.startswith(
        "Stage VorneskBridge into `dest` (default ~/.Vornesk/VorneskBridge) and\n"
        "return (staged folder, extension id).")


def test_stages_the_package_extension_once(tmp_path):
    dest = tmp_path / "home" / ".Vornesk" / "VorneskBridge"
    staged, ext_id = agent_native.stage_bridge(str(dest))
    assert staged == str(dest)
    assert re.fullmatch(r"[a-p]{32}", ext_id)
    manifest = json.loads((dest / "manifest.json").read_text())
    fingerprint = (dest / ".fingerprint").read_text()
    assert manifest["background"]["service_worker"] == f"background.{fingerprint[:12]}.js"
    assert manifest["version_name"] == "1.0"
    assert (dest / manifest["background"]["service_worker"]).is_file()
    assert os.stat(dest).st_mode & 0o777 == 0o700

    before = {p: (p.stat().st_ino, p.stat().st_mtime_ns) for p in dest.rglob("*")}
    assert agent_native.stage_bridge(dest=str(dest)) == (staged, ext_id)
    after = {p: (p.stat().st_ino, p.stat().st_mtime_ns) for p in dest.rglob("*")}
    assert after == before
    assert os.stat(dest).st_ino == os.stat(staged).st_ino


def test_default_dest_comes_from_the_environment(tmp_path, monkeypatch):
    monkeypatch.setenv("Vornesk_BRIDGE_DEST", str(tmp_path / "via-env"))
    staged, _ = agent_native.stage_bridge()
    assert staged == str(tmp_path / "via-env")


def test_errors(tmp_path):
    with pytest.raises(agent_native.ScannerError) as raised:
        agent_native.stage_bridge(str(tmp_path / "d"), src=str(tmp_path / "missing"))
    assert str(raised.value).startswith(f"could not stage VorneskBridge into {tmp_path / 'd'}: ")
    with pytest.raises(agent_native.ScannerError) as raised:
        agent_native.stage_bridge("/")
    assert str(raised.value) == "could not stage VorneskBridge into /: staging folder has no parent"
    for kwargs, name in (({"dest": 5}, "dest"), ({"src": b"x"}, "src")):
        with pytest.raises(TypeError) as raised:
            agent_native.stage_bridge(**kwargs)
        assert str(raised.value).startswith(f"argument '{name}': ")
