"""Recovery seen from the host: a crashed renderer and a page that busy-loops
are replaced by the same page opened again, and a second failure of the same
address gives a blank tab."""
from __future__ import annotations

import base64
import json
import os
import re
import socket
import struct
import time
import urllib.request

BUSY_PAGE = """<!doctype html><title>Busy</title><button>Still here</button>
<script>setTimeout(function () { for (;;) {} }, 300);</script>"""


def page_targets(chromium):
    return [t for t in chromium.json("/json/list") if t.get("type") == "page"]


def open_tab(chromium, url: str) -> str:
    req = urllib.request.Request(chromium.url("/json/new?" + url), method="PUT")
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())["id"]


def current_tab(scanner) -> str:
    for line in scanner.tabs().splitlines():
        if "(current)" in line:
            return line
    raise AssertionError("no current tab")


def page_socket(chromium, target_id: str) -> socket.socket:
    """A DevTools WebSocket of the page's own, handshake done."""
    path = f"/devtools/page/{target_id}"
    sock = socket.create_connection(("127.0.0.1", chromium.port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{chromium.port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += sock.recv(1)
    assert b" 101 " in head.split(b"\r\n", 1)[0]
    return sock


def send_command(sock: socket.socket, method: str, params: dict | None = None) -> None:
    payload = json.dumps({"id": 1, "method": method, "params": params or {}}).encode()
    assert len(payload) < 126
    mask = os.urandom(4)
    header = bytes([0x81, 0x80 | len(payload)])
    sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def crash_page(chromium, target_id: str) -> None:
    """Sends Page.crash to a page over its own DevTools socket."""
    sock = page_socket(chromium, target_id)
    send_command(sock, "Page.crash")
    # The page dies without answering; the socket closes with it.
    try:
        sock.settimeout(10)
        while sock.recv(4096):
            pass
    except OSError:
        pass
    sock.close()


def wait_until_busy(chromium, target_id: str) -> None:
    """Returns once the page no longer answers a trivial evaluation (its
    script is looping)."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        sock = page_socket(chromium, target_id)
        try:
            send_command(sock, "Runtime.evaluate", {"expression": "1"})
            sock.settimeout(2)
            sock.recv(1)
        except socket.timeout:
            return
        finally:
            sock.close()
    raise AssertionError("the page never started its loop")


def bound_page(agent_native, chromium, url):
    scanner = agent_native.BrowserScanner(port=chromium.port)
    scanner.start()
    open_tab(chromium, url)
    text = scanner.tabs()
    n = next(int(re.match(r"\s*\[(\d+)\]", l).group(1)) for l in text.splitlines() if url in l)
    tab = scanner.bind_tab(n)
    return scanner, tab


def test_crashed_renderer_is_reopened_once_then_blank(agent_native, chromium, page_server):
    url = page_server.url("/forms.html")
    scanner, tab = bound_page(agent_native, chromium, url)
    scanner.scan_elements()

    crash_page(chromium, tab)
    scanner.scan_elements()
    assert scanner.current_url == url
    assert "Sign in" in scanner.get_scan_data()[0]
    ids = [t["id"] for t in page_targets(chromium)]
    assert tab not in ids
    reopened = next(t["id"] for t in page_targets(chromium) if t["url"] == url)

    # The same address failing again is not reopened a second time.
    crash_page(chromium, reopened)
    scanner.scan_elements()
    assert scanner.current_url in ("about:blank", "")
    assert url not in current_tab(scanner)
    assert reopened not in [t["id"] for t in page_targets(chromium)]


def test_busy_looping_page_is_replaced_after_the_freeze_probe(agent_native, chromium, page_server):
    url = page_server.route("/busy.html", BUSY_PAGE)
    scanner, tab = bound_page(agent_native, chromium, url)
    wait_until_busy(chromium, tab)
    # The page freezes again in its new tab, so the scan ends on a blank tab.
    summary = scanner.scan_elements()
    assert "interactive" in summary
    assert scanner.current_url in ("about:blank", "")
    listed = [t["id"] for t in page_targets(chromium)]
    assert tab not in listed
