"""How the process's memory grows over a long run (target: less than 20 KB
of resident memory per step after step 20 of a 100-step run).

    /usr/bin/python3 bench/run_memory.py [--allocator-defaults] [STEPS]
                                                        (after bash scripts/setup)

An AgentService in a real headless Chromium, with the conversation saved,
runs STEPS steps (100 by default, the run's limit) on a generated page of
about 1,000 elements: the scripted model opens the page, then answers a
scratchpad note at every step and `done` at the last. At each "turn" event
the harness reads the process's resident memory and counts the host lists
alive whose first message is the system message (the step's message lists).
What a run must keep grows by a step's history entries; anything more per
step (a message list of every earlier step, each holding the whole history
of its step) makes the growth rise with the step number.

The scripted model keeps no copy of the requests, so the lists counted are
the module's own; the browser's processes are not part of the figure.

The C allocator's mmap threshold is pinned at its starting value first.
Left to itself, glibc raises that threshold to the size of the largest block
it has unmapped, so a step's multi-megabyte page-read buffers move into the
heap; one of them landing at the heap's top then lifts the figure by a few
MB in a single step, somewhere in the run, with nothing kept. Pinned, the
figure is what the process holds. `--allocator-defaults` measures without
the pin (and prints the largest one-step rise beside it).
"""
from __future__ import annotations

import ctypes
import gc
import os
import shutil
import sys
import tempfile
import threading
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "host"))
sys.path.insert(0, str(ROOT / "demo"))

from agent_step import generated_page  # noqa: E402

ELEMENTS = 1000
FROM_STEP = 20
GOAL_BYTES = 20 * 1024
M_MMAP_THRESHOLD = -3
MMAP_THRESHOLD_START = 128 * 1024


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def message_lists() -> int:
    return sum(1 for o in gc.get_objects()
               if type(o) is list and o and isinstance(o[0], dict) and o[0].get("role") == "system")


def slope(points: list[tuple[int, int]]) -> float:
    """Least-squares growth per step."""
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    return sum((x - mx) * (y - my) for x, y in points) / sum((x - mx) ** 2 for x, _ in points)


def main() -> int:
    args = sys.argv[1:]
    pinned = "--allocator-defaults" not in args
    args = [a for a in args if a != "--allocator-defaults"]
    steps = int(args[0]) if args else 100
    if steps <= FROM_STEP + 1 or steps > 100:
        print(f"STEPS must be between {FROM_STEP + 2} and 100")
        return 2
    if pinned and not ctypes.CDLL("libc.so.6").mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD_START):
        print("could not pin the allocator's mmap threshold")
        return 1
    import run as demo

    out = Path(tempfile.mkdtemp(prefix="run_memory_"))
    folders = demo.prepare_folders(out)
    from Vornesk.llm_provider import llm_manager as lm
    from Vornesk.web import agent_native

    pages_dir = out / "pages"
    pages_dir.mkdir()
    (pages_dir / "page.html").write_text(generated_page(ELEMENTS))
    import http.server

    class Pages(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **k):
            super().__init__(*a, directory=str(pages_dir), **k)

        def log_message(self, *a):
            pass
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{httpd.server_address[1]}/page.html"

    class Unrecorded(lm.Script):
        def answer(self, *args):
            try:
                return super().answer(*args)
            finally:
                self.requests.clear()

    plan = [{"name": "update_tab", "arguments": {"value": url}}]
    plan += [{"name": "scratchpad", "arguments": {"value": f"note {i}"}} for i in range(steps - 2)]
    plan.append({"name": "done", "arguments": {"value": "measured"}})
    lm.install_script(Unrecorded(plan=plan))

    samples: list[tuple[int, int, int]] = []  # step, resident bytes, message lists

    def on_event(name, _payload):
        if name == "turn":
            samples.append((len(samples) + 1, resident_bytes(), message_lists()))

    port = demo.free_port()
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)
    agent = None
    try:
        agent = agent_native.AgentService("scripted", "bench", headless=True, browser_port=port,
                                          save_conversation=True, tool_callback=on_event)
        os.dup2(devnull, 1)  # the step lines are not part of the figures
        result = agent.process_request("measure")
        os.dup2(saved, 1)
        if result.get("status") != "success" or len(samples) != steps:
            print(f"the run did not finish as planned: {result}, {len(samples)} steps")
            return 1
        late = [(step, rss) for step, rss, _ in samples if step >= FROM_STEP]
        per_step = slope(late)
        print(f"resident memory over a {steps}-step run on a page of about {ELEMENTS} elements "
              f"(conversation saved; allocator {'mmap threshold pinned' if pinned else 'defaults'})\n")
        print(f"{'step':>6} {'rss MB':>8} {'lists':>6}")
        for step, rss, lists in samples:
            if step in (1, 2, 10) or step % 20 == 0 or step == steps:
                print(f"{step:>6} {rss / 1e6:8.1f} {lists:>6}")
        goal = "met" if per_step < GOAL_BYTES else "missed"
        rise = max(b - a for (_, a), (_, b) in zip(late, late[1:]))
        print(f"\ngrowth after step {FROM_STEP}: {per_step / 1024:.1f} KB per step "
              f"(goal under {GOAL_BYTES // 1024} KB: {goal}); "
              f"message lists alive at a turn: at most {max(lists for _, _, lists in samples)}; "
              f"largest one-step rise {rise / 1024:.0f} KB")
        return 0
    finally:
        os.dup2(saved, 1)
        agent = None
        demo.kill_browsers_on(folders["data"] / "browser_profiles" / "default")
        httpd.shutdown()
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
