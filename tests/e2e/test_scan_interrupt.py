"""Ctrl-C during a scan, from the host: the waits inside a scan ask the host
for pending signals, so a KeyboardInterrupt ends the scan where it is (its
result is not stored) and the scanner stays usable."""
from __future__ import annotations

import json
import os
import re
import signal
import threading
import urllib.request

import pytest

SUMMARY = re.compile(r"^\d+ interactive, \d+ ms settle, \d+ sessions, \d+ frames skipped, \d+ occluded, \d+ noise$")

# Keeps the network busy, so every scan waits for it as long as it may.
POLLING_PAGE = """<!doctype html><title>Polling</title><button>Refresh</button>
<script>setInterval(function () { fetch('/poll?' + Math.random()); }, 40);</script>"""


def open_tab(chromium, url: str) -> str:
    req = urllib.request.Request(chromium.url("/json/new?" + url), method="PUT")
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())["id"]


def test_ctrl_c_ends_a_long_scan_and_the_scanner_stays_usable(agent_native, chromium, page_server):
    # Once armed, the page's next request (made while the scan waits for the
    # network to go quiet) sends SIGINT to this process, as Ctrl-C would.
    armed = threading.Event()
    fired = threading.Event()

    def poll(handler):
        if armed.is_set():
            armed.clear()
            fired.set()
            os.kill(os.getpid(), signal.SIGINT)
        handler.send_response(200)
        handler.send_header("Content-Length", "2")
        handler.end_headers()
        handler.wfile.write(b"ok")

    page_server.route("/poll", handler=poll)
    url = page_server.route("/polling.html", POLLING_PAGE)
    scanner = agent_native.BrowserScanner(port=chromium.port)
    scanner.start()
    open_tab(chromium, url)
    n = next(int(re.match(r"\s*\[(\d+)\]", line).group(1))
             for line in scanner.tabs().splitlines() if "polling.html" in line)
    scanner.bind_tab(n)

    assert SUMMARY.match(scanner.scan_elements())
    seconds = scanner.last_scan_seconds
    tree = scanner.get_scan_data()[0]

    armed.set()
    with pytest.raises(KeyboardInterrupt):
        scanner.scan_elements()
    assert fired.is_set()
    # The scan ended inside: a scan that ran to its end would have stored its
    # time before the interrupt reached the host.
    assert scanner.last_scan_seconds == seconds
    assert scanner.get_scan_data()[0] == tree

    assert SUMMARY.match(scanner.scan_elements())
    assert scanner.last_scan_seconds != seconds
