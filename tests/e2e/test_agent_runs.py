"""Whole agent runs against a real headless Chromium with the scripted model:
the shop task, two tabs, the three JavaScript dialogs, scrape mode with index
files, a script refused by the gate, the browser killed and a tab crashed
mid-run, and a run resumed from a stopped one's history. Plus the shop task
through the OpenAI-compatible provider against a local chat-completions
server, so the real client path carries tool calls in and tool results out.

Each run is a fresh process (agent_runs.py) with its own working folder, HOME,
data root, bridge folder and copy of the web folder.
"""
from __future__ import annotations

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from Vornesk.llm_provider import llm_manager as lm
from Vornesk.web import agent_native

ROOT = Path(__file__).resolve().parents[2]
RUNNER = Path(__file__).with_name("agent_runs.py")
sys.path.insert(0, str(ROOT / "demo"))

import run as demo  # noqa: E402
from chat_server import ChatCompletionsServer  # noqa: E402

if not hasattr(agent_native, "AgentService"):
    pytest.skip("AgentService is not built yet", allow_module_level=True)


def fresh_env(tmp_path: Path, **extra: str) -> tuple[dict, Path]:
    work = tmp_path / "work"
    for name in ("work", "home", "data", "bridge"):
        (tmp_path / name).mkdir()
    web = demo.copy_web_folder(tmp_path)
    env = dict(os.environ, HOME=str(tmp_path / "home"), Vornesk_DATA_ROOT=str(tmp_path / "data"),
               Vornesk_BRIDGE_DEST=str(tmp_path / "bridge"), Vornesk_WEB_DIR=str(web),
               PATH=f"{demo.LAUNCHER_DIR}{os.pathsep}{os.environ.get('PATH', '')}", **extra)
    for name in ("Vornesk_LLM_SCRIPT", "Vornesk_LLM_API_KEY", "Vornesk_LLM_BASE_URL", "OPENAI_API_KEY"):
        env.pop(name, None)
    env.update(extra)
    return env, work


@pytest.fixture
def run_scenario(tmp_path):
    def run(name: str, **extra: str) -> tuple[dict, str]:
        env, work = fresh_env(tmp_path, **extra)
        report = tmp_path / "report.json"
        proc = subprocess.run([sys.executable, "-u", str(RUNNER), name, str(report)], cwd=work, env=env,
                              capture_output=True, text=True, timeout=600)
        assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-4000:]
        return json.loads(report.read_text()), proc.stdout
    yield run
    demo.kill_browsers_on(tmp_path / "data" / "browser_profiles" / "default")


def event_names(report: dict) -> list[str]:
    return [name for name, _ in report["events"]]


def tool_results(report: dict) -> str:
    return "\n".join(r for r in report["tool_responses"] if r)


def assert_success(report: dict, stdout: str) -> str:
    result = report["result"]
    assert result["status"] == "success", (result, stdout[-4000:])
    assert len(report["assistant_messages"]) == len(report["tool_responses"])
    names = event_names(report)
    assert names[0] == "run_start" and names[-1] == "run_end" and "error" not in names
    return result["message"]


def test_shop_task(run_scenario):
    report, stdout = run_scenario("shop")
    message = assert_success(report, stdout)
    (order,) = report["orders"]
    assert re.search(r"order number (CS-\d{6})", message).group(1) == order["number"]
    assert order["items"] == ["Brass Storm Lantern"] and order["name"] == demo.CUSTOMER["name"]
    assert order["email"] == demo.CUSTOMER["email"] and order["address"] == demo.CUSTOMER["address"]
    # Step lines as the run went, a marked screenshot with every page step, and the
    # confirm dialog shown to the model in place of the page.
    steps = [int(n) for n in re.findall(r"^Step (\d+): Scanning snapshot\.$", stdout, re.M)]
    assert steps == list(range(1, len(steps) + 1)) and len(steps) >= len(demo.shop_plan("x"))
    requests = report["requests"]
    assert all(r["images"] == 1 for r in requests if "<element_tree>" in lm._message_text(r["messages"][-1]))
    dialog_requests = [r for r in requests if "<dialog>" in lm._message_text(r["messages"][-1])]
    assert dialog_requests and "dialog" in dialog_requests[0]["tools"]
    assert "Place this order for $34.00?" in lm._message_text(dialog_requests[0]["messages"][-1])


def test_two_tabs(run_scenario):
    report, stdout = run_scenario("two_tabs")
    assert assert_success(report, stdout) == "Mug price: $12.00"
    last_state = lm._message_text(report["requests"][-1]["messages"][-1])
    tabs = re.search(r"<all_tabs>\n(.*?)\n</all_tabs>", last_state, re.S).group(1).splitlines()
    assert len(tabs) == 2
    assert "(current)" in next(line for line in tabs if "/popup" in line)


def test_alert_confirm_and_prompt(run_scenario):
    report, stdout = run_scenario("dialogs")
    assert assert_success(report, stdout) == "Coupon: SPRING"
    shown = [lm._message_text(r["messages"][-1]) for r in report["requests"]]
    for question in ("The shop opens at nine.", "Keep the newsletter?", "Your coupon code?"):
        assert any("<dialog>" in text and question in text for text in shown), question
    # The confirm was cancelled: the page said so before the prompt was opened.
    assert any("Cancelled" in text for text in shown)


def test_scrape_mode_with_index_files(run_scenario, tmp_path):
    report, stdout = run_scenario("scrape")
    message = assert_success(report, stdout)
    assert message.startswith("Stored: catalog chunk one") and "catalog chunk two" in message
    (run_folder,) = (tmp_path / "data" / "scrapes").iterdir()
    stored = [json.loads((run_folder / f"{n}.json").read_text()) for n in (1, 2)]
    assert [s["title"] for s in stored] == ["catalog chunk one", "catalog chunk two"]
    assert not (run_folder / "3.json").exists()
    assert "Scraping mode left:" in stdout and "2 index(es) stored" in stdout
    scrape_tools = [r["tools"] for r in report["requests"] if "index" in r["tools"]]
    assert len(scrape_tools) == 2 and all("click" not in tools for tools in scrape_tools)


def test_script_sending_page_data_away_is_refused_and_the_run_goes_on(run_scenario, tmp_path):
    report, stdout = run_scenario("exfiltration")
    assert assert_success(report, stdout) == "The page was not sent anywhere."
    assert report["collected"] == []
    assert "run_script refused: the script sends data to another site (localhost" in tool_results(report)
    audit = [json.loads(line) for line in (tmp_path / "data" / "audit" / "run_script.jsonl").read_text().splitlines()]
    assert [line["outcome"] for line in audit] == ["refused"]


def test_browser_killed_mid_run(run_scenario):
    report, stdout = run_scenario("browser_killed")
    assert assert_success(report, stdout) == "Lantern Price: $34.00"


def test_tab_crash_mid_run(run_scenario):
    report, stdout = run_scenario("tab_crash")
    assert assert_success(report, stdout) == "Lantern Price: $34.00"


def test_resume_from_a_stopped_run(run_scenario):
    report, stdout = run_scenario("resume")
    first = report["first"]
    assert first["result"] == {"status": "incomplete", "message": "Stopped by user"}
    assert len(first["assistant_messages"]) == 2
    assert assert_success(report, stdout) == "Lantern Price: $34.00"
    assert "Resumed memory: 2 prior step(s) loaded" in stdout
    # The resumed run starts from the stopped run's steps and replays them.
    assert report["assistant_messages"][:2] == first["assistant_messages"]
    first_request = report["requests"][0]["messages"]
    assert [m["role"] for m in first_request[:3]] == ["system", "user", "assistant"]
    assert "<updated_user_request" in lm._message_text(first_request[-1])


def test_a_step_releases_the_message_list_it_replaces(run_scenario):
    """Only the published list of the newest step outlives its step: each
    turn sees at most that one and the one in flight, however long the run."""
    report, stdout = run_scenario("message_lists")
    assert assert_success(report, stdout) == "nine notes"
    assert len(report["turn_lists"]) == 10
    assert max(report["turn_lists"]) <= 2, report["turn_lists"]
    # The service keeps the newest as its last_messages, and lets it go with itself.
    assert report["after_run"] == 1 and report["after_service"] == 0


# ---------------------------------------------------------------------------
# The OpenAI-compatible provider end to end


class PlanChatServer(ChatCompletionsServer):
    """A local chat-completions server whose answers come from a scripted
    plan: the real client path of the OpenAI-compatible provider, with tool
    calls going out and tool results coming back."""

    def __init__(self, plan_for):
        # plan_for(messages) makes the plan from the first request.
        self.script = lm.Script()
        self.plan_for = plan_for
        self.bodies: list[dict] = []
        self.headers: list[dict] = []

        def answer(path, headers, body):
            self.bodies.append(body)
            self.headers.append(headers)
            if len(self.bodies) == 1:
                self.script = lm.Script(plan=self.plan_for(body["messages"]))
            reply = self.script.answer(lm.ScriptedProvider("m", {}, body.get("tools"), script=self.script),
                                       body["messages"], body["model"], None)
            message = reply["choices"][0]["message"]
            wire = [{"id": c["id"], "type": "function",
                     "function": {"name": c["name"], "arguments": json.dumps(c["arguments"])}}
                    for c in message.get("tool_calls") or []]
            return 200, {"id": "chatcmpl", "object": "chat.completion", "choices": [{
                "index": 0, "finish_reason": "tool_calls" if wire else "stop",
                "message": {"role": "assistant", "content": message.get("content") or None,
                            **({"tool_calls": wire} if wire else {})}}],
                "usage": {"prompt_tokens": 100, "completion_tokens": 10, "total_tokens": 110}}
        super().__init__(answer)


def test_demo_with_an_openai_compatible_model(tmp_path):
    """The demo command's own path with the three variables set: the shop
    task through the chat-completions client; the key is sent, never printed."""
    secret = "sk-e2e-0123456789abcdef"
    env, work = fresh_env(tmp_path)
    # The demo serves the shop on a port it picks: the plan is made from the
    # address in the task of the first request.
    def plan_for(messages):
        return demo.shop_plan(re.search(r"\((http://127\.0\.0\.1:\d+/)\)", lm._message_text(messages[-1])).group(1))
    chat = PlanChatServer(plan_for)
    try:
        env.update(Vornesk_LLM_BASE_URL=chat.url, Vornesk_LLM_API_KEY=secret, Vornesk_LLM_MODEL="gpt-e2e")
        out = tmp_path / "out"
        proc = subprocess.run([sys.executable, "-u", str(ROOT / "demo" / "run.py"), "--out", str(out)],
                              cwd=work, env=env, capture_output=True, text=True, timeout=600)
    finally:
        chat.close()
        demo.kill_browsers_on(tmp_path / "out" / "data" / "browser_profiles" / "default")
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-4000:]
    assert secret not in proc.stdout + proc.stderr
    assert all(h["Authorization"] == f"Bearer {secret}" for h in chat.headers)
    assert '"order_number_checked": true' in proc.stdout
    bodies = chat.bodies
    assert all(b["model"] == "gpt-e2e" and b["tools"][0]["type"] == "function" for b in bodies)
    # Tool calls went out in one reply; their results came back in the next request.
    second = bodies[1]["messages"]
    calls = next(m for m in second if m["role"] == "assistant")["tool_calls"]
    answered = [m["tool_call_id"] for m in second if m["role"] == "tool"]
    assert answered == [c["id"] for c in calls] and calls[1]["function"]["name"] == "update_tab"
    # A page step's marked screenshot rode with the last user message (a dialog
    # step has none) and the demo saved each of them.
    pictured = [b for b in bodies if isinstance(b["messages"][-1]["content"], list)]
    assert len(pictured) >= len(bodies) - 1
    assert all(part["type"] == "image_url" for b in pictured for part in b["messages"][-1]["content"][1:])
    shots = sorted((out / "screenshots").glob("step_*.jpg"))
    assert len(shots) == len(pictured) and shots[0].read_bytes()[:2] == b"\xff\xd8"
