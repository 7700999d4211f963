"""What an agent step costs besides the model, on generated pages of 300 and
3,000 elements, told apart as work and waiting (target: at most 50 ms of the
module's CPU time per step on the 3,000-element page).

    /usr/bin/python3 bench/agent_step.py        (after bash scripts/setup)

An AgentService in a real headless Chromium runs steps on each page with the
scripted model, which answers at once with a note that does nothing in the
browser; the time between two "turn" events, less the model's answer, is one
step: page read, state message, message list, turn, stored step. Per step:

- cpu: the process's CPU time over the step (every thread of the module, and
  the little Python of this harness), less the model's answer: the work;
- waits: the fixed waits the step passes through, at the length the module
  sets for them, each named (a drain ends once the socket has been quiet that
  long; the cursor's approach only comes with a click, an input or a scroll
  outside fast mode, which these steps do not make);
- browser: the browser's own time for the page read's DevTools calls,
  measured apart with a bare WebSocket client on its own connection to a tab
  showing the same page, sending the calls as the page read does (the small
  ones, the accessibility tree, the DOM snapshot and the screenshot in flight
  together, then the frame list) and parsing nothing;
- rest: the step less the three: waits that ran past their minimum, replies
  that came later than the bare client's, the scheduler of a loaded machine.
  It goes below zero where the browser's work overlaps a wait (the page read
  is in flight during the auto-attach drain).
"""
from __future__ import annotations

import base64
import json
import os
import shutil
import socket
import statistics
import struct
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "host"))
sys.path.insert(0, str(ROOT / "demo"))

SIZES = (300, 3000)
STEPS_PER_PAGE = 6
STYLES = ["cursor", "pointer-events", "visibility", "opacity", "border-left-width", "border-top-width",
          "overflow-x", "overflow-y", "position", "interactivity"]


def generated_page(elements: int) -> str:
    """Rows of a link, a button and a text: `elements` elements in all."""
    rows = "".join(f"<div class=row><a href='/item/{n}'>Item {n}</a> <button>Add {n}</button> "
                   f"<span>Price of item number {n}</span></div>" for n in range(elements // 3))
    return ("<!doctype html><title>generated</title><style>body{margin:0;font:13px sans-serif}"
            ".rows{display:grid;grid-template-columns:repeat(4,320px)}.row{height:18px;overflow:hidden;"
            f"white-space:nowrap}}button{{font:inherit;padding:0 4px}}</style><div class=rows>{rows}</div>")


class BareClient:
    """DevTools over a plain WebSocket to one page: frames built by hand, the
    reply found by its id and left unparsed."""

    def __init__(self, port: int, target: str):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /devtools/page/{target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise RuntimeError("no WebSocket upgrade")
        self.next_id = 0

    def _exact(self, n: int) -> bytes:
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise RuntimeError("connection closed")
            buf += chunk
        return bytes(buf)

    def _message(self) -> bytes:
        parts = []
        while True:
            b0, b1 = self._exact(2)
            length = b1 & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._exact(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._exact(8))[0]
            parts.append(self._exact(length))
            if b0 & 0x80:
                return b"".join(parts)

    def send(self, method: str, params: dict) -> int:
        self.next_id += 1
        payload = json.dumps({"id": self.next_id, "method": method, "params": params}).encode()
        mask = os.urandom(4)
        n = len(payload)
        header = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n))
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        return self.next_id

    def collect(self, ids: list[int]) -> None:
        """Reads until the replies to all of `ids` are in."""
        waiting = {b'{"id":%d,' % i for i in ids}
        while waiting:
            message = self._message()
            waiting = {p for p in waiting if not message.startswith(p)}

    def call(self, method: str, params: dict) -> bytes:
        sent = self.send(method, params)
        prefix = b'{"id":%d,' % sent
        while True:
            message = self._message()
            if message.startswith(prefix):
                return message

    def read_page(self) -> None:
        self.collect([self.send(method, params) for method, params in READ_TOGETHER])
        for method, params in READ_AFTER:
            self.call(method, params)

    def close(self):
        self.sock.close()


# The page read's calls as the scan sends them: the small ones and the three
# large ones in flight together, in the scan's order, then the frame list.
READ_TOGETHER = [
    ("Page.getFrameTree", {}),
    ("Page.getLayoutMetrics", {}),
    ("Target.setAutoAttach", {"autoAttach": False, "waitForDebuggerOnStart": False, "flatten": True}),
    ("Target.setAutoAttach", {"autoAttach": True, "waitForDebuggerOnStart": False, "flatten": True}),
    ("Accessibility.getFullAXTree", {}),
    ("DOMSnapshot.captureSnapshot", {"computedStyles": STYLES, "includePaintOrder": True, "includeDOMRects": True}),
    ("Page.captureScreenshot", {"format": "jpeg", "quality": 75, "captureBeyondViewport": False}),
]
READ_AFTER = [("Target.getTargets", {})]
# The fixed waits of a step that reads the page and makes no page action, at
# the length the module sets: the network settle's drain and the auto-attach
# drain each end once the socket has been quiet for 60 ms.
STEP_WAITS = [("settle", 0.060), ("attach", 0.060)]


def browser_time(port: int, url: str, runs: int = 5) -> float:
    """Median seconds the browser takes for a page read's DevTools calls."""
    request = urllib.request.Request(f"http://127.0.0.1:{port}/json/new?{url}", method="PUT")
    with urllib.request.urlopen(request, timeout=30) as r:
        target = json.loads(r.read())["id"]
    client = BareClient(port, target)
    try:
        for method in ("Page.enable", "DOM.enable", "Accessibility.enable"):
            client.call(method, {})
        deadline = time.monotonic() + 60
        while b'"complete"' not in client.call("Runtime.evaluate", {"expression": "document.readyState"}):
            if time.monotonic() > deadline:
                raise RuntimeError("the generated page did not load")
            time.sleep(0.05)
        client.read_page()  # warm-up
        times = []
        for _ in range(runs):
            t0 = time.perf_counter()
            client.read_page()
            times.append(time.perf_counter() - t0)
        return statistics.median(times)
    finally:
        client.close()


def main() -> int:
    import run as demo

    out = Path(tempfile.mkdtemp(prefix="agent_step_"))
    folders = demo.prepare_folders(out)
    from Vornesk.llm_provider import llm_manager as lm
    from Vornesk.web import agent_native

    # The generated pages, served from the run's folder.
    pages_dir = out / "pages"
    pages_dir.mkdir()
    import http.server
    import threading

    class Pages(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **k):
            super().__init__(*a, directory=str(pages_dir), **k)

        def log_message(self, *a):
            pass
    for n in SIZES:
        (pages_dir / f"gen{n}.html").write_text(generated_page(n))
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    url = {n: f"http://127.0.0.1:{httpd.server_address[1]}/gen{n}.html" for n in SIZES}

    plan, kinds = [], []
    for n in SIZES:
        plan.append({"name": "update_tab", "arguments": {"value": url[n]}})
        kinds.append(None)
        for i in range(STEPS_PER_PAGE):
            plan.append({"name": "scratchpad", "arguments": {"value": f"note {n}-{i}"}})
            kinds.append(n)
    plan.append({"name": "done", "arguments": {"value": "measured"}})
    kinds.append(None)

    model_time: list[float] = []
    model_cpu: list[float] = []
    script = lm.Script(plan=plan)
    original = script.answer

    def timed_answer(*args):
        t0, c0 = time.perf_counter(), time.process_time()
        try:
            return original(*args)
        finally:
            model_time.append(time.perf_counter() - t0)
            model_cpu.append(time.process_time() - c0)
    script.answer = timed_answer
    lm.install_script(script)
    turns: list[tuple[float, float]] = []
    port = demo.free_port()
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)
    try:
        agent = agent_native.AgentService(
            "scripted", "bench", headless=True, browser_port=port,
            tool_callback=lambda name, _payload: turns.append((time.perf_counter(), time.process_time()))
            if name in ("turn", "run_end") else None)
        os.dup2(devnull, 1)  # the step lines are not part of the figures
        result = agent.process_request("measure")
        os.dup2(saved, 1)
        if result.get("status") != "success":
            print(f"the run did not finish: {result}")
            return 1
        step_s = {n: [] for n in SIZES}
        cpu_s = {n: [] for n in SIZES}
        for i, kind in enumerate(kinds):
            if kind is not None and i + 1 < len(turns):
                step_s[kind].append(turns[i + 1][0] - turns[i][0] - model_time[i])
                cpu_s[kind].append(turns[i + 1][1] - turns[i][1] - model_cpu[i])
        waits = sum(length for _, length in STEP_WAITS)
        print("agent step on generated pages, besides the model: the module's work (cpu), the fixed waits,")
        print("the browser's time for the page read's calls, and the rest")
        print(f"(medians of {STEPS_PER_PAGE} steps; ms; waits: "
              + ", ".join(f"{name} {length * 1000:.0f}" for name, length in STEP_WAITS) + ")\n")
        print(f"{'elements':>8} {'step':>8} {'cpu':>8} " + " ".join(f"{name:>8}" for name, _ in STEP_WAITS)
              + f" {'browser':>8} {'rest':>8} {'cpu goal':>9}")
        for n in SIZES:
            step = statistics.median(step_s[n])
            cpu = statistics.median(cpu_s[n])
            browser = browser_time(port, url[n])
            rest = step - cpu - waits - browser
            goal = "" if n != max(SIZES) else ("met" if cpu <= 0.050 else "missed")
            print(f"{n:>8} {step * 1000:8.1f} {cpu * 1000:8.1f} "
                  + " ".join(f"{length * 1000:8.1f}" for _, length in STEP_WAITS)
                  + f" {browser * 1000:8.1f} {rest * 1000:8.1f} {goal:>9}")
        return 0
    finally:
        os.dup2(saved, 1)
        agent = None
        demo.kill_browsers_on(folders["data"] / "browser_profiles" / "default")
        httpd.shutdown()
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
