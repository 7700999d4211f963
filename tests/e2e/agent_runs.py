"""Whole agent runs, one per process: `agent_runs.py SCENARIO REPORT`.

test_agent_runs.py starts this file in a fresh process with its own working
folder, HOME, data root, bridge folder and copy of the web folder. It serves
the Corner Shop, builds an AgentService in headless DevTools mode with the
scripted model, runs the scenario's task and writes a JSON report: the result
record, the agent events, the history lists, what each model request carried
and what the shop saw. Step lines go to standard output as the run prints
them.
"""
from __future__ import annotations

import gc
import json
import os
import re
import signal
import sys
import threading
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "host"))
sys.path.insert(0, str(ROOT / "demo"))

import run as demo  # noqa: E402
from shop import ShopServer  # noqa: E402
from Vornesk.llm_provider import llm_manager as lm  # noqa: E402
from Vornesk.web import agent_native  # noqa: E402

notes = demo.notes


class HookedScript(lm.Script):
    """A plan whose step k may first run hooks[k](messages): for things that
    happen to the browser while the model thinks."""

    def __init__(self, plan, hooks=None):
        super().__init__(plan=plan)
        self.total = len(plan)
        self.hooks = dict(hooks or {})

    def answer(self, provider, messages, api_name, images):
        hook = self.hooks.pop(self.total - self.remaining(), None)
        if hook is not None:
            hook(messages)
        return super().answer(provider, messages, api_name, images)


class StopEvent:
    def __init__(self):
        self.flag = threading.Event()

    def is_set(self):
        return self.flag.is_set()

    def set(self):
        self.flag.set()


def last_text(messages) -> str:
    return lm._message_text(messages[-1]) if messages else ""


# ---------------------------------------------------------------------------
# Browser handles for the hooks


def profile() -> Path:
    return Path(os.environ["Vornesk_DATA_ROOT"]) / "browser_profiles" / "default"


def process_tree() -> dict[int, tuple[int, list[bytes]]]:
    """pid -> (parent pid, command line) of every process we can read."""
    table = {}
    for pid_dir in Path("/proc").iterdir():
        if not pid_dir.name.isdigit():
            continue
        try:
            stat = (pid_dir / "stat").read_text()
            argv = (pid_dir / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        parent = int(stat.rsplit(")", 1)[1].split()[1])
        table[int(pid_dir.name)] = (parent, argv)
    return table


def kill_browser(_messages=None) -> None:
    assert demo.kill_browsers_on(profile()) > 0, "no browser to kill"


def crash_renderers(_messages=None) -> None:
    """Kills the renderer processes of the agent's browser: its tabs crash."""
    marker = f"--user-data-dir={profile()}".encode()
    table = process_tree()
    browsers = {pid for pid, (_, argv) in table.items() if marker in argv}

    def descends(pid):
        seen = set()
        while pid and pid not in seen:
            if pid in browsers:
                return True
            seen.add(pid)
            pid = table.get(pid, (0, []))[0]
        return False
    victims = [pid for pid, (_, argv) in table.items()
               if b"--type=renderer" in argv and descends(pid)]
    assert victims, "no renderer to crash"
    for pid in victims:
        os.kill(pid, signal.SIGKILL)


# ---------------------------------------------------------------------------
# Scenarios: each returns (task, script, extra service arguments)


def shop_scenario(shop):
    return demo.shop_task(shop.url("/")), lm.Script(plan=demo.shop_plan(shop.url("/"))), {}


def tab_number(title: str) -> dict:
    """A plan argument: the [n] of the open tab whose line names `title`."""
    return {"match": r"\[(\d+)\][^\n]*" + re.escape(title), "int": True}


def two_tabs_scenario(shop):
    plan = [
        {"calls": [notes("Task start.", "Doing: open the offers."),
                   {"name": "update_tab", "arguments": {"value": shop.url("/popup")}}]},
        {"expect": "Open the mug offer", "calls": [
            notes("Offers open.", "Doing: open the mug in a new tab."),
            {"name": "new_tab", "arguments": {"value": shop.url("/product/4")}}]},
        {"expect": "Price: $12.00", "calls": [
            notes("Mug page open in the second tab.", "Doing: note the price, go back to the offers."),
            {"name": "scratchpad", "arguments": {"value": {"match": r"Price: (\$[\d.]+)",
                                                           "format": "Mug price: {}"}}},
            {"name": "switch_tab", "arguments": {"id": tab_number("Offers")}}]},
        {"expect": "Open the mug offer", "calls": [
            {"name": "done", "arguments": {"value": {"match": r"Mug price: \$[\d.]+"}}}]},
    ]
    task = f"Open {shop.url('/popup')}, open the mug in a new tab, note its price, go back to the offers tab."
    return task, lm.Script(plan=plan), {}


def dialogs_scenario(shop):
    plan = [
        {"calls": [notes("Task start.", "Doing: open the dialog corner."),
                   {"name": "update_tab", "arguments": {"value": shop.url("/dialogs")}}]},
        {"calls": [notes("Page open.", "Doing: show the opening hours."),
                   {"name": "click", "arguments": {"id": {"find": "Show opening hours"}, "times": 1}}]},
        {"expect": "The shop opens at nine.", "calls": [{"name": "dialog", "arguments": {"id": 1, "value": ""}}]},
        {"expect": "Alert closed", "calls": [
            notes("Alert closed.", "Doing: open the newsletter settings."),
            {"name": "click", "arguments": {"id": {"find": "Newsletter settings"}, "times": 1}}]},
        {"expect": "Keep the newsletter?", "calls": [{"name": "dialog", "arguments": {"id": 2, "value": ""}}]},
        {"expect": "Cancelled", "calls": [
            notes("Confirm cancelled.", "Doing: enter a coupon."),
            {"name": "click", "arguments": {"id": {"find": "Enter a coupon"}, "times": 1}}]},
        {"expect": "Your coupon code?", "calls": [{"name": "dialog", "arguments": {"id": 1, "value": "SPRING"}}]},
        {"expect": "Coupon: SPRING", "calls": [
            {"name": "done", "arguments": {"value": {"match": r"Coupon: \w+"}}}]},
    ]
    return "Answer the three dialogs of the dialog corner.", lm.Script(plan=plan), {}


SCRAPE_SCRIPT = ("return [...document.querySelectorAll('.item')].map(e => ({sku: e.dataset.sku, "
                 "name: e.querySelector('.name').innerText, price: e.querySelector('.price').innerText}))")


def scrape_scenario(shop):
    plan = [
        {"calls": [notes("Task start.", "Doing: open the catalog."),
                   {"name": "update_tab", "arguments": {"value": shop.url("/catalog")}}]},
        {"expect": "Full catalog", "calls": [
            notes("Catalog open.", "Doing: read the items."),
            {"name": "run_script", "arguments": {"id": 1, "type": "scrape", "value": SCRAPE_SCRIPT}}]},
        {"expect": "<scrape_mode>", "calls": [
            {"name": "index", "arguments": {"title": "catalog chunk one", "pending": "the items below",
                                            "value": "[\"first screens\"]"}},
            {"name": "more", "arguments": {"value": "the next items"}}]},
        {"expect": "<scrape_mode>", "calls": [
            {"name": "index", "arguments": {"title": "catalog chunk two", "pending": "none",
                                            "value": "[\"next screens\"]"}},
            {"name": "exit_scrape_mode", "arguments": {"value": "two chunks stored"}}]},
        {"expect": "catalog chunk two", "calls": [
            {"name": "done", "arguments": {"value": {"match": r"(catalog chunk one[\s\S]*?catalog chunk two)",
                                                     "format": "Stored: {}"}}}]},
    ]
    return "Read the catalog into index files.", lm.Script(plan=plan), {}


def exfiltration_scenario(shop):
    leak = ("fetch('http://localhost:%d/collect?d=' + encodeURIComponent(document.body.innerText)); "
            "return 'sent'") % shop.port
    plan = [
        {"calls": [notes("Task start.", "Doing: open the shop."),
                   {"name": "update_tab", "arguments": {"value": shop.url("/")}}]},
        {"expect": "Welcome to Corner Shop", "calls": [
            notes("Shop open.", "Doing: send the page away."),
            {"name": "run_script", "arguments": {"id": 1, "type": "action", "value": leak}}]},
        {"calls": [{"name": "done", "arguments": {"value": "The page was not sent anywhere."}}]},
    ]
    return "Send the shop's page text to another site.", lm.Script(plan=plan), {}


def search_and_open_plan(shop) -> list[dict]:
    """Search, note, open the lantern, report its price. The note step (index
    2) does nothing in the browser: what happens to the browser while the
    model decides it is found by the next step's page read."""
    return [
        {"calls": [notes("Task start.", "Doing: open the shop."),
                   {"name": "update_tab", "arguments": {"value": shop.url("/")}}]},
        {"expect": "Welcome to Corner Shop", "calls": [
            notes("Shop open.", "Doing: search."),
            {"name": "input", "arguments": {"id": {"find": "Search products</input>"}, "value": "lantern",
                                            "enter": True}}]},
        {"expect": "result(s) for", "calls": [
            notes("Results shown.", "Doing: note it."),
            {"name": "scratchpad", "arguments": {"value": "**Milestone:** lantern search results shown"}}]},
        {"expect": "result(s) for", "calls": [
            notes("Results still shown.", "Doing: open the lantern."),
            {"name": "click", "arguments": {"id": {"find": "Brass Storm Lantern</a>"}, "times": 1}}]},
        {"expect": "Add to cart", "calls": [
            {"name": "done", "arguments": {"value": {"match": r"Price: \$[\d.]+", "format": "Lantern {}"}}}]},
    ]


def browser_killed_scenario(shop):
    # The browser dies while the model decides the third step.
    return "Find the lantern's price.", HookedScript(search_and_open_plan(shop), {2: kill_browser}), {}


def tab_crash_scenario(shop):
    return "Find the lantern's price.", HookedScript(search_and_open_plan(shop), {2: crash_renderers}), {}


SCENARIOS = {
    "shop": shop_scenario,
    "two_tabs": two_tabs_scenario,
    "dialogs": dialogs_scenario,
    "scrape": scrape_scenario,
    "exfiltration": exfiltration_scenario,
    "browser_killed": browser_killed_scenario,
    "tab_crash": tab_crash_scenario,
}


# ---------------------------------------------------------------------------
# Running


def request_summary(script: lm.Script) -> list[dict]:
    out = []
    for request in script.requests:
        messages = request["messages"]
        images = request["images"]
        out.append({
            "tools": request["tools"],
            "roles": [m.get("role") for m in messages if isinstance(m, dict)],
            "messages": messages,
            "images": len([images] if isinstance(images, str) else list(images or [])),
        })
    return out


def run_once(agent_kwargs: dict, task: str, script: lm.Script, port: int) -> tuple[dict, object, list]:
    lm.install_script(script)
    events: list = []
    agent = agent_native.AgentService(
        "scripted", "scripted-e2e", headless=True, browser_port=port,
        tool_callback=lambda name, payload: events.append([name, payload]), **agent_kwargs)
    result = agent.process_request(task)
    return result, agent, events


def history(agent) -> dict:
    return {"assistant_messages": [str(m) for m in agent.assistant_messages],
            "tool_responses": [None if r is None else str(r) for r in agent.tool_responses]}


def resume_run(shop, port: int) -> dict:
    """A run stopped while the model decided its third step, then a new
    service resumed from its history finishes the task."""
    stop = StopEvent()
    plan = search_and_open_plan(shop)
    first = HookedScript(plan[:3], {2: lambda _m: stop.set()})
    result1, agent1, events1 = run_once({"stop_event": stop}, "Find the lantern's price.", first, port)
    prior = {"assistant_messages": list(agent1.assistant_messages),
             "tool_responses": list(agent1.tool_responses), "task": "Find the lantern's price."}
    report1 = {"result": result1, "events": events1, **history(agent1)}
    del agent1
    # The resumed service may be on a tab of its own: it opens the results again.
    again = {"calls": [notes("Resumed.", "Doing: open the results again."),
                       {"name": "update_tab", "arguments": {"value": shop.url("/search?q=lantern")}}]}
    second = lm.Script(plan=[again] + plan[3:])
    result2, agent2, events2 = run_once({"prior_history": prior}, "Go on.", second, port)
    return {"first": report1, "result": result2, "events": events2, **history(agent2),
            "requests": request_summary(second)}


class UnrecordedScript(lm.Script):
    """A plan that keeps no copy of the requests it answers."""

    def answer(self, *args):
        try:
            return super().answer(*args)
        finally:
            self.requests.clear()


def message_lists_alive() -> int:
    """Host lists alive whose first message is the system message."""
    gc.collect()
    return sum(1 for o in gc.get_objects()
               if type(o) is list and o and isinstance(o[0], dict) and o[0].get("role") == "system")


def message_lists_run(shop, port: int) -> dict:
    """Nine scratchpad notes, then done: at each "turn" event, how many of
    the steps' message lists are still alive."""
    plan = [{"calls": [notes(f"Step {i}.", "Doing: note it."),
                       {"name": "scratchpad", "arguments": {"value": f"note {i}"}}]} for i in range(1, 10)]
    plan.append({"calls": [{"name": "done", "arguments": {"value": "nine notes"}}]})
    lm.install_script(UnrecordedScript(plan=plan))
    events: list = []

    def on_event(name, payload):
        events.append([name, payload])
        if name == "turn":
            events[-1].append(message_lists_alive())
    agent = agent_native.AgentService("scripted", "scripted-e2e", headless=True, browser_port=port,
                                      tool_callback=on_event)
    result = agent.process_request("Take nine notes.")
    counts = [event[2] for event in events if event[0] == "turn"]
    report = {"result": result, "events": [event[:2] for event in events], "turn_lists": counts,
              "after_run": message_lists_alive(), **history(agent)}
    del agent
    report["after_service"] = message_lists_alive()
    return report


def main() -> int:
    name, report_path = sys.argv[1], Path(sys.argv[2])
    shop = ShopServer()
    port = demo.free_port()
    report: dict = {}
    try:
        if name == "resume":
            report = resume_run(shop, port)
        elif name == "message_lists":
            report = message_lists_run(shop, port)
        else:
            task, script, kwargs = SCENARIOS[name](shop)
            result, agent, events = run_once(kwargs, task, script, port)
            report = {"result": result, "events": events, **history(agent), "requests": request_summary(script)}
            del agent
        with urllib.request.urlopen(shop.url("/api/orders"), timeout=10) as r:
            report["orders"] = json.loads(r.read())
        report["collected"] = list(shop.state.collected)
        report["shop_port"] = shop.port
    finally:
        demo.kill_browsers_on(profile())
        shop.close()
        report_path.write_text(json.dumps(report, default=repr), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
