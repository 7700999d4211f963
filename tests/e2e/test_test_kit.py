"""The test kit itself: a real headless Chromium that answers its DevTools
HTTP endpoint and loads pages from the fixture server."""
from __future__ import annotations


def test_browser_answers_and_loads_fixture_pages(chromium, page_server):
    version = chromium.json("/json/version")
    assert version["Browser"].startswith(("Chrome/", "HeadlessChrome/"))
    assert version["webSocketDebuggerUrl"].startswith(f"ws://127.0.0.1:{chromium.port}/")

    delayed = page_server.route("/slow", "<title>Late</title>", delay=0.3)
    for url, title in [(page_server.url("/links.html"), "Links"), (delayed, "Late")]:
        tab = chromium.json(f"/json/new?{url}", method="PUT")["id"]
        chromium.wait_for_tab(tab, url=url, title=title)
    assert "/links.html" in page_server.requests and "/slow" in page_server.requests
