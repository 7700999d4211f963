"""The staged stand-in extension in Debian's headless Chromium: Chromium gives
the staged folder exactly the id stage_bridge derives for it."""
from __future__ import annotations

import time

from Vornesk.web import agent_native


def test_chromium_gives_the_staged_folder_our_extension_id(tmp_path, start_chromium):
    staged, ext_id = agent_native.stage_bridge(str(tmp_path / "VorneskBridge"))
    browser = start_chromium(f"--load-extension={staged}", f"--disable-extensions-except={staged}")
    workers = []
    # A bound on the wait for the worker; a failure guard, not a measurement.
    deadline = time.monotonic() + 90
    while not workers:
        assert time.monotonic() < deadline, "the extension's service worker did not start"
        workers = [t for t in browser.json("/json/list") if t.get("type") == "service_worker"]
        time.sleep(0.2)
    fingerprint = (tmp_path / "VorneskBridge" / ".fingerprint").read_text()
    assert workers[0]["url"] == f"chrome-extension://{ext_id}/background.{fingerprint[:12]}.js"
