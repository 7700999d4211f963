"""The staged stand-in extension in Debian's headless Chromium: Chromium gives
the staged folder exactly the id stage_bridge derives for it."""
from __future__ import annotations

import time

from Vornesk.web import agent_native


def test_chromium_gives_the_staged_folder_our_extension_id(tmp_path, start_chromium):
    staged, ext_id = agent_native.stage_bridge(str(tmp_path / "VorneskBridge"))
    browser = start_chromium(f"--load-extension={staged}", f"--disable-extensions-except={staged}")
    workers = []
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and not workers:
        workers = [t for t in browser.json("/json/list") if t.get("type") == "service_worker"]
        time.sleep(0.2)
    assert workers, "the extension's service worker did not start"
    fingerprint = (tmp_path / "VorneskBridge" / ".fingerprint").read_text()
    assert workers[0]["url"] == f"chrome-extension://{ext_id}/background.{fingerprint[:12]}.js"
