"""BrowserScanner from the host against a real headless Chromium: scanning a
fixture page, what the getters give before and after a scan, tabs and
binding, the overlay methods, and stop leaving the browser up."""
from __future__ import annotations

import base64
import json
import re
import threading
import time
import urllib.request

import pytest

SUMMARY = re.compile(r"^\d+ interactive, \d+ ms settle, \d+ sessions, \d+ frames skipped, \d+ occluded, \d+ noise$")


def open_tab(chromium, url: str) -> str:
    req = urllib.request.Request(chromium.url("/json/new?" + url), method="PUT")
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())["id"]


def tab_number(tabs_text: str, needle: str) -> int:
    for line in tabs_text.splitlines():
        m = re.match(r"\s*\[(\d+)\]", line)
        if m and needle in line:
            return int(m.group(1))
    raise AssertionError(f"{needle!r} not in the open-tabs text:\n{tabs_text}")


@pytest.fixture
def scanner_on_page(agent_native, chromium, page_server):
    """A scanner bound to a tab showing forms.html; the pictures its frontend
    callback received."""
    pictures: list[str] = []
    scanner = agent_native.BrowserScanner(port=chromium.port, frontend_callback=pictures.append)
    scanner.start()
    url = page_server.url("/forms.html")
    page_id = open_tab(chromium, url)
    n = tab_number(scanner.tabs(), "forms.html")
    assert scanner.bind_tab(n) == page_id
    return scanner, pictures, url


def test_getters_before_the_first_scan(agent_native, tmp_path):
    scanner = agent_native.BrowserScanner()
    assert scanner.port == 9222
    assert scanner.out_dir.endswith("debug/scans")
    assert scanner.current_url == "" and scanner._all_tabs == ""
    assert scanner.application_name == "browser"
    assert scanner.viewport_rect is None
    assert scanner.dpr == 1.0 and scanner.last_scan_seconds == 0.0
    assert scanner.get_scan_data() == ("", None, "")
    assert scanner.dialog_view() is None
    assert scanner.get_elements_mapping() == {}
    # Rectangles that do not convert never reach the browser (none runs here).
    assert scanner.cursor_to([1, 2, 3]) is False
    assert scanner.cursor_to(None) is False
    assert scanner.scroll_probe([1, 2, 3, 4, 5]) is None
    assert agent_native.BrowserScanner(out_dir=str(tmp_path)).out_dir == str(tmp_path)


def test_scan_of_a_fixture_page(scanner_on_page, chromium):
    scanner, pictures, url = scanner_on_page
    summary = scanner.scan_elements()
    assert SUMMARY.match(summary), summary

    tree, annotated, all_tabs = scanner.get_scan_data()
    assert "[1] <page" in tree and "Sign in" in tree
    assert annotated and base64.b64decode(annotated)[:2] == b"\xff\xd8"
    assert "forms.html" in all_tabs and scanner._all_tabs == all_tabs

    mapping = scanner.get_elements_mapping()
    page = mapping["1"]
    assert page["index"] == 1 and len(page["rect"]) == 4 and len(page["point"]) == 2
    button = next(v for v in mapping.values() if v["tag"] == "button" and v["name"] == "Sign in")
    x, y, w, h = button["rect"]
    assert button["point"] == [x + w * 0.5, y + h * 0.5]
    assert f"[{button['index']}]" in button["line"]

    assert scanner.viewport_rect == page["rect"]
    assert scanner.dpr == 1.0
    assert scanner.last_scan_seconds > 0.0
    assert scanner.current_url == url
    assert scanner.application_name.startswith("127.0.0.1")
    assert scanner.dialog_view() is None
    # The frontend got the plain picture of the scan.
    assert len(pictures) == 1 and base64.b64decode(pictures[0])[:2] == b"\xff\xd8"

    # Marks off and a config reload change nothing that breaks the next scan.
    scanner.set_marks(False)
    scanner.reload_config()
    assert SUMMARY.match(scanner.scan_elements())
    assert len(pictures) == 2


def test_overlay_methods_and_stop(scanner_on_page, chromium):
    scanner, pictures, url = scanner_on_page
    scanner.scan_elements()
    assert isinstance(scanner.cursor_to((10, 20, 30, 40)), bool)
    assert scanner.cursor_press(True) is None and scanner.cursor_press(False) is None
    assert scanner.cursor_say("reading the form") is None
    probe = scanner.scroll_probe([10, 20, 30, 40])
    assert probe is None or len(probe) == 4
    assert scanner.scrape_glow_sync() is None and scanner.scrape_glow_off() is None
    scanner.scrape_frame()
    assert base64.b64decode(pictures[-1])[:2] == b"\xff\xd8"
    assert scanner.cursor_hide() is None
    scanner.set_cursor(False)
    assert scanner.cursor_to([10, 20, 30, 40]) is False
    scanner.set_cursor(True)

    scanner.stop()
    # The browser stays up, and the scanner works again afterwards.
    assert chromium.json("/json/version")["webSocketDebuggerUrl"]
    assert SUMMARY.match(scanner.scan_elements())
    assert scanner.current_url == url


# Inline children whose own text starts or ends with a space, as Chromium
# lays them out: each line is a text record of its own.
INLINE_EDGES = """<!doctype html><title>inline edges</title>
<div style="width:300px"><span>Sign </span><span>in</span></div>
<div style="width:300px"><span>Log</span><span> out</span></div>
<div style="width:300px"><span><b>Deep </b></span><span>down</span></div>
<div style="width:30px"><span>Wrapped </span><span>words</span></div>
<div>Say <em>hello\n</em><i>there</i></div>
<h1><span>Head </span><span>line</span></h1>
"""


def test_a_space_at_the_edge_of_an_inline_child_separates_words(agent_native, chromium, page_server):
    scanner = agent_native.BrowserScanner(port=chromium.port)
    scanner.start()
    open_tab(chromium, page_server.route("/inline-edges", INLINE_EDGES))
    scanner.bind_tab(tab_number(scanner.tabs(), "inline-edges"))
    scanner.scan_elements()
    tree = scanner.get_scan_data()[0]
    lines = {re.sub(r"^\[\d+\] |<[^>]*>", "", line.strip()) for line in tree.splitlines()}
    for text in ("Sign in", "Log out", "Deep down", "Wrapped words", "Say hello there", "Head line"):
        assert text in lines, tree


def test_tabs_and_binding(scanner_on_page, chromium, page_server):
    scanner, _, _ = scanner_on_page
    scanner.scan_elements()
    before = scanner._all_tabs
    other = open_tab(chromium, page_server.url("/links.html"))
    fresh = scanner.tabs()
    assert "links.html" in fresh
    # tabs() renumbers but leaves the last scan's text alone.
    assert scanner._all_tabs == before
    assert scanner.bind_tab(tab_number(fresh, "links.html")) == other
    with pytest.raises(agent_native_error(scanner)):
        scanner.bind_tab(0)
    with pytest.raises(TypeError):
        scanner.bind_tab("1")
    scanner.scan_elements()
    assert scanner.current_url.endswith("/links.html")


def agent_native_error(scanner):
    import sys
    return sys.modules[type(scanner).__module__].ScannerError


def test_raising_callback_and_an_open_dialog(agent_native, chromium, page_server):
    def frontend(picture):
        frontend.calls += 1
        raise RuntimeError("the frontend is broken")
    frontend.calls = 0

    # The page opens its alert once the test lets /go answer, and asks for
    # /alerting just before.
    release = threading.Event()

    def go(handler):
        release.wait(60)
        handler.send_response(200)
        handler.send_header("Content-Length", "0")
        handler.end_headers()

    page_server.route("/go", handler=go)
    url = page_server.route("/alert.html", "<!doctype html><title>Alert</title><p>before</p><script>"
                            "fetch('/go').then(function () { fetch('/alerting'); alert('Pick one'); });</script>")
    scanner = agent_native.BrowserScanner(port=chromium.port, frontend_callback=frontend)
    scanner.start()
    open_tab(chromium, url)
    scanner.bind_tab(tab_number(scanner.tabs(), "alert.html"))

    texts = [scanner.scan_elements()]
    release.set()
    deadline = time.monotonic() + 60
    while "/alerting" not in page_server.requests and time.monotonic() < deadline:
        time.sleep(0.02)
    texts.append(scanner.scan_elements())
    # A raising callback changes nothing; the dialog replaces the page.
    assert SUMMARY.match(texts[0]) and frontend.calls == 1
    assert "alert" in texts[1] and frontend.calls == 1  # the popup view has no picture
    assert scanner.dialog_view() is not None and "Pick one" in scanner.dialog_view()
    tree, annotated, _ = scanner.get_scan_data()
    assert annotated is None and scanner.get_elements_mapping() == {}
    assert scanner.last_scan_seconds > 0.0
