"""bridge_test in a subprocess against Debian's headless Chromium with the
stand-in extension: stages, starts Chrome, stores the extension test page's
saves as debug/iteration_N, survives a reconnect, and stops on SIGINT leaving
Chrome running."""
from __future__ import annotations

import json
import os
import queue
import re
import signal
import subprocess
import threading
import urllib.request
from pathlib import Path

from conftest import HOST_DIR, free_port, launcher_path

# A bound on how long the harness may take to reach a point; a failure guard,
# not a measurement.
GUARD_S = 90


class Output:
    """The harness's stdout, read line by line on a thread."""

    def __init__(self, stream):
        self.lines: list[str] = []
        self._q: queue.Queue[str | None] = queue.Queue()
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for line in stream:
            self._q.put(line)
        self._q.put(None)

    def wait_for(self, pattern: str) -> re.Match:
        rx = re.compile(pattern)
        for line in self.lines:
            if m := rx.search(line):
                return m
        while True:
            line = self._q.get(timeout=GUARD_S)
            if line is None:
                raise AssertionError(f"harness ended before {pattern!r}:\n{''.join(self.lines)}")
            self.lines.append(line)
            if m := rx.search(line):
                return m


def open_tab(port: int, url: str) -> None:
    req = urllib.request.Request(f"http://127.0.0.1:{port}/json/new?{url}", method="PUT")
    with urllib.request.urlopen(req, timeout=10) as r:
        json.loads(r.read())


def test_harness_stores_saves_reconnects_and_stops_on_sigint(tmp_path, kill_browsers):
    home, work = tmp_path / "home", tmp_path / "work"
    home.mkdir()
    work.mkdir()
    dest = tmp_path / "dest" / "VorneskBridge"
    profile = tmp_path / "profile"
    port = free_port()
    env = dict(os.environ, PATH=launcher_path(), HOME=str(home), Vornesk_BRIDGE_DEST=str(dest),
               PYTHONPATH=str(HOST_DIR), PYTHONUNBUFFERED="1")
    env.pop("DISPLAY", None)
    code = ("import sys; from Vornesk.web import agent_native; "
            "agent_native.bridge_test(chrome_args=['--headless', '--remote-debugging-port=' + sys.argv[1]], "
            "profile=sys.argv[2])")
    proc = subprocess.Popen(["/usr/bin/python3", "-c", code, str(port), str(profile)], cwd=work, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        out = Output(proc.stdout)
        ext_id = out.wait_for(r"^VorneskBridge staged at .* \(id ([a-p]{32})\); bridge on 127\.0\.0\.1:\d+\.$").group(1)
        out.wait_for(rf"^Chrome is up on the profile {re.escape(str(profile))} with VorneskBridge")
        out.wait_for(r"starting at iteration_1\. Ctrl-C stops this; Chrome stays open\.$")
        assert (tmp_path / "dest" / "bridge-test.pid").read_text() == str(proc.pid)
        out.wait_for(r"^VorneskBridge connected\.$")

        page = f"chrome-extension://{ext_id}/test.html"
        open_tab(port, page)
        out.wait_for(r"^debug/iteration_1  \d+ ms \(settle 0, read 1, picture \d+\)  test page: 1 element  "
                     + re.escape(page) + "$")
        saved = work / "debug" / "iteration_1"
        tree = (saved / "tree.txt").read_text()
        assert tree.startswith(f"# {page}\n# test page: 1 element\n# ")
        assert tree.endswith("\n\n[1] <body> VorneskBridge test\n  [2] <canvas>\n")
        assert (saved / "annotated_screenshot.jpg").read_bytes()[:2] == b"\xff\xd8"
        hits = json.loads((saved / "hits.json").read_text())
        assert list(hits) == ["dpr", "hits"] and hits["hits"] == {"1": [0, 0, 320, 200], "2": [20, 20, 120, 40]}

        open_tab(port, page + "?redial")
        out.wait_for(r"^VorneskBridge disconnected; waiting for it again\.$")
        out.wait_for(r"^VorneskBridge connected\.$")
        open_tab(port, page + "?summary=second")
        out.wait_for(r"^debug/iteration_2  .*  second  ")

        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=GUARD_S) == 0
        out.wait_for(r"^Bridge stopped\. Chrome stays open; run test\.command again to start over\.$")
        assert not (tmp_path / "dest" / "bridge-test.pid").exists()
        # Chrome outlives the harness.
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/version", timeout=10) as r:
            assert json.loads(r.read())["Browser"]
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        kill_browsers(profile)


def test_harness_without_a_display_refuses_a_visible_chrome(tmp_path):
    env = dict(os.environ, PATH=launcher_path(), HOME=str(tmp_path), PYTHONPATH=str(HOST_DIR),
               Vornesk_BRIDGE_DEST=str(tmp_path / "dest" / "VorneskBridge"))
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    code = ("from Vornesk.web import agent_native\n"
            "try:\n    agent_native.bridge_test(profile='p')\n"
            "except agent_native.ScannerError as e:\n    print('ScannerError:', e)\n")
    r = subprocess.run(["/usr/bin/python3", "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                       timeout=GUARD_S)
    assert r.stdout.startswith("ScannerError: no display to start Chrome on"), r.stdout + r.stderr
    assert not (tmp_path / "dest").exists()  # nothing staged, nothing quit
