"""The bound tab is the one in front of its window. A headless Chromium draws
no frame for a tab in the back: a screenshot of it answers only while the
first DevTools session that ever attached to it lasts, and waits forever
after that. Browsers with more than one tab, a service that runs task after
task, a tab another client or the person put in the back, and a popup closed
from outside all met that wait."""
from __future__ import annotations

import json
import socket
import struct

import pytest

from test_agent_service import run_child
from test_browser_scanner_recovery import open_tab, page_socket, send_command


def read_message(sock: socket.socket) -> dict:
    """One text message of a DevTools socket (server frames are unmasked)."""
    def exactly(n: int) -> bytes:
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            assert chunk, "the browser closed the socket"
            data += chunk
        return data
    payload = b""
    while True:
        b0, b1 = exactly(2)
        length = b1 & 0x7F
        if length == 126:
            length = struct.unpack(">H", exactly(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", exactly(8))[0]
        payload += exactly(length)
        if b0 & 0x80:
            return json.loads(payload)


def wait_for(sock: socket.socket, method: str) -> dict:
    sock.settimeout(60)
    while True:
        message = read_message(sock)
        if message.get("method") == method:
            return message


@pytest.mark.parametrize("pages", [1, 2], ids=["two tabs", "three tabs"])
def test_runs_in_a_row_on_a_browser_with_more_tabs(tmp_path, chromium, page_server, pages):
    # Someone else's browser: its own blank tab, and pages opened beside it.
    for n in range(pages):
        open_tab(chromium, page_server.url("/forms.html" if n == 0 else "/links.html"))
    done = [{"calls": [{"name": "done", "arguments": {"value": f"task {n} done"}}]} for n in range(3)]
    out, _ = run_child(tmp_path, """
        agent = make()
        results = [agent.process_request(f"task {n}") for n in range(3)]
        finish(results, agent)
    """, {"port": chromium.port, "script": {"plan": done}})
    assert out["result"] == [{"status": "success", "message": f"task {n} done"} for n in range(3)]
    # Every step was read with its picture.
    assert all(request["images"] for request in out["requests"])


POPUP_PAGE = "<!doctype html><title>Popup page</title><p>Still here</p><button>Ask</button>"


def test_a_popup_closed_from_outside_then_a_scan(agent_native, chromium, page_server):
    url = page_server.route("/popup_page.html", POPUP_PAGE)
    blank = chromium.json("/json/list")[0]["id"]
    tab = open_tab(chromium, url)
    scanner = agent_native.BrowserScanner(port=chromium.port)
    scanner.start()
    n = next(int(line.split("]")[0].strip(" [")) for line in scanner.tabs().splitlines() if url in line)
    assert scanner.bind_tab(n) == tab
    scanner.scan_elements()
    assert "Still here" in scanner.get_scan_data()[0]

    outside = page_socket(chromium, tab)
    try:
        send_command(outside, "Page.enable")
        send_command(outside, "Runtime.evaluate", {"expression": "setTimeout(() => alert('Hello'), 0); 1"})
        wait_for(outside, "Page.javascriptDialogOpening")
        assert "holds the page" in scanner.scan_elements()
        assert scanner.dialog_view().startswith("A popup is open on this tab")

        # The person answers the popup and looks at the other tab.
        send_command(outside, "Page.handleJavaScriptDialog", {"accept": True})
        wait_for(outside, "Page.javascriptDialogClosed")
    finally:
        outside.close()
    other = page_socket(chromium, blank)
    try:
        send_command(other, "Page.bringToFront")
        read_message(other)
    finally:
        other.close()

    for _ in range(2):
        scanner.scan_elements()
        assert scanner.dialog_view() is None
        tree, picture, _tabs = scanner.get_scan_data()
        assert "Still here" in tree and picture
