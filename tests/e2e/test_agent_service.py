"""AgentService end to end: a real headless Chromium, fixture pages from
127.0.0.1 and the scripted model. Each run happens in a fresh process with
its own working directory, HOME, data root and copy of the web folder."""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
HOST = ROOT / "host"
WEB = HOST / "Vornesk" / "web"

# The child's preamble: the agent built against the browser on PORT with the
# script installed; `record` collects the callbacks' calls.
PREAMBLE = """
import json, os, sys, threading
from Vornesk.llm_provider import llm_manager as lm
from Vornesk.web import agent_native as an
params = json.loads(os.environ["AGENT_TEST_PARAMS"])
record = {"events": [], "texts": [], "tokens": []}
def tool_callback(name, payload): record["events"].append([name, payload])
def text_callback(text): record["texts"].append(text)
def token_callback(usage): record["tokens"].append(usage)
class Stop:
    def __init__(self): self.flag = threading.Event()
    def is_set(self): return self.flag.is_set()
script = lm.install_script(params.get("script", []))
def make(**kw):
    args = dict(tool_callback=tool_callback, text_callback=text_callback, token_callback=token_callback,
                headless=True, browser_port=params["port"])
    args.update(kw)
    return an.AgentService(params.get("provider", "scripted"), params.get("model", "scripted-model"), **args)
def finish(result, agent, **extra):
    out = {"result": result, "record": record,
           "assistant": list(agent.assistant_messages), "tools": list(agent.tool_responses),
           "requests": [{"tools": r["tools"], "messages": r["messages"], "images": r["images"]}
                        for r in script.requests]}
    out.update(extra)
    with open(os.environ["AGENT_TEST_OUT"], "w", encoding="utf-8") as f:
        json.dump(out, f)
"""


def run_child(tmp_path: Path, body: str, params: dict, env_extra: dict | None = None) -> tuple[dict, str]:
    """Runs PREAMBLE + body in a fresh interpreter; returns (output, stdout)."""
    work = tmp_path / "cwd"
    home = tmp_path / "home"
    data = tmp_path / "data"
    web = tmp_path / "pkg" / "web"
    for d in (work, home, data):
        d.mkdir(parents=True, exist_ok=True)
    if not web.exists():
        shutil.copytree(WEB, web, ignore=shutil.ignore_patterns("*.so", "__pycache__", "scratchpad"))
        skills = HOST / "Vornesk" / "default_skills"
        if skills.exists():
            shutil.copytree(skills, tmp_path / "pkg" / "default_skills")
    out = tmp_path / "out.json"
    env = dict(os.environ, HOME=str(home), Vornesk_DATA_ROOT=str(data), Vornesk_WEB_DIR=str(web),
               Vornesk_BRIDGE_DEST=str(tmp_path / "bridge"), PYTHONPATH=str(HOST),
               AGENT_TEST_PARAMS=json.dumps(params), AGENT_TEST_OUT=str(out), **(env_extra or {}))
    env["PATH"] = f"{ROOT / 'tests' / 'support' / 'bin'}{os.pathsep}{env.get('PATH', '')}"
    code = PREAMBLE + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", code], cwd=work, env=env, capture_output=True, text=True,
                          timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr
    return json.loads(out.read_text(encoding="utf-8")), done.stdout


def reasoning(goal: str) -> dict:
    return {"name": "reasoning", "arguments": {"thinking": "looking at the page", "memory": "so far so good",
                                                "next_goal": goal}}


def form_plan(url: str) -> list:
    return [
        {"calls": [reasoning("open the form"), {"name": "update_tab", "arguments": {"value": url}}]},
        {"calls": [reasoning("type the name and send"),
                   {"name": "input", "arguments": {"id": {"find": "Your name"}, "value": "Ada", "enter": False}},
                   {"name": "click", "arguments": {"id": {"find": "Send greeting"}, "times": 1}}]},
        {"calls": [reasoning("finish"), {"name": "done", "arguments": {"value": "Greeted Ada"}}]},
    ]


def test_a_whole_run_fills_and_sends_a_form(tmp_path, chromium, page_server):
    url = page_server.url("/agent_form.html")
    out, stdout = run_child(tmp_path, """
        agent = make()
        result = agent.process_request("Greet Ada on the form")
        finish(result, agent, page=None)
    """, {"port": chromium.port, "script": {"plan": form_plan(url)}})

    assert out["result"] == {"status": "success", "message": "Greeted Ada"}
    names = [e[0] for e in out["record"]["events"]]
    assert names == ["run_start", "turn", "received", "turn", "received", "turn", "received", "run_end"]
    assert out["record"]["events"][1][1] == {"hasImage": True}
    received = out["record"]["events"][4][1]["tools"]
    assert [t["name"] for t in received] == ["input", "click"]
    assert len(out["assistant"]) == len(out["tools"]) == 3
    step = json.loads(out["assistant"][1])
    assert [c["function"]["name"] for c in step["tool_calls"]] == ["reasoning", "input", "click"]
    results = json.loads(out["tools"][1])
    assert [r["tool_call_id"] for r in results] == [c["id"] for c in step["tool_calls"]]
    assert results[0]["content"] == "ok"
    assert "Ada" in results[1]["content"]
    # The page shows the greeting: the third state message read it.
    third_request = out["requests"][2]["messages"]
    assert "Thanks, Ada" in third_request[-1]["content"]
    assert third_request[0]["role"] == "system" and "linux" in third_request[0]["content"]
    assert third_request[1]["content"].startswith('<updated_user_request no="1">\nGreet Ada on the form\n')
    images = out["requests"][0]["images"]  # one picture goes as a plain text
    assert isinstance(images, str) and images.startswith("/9j/")
    assert out["record"]["texts"] and out["record"]["tokens"]
    for line in ("Step 1: Scanning snapshot.", "Step 3: Scanning snapshot.", "Executing action...",
                 "Task Complete: Greeted Ada", "Agent has finished all tasks. Exiting loop."):
        assert line in stdout


def test_a_stop_set_before_the_run_ends_it_at_once(tmp_path, chromium):
    out, stdout = run_child(tmp_path, """
        stop = Stop(); stop.flag.set()
        agent = make(stop_event=stop)
        assert agent.last_messages is None and agent.speed == "quality" and agent.headless is True
        assert agent.browser_port == params["port"] and agent.save_conversation is False
        finish(agent.process_request(42), agent)
    """, {"port": chromium.port})
    assert out["result"] == {"status": "incomplete", "message": "Stopped by user"}
    assert out["record"]["events"] == [["run_start", None], ["error", {"text": "agent interrupted"}],
                                       ["run_end", None]]
    assert "Agent stopped by user." in stdout


def test_construction_arguments_and_a_bad_session_id(tmp_path, chromium):
    out, _ = run_child(tmp_path, """
        errors = {}
        for label, call in [
            ("session", lambda: make(session_id="../escape")),
            ("slash", lambda: make(session_id="a/b")),
            ("headless_none", lambda: make(headless=None)),
            ("twenty", lambda: an.AgentService(*(["p"] * 20))),
            ("no_model", lambda: an.AgentService("scripted")),
            ("port_wide", lambda: make(browser_port=2**64)),
        ]:
            try:
                call()
            except Exception as e:
                errors[label] = [type(e).__name__, str(e)]
        agent = make(session_id="s1", extra_keyword=1, speed="FAST")
        named = os.path.join(os.environ["Vornesk_WEB_DIR"], "scratchpad", "s1", "todo")
        finish(None, agent, errors=errors, speed=agent.speed, named=os.path.isdir(named),
               escaped=os.path.exists(os.path.join(os.environ["Vornesk_WEB_DIR"], "escape")),
               prompt=agent.system_prompt)
    """, {"port": chromium.port})
    assert out["errors"]["session"][0] == "ValueError"
    assert out["errors"]["slash"][0] == "ValueError"
    assert out["errors"]["headless_none"][0] == "TypeError" and "headless" in out["errors"]["headless_none"][1]
    assert out["errors"]["twenty"][0] == "TypeError"
    assert out["errors"]["no_model"][0] == "TypeError"
    assert out["errors"]["port_wide"] == ["OverflowError", "out of range integral type conversion attempted"]
    assert out["named"] and not out["escaped"]
    assert out["speed"] == "quality"  # no fast prompt in the package
    assert "{current_os}" not in out["prompt"]


def test_save_conversation_writes_the_header_and_step_snapshots(tmp_path, chromium, page_server):
    url = page_server.url("/agent_form.html")
    plan = [{"calls": [reasoning("open"), {"name": "update_tab", "arguments": {"value": url}}]},
            {"calls": [reasoning("finish"), {"name": "done", "arguments": {"value": "ok"}}]}]
    (tmp_path / "cwd" / "debug").mkdir(parents=True)
    (tmp_path / "cwd" / "debug" / "keep.txt").write_text("harness save")
    out, stdout = run_child(tmp_path, """
        agent = make(save_conversation=True)
        finish(agent.process_request("open the form"), agent)
    """, {"port": chromium.port, "script": {"plan": plan}})
    assert out["result"]["status"] == "success"
    cwd = tmp_path / "cwd"
    assert (cwd / "debug" / "keep.txt").read_text() == "harness save"
    snapshot = (cwd / "conversation" / "conversation_2.txt").read_text(encoding="utf-8")
    assert snapshot.startswith("=== CONVERSATION LOG ===\nSession Started: ")
    assert "Provider: scripted\nModel: scripted-model\nCurrent Interaction: #2\n" + "=" * 60 + "\n\n" in snapshot
    assert "=== SYSTEM PROMPT ===\n" in snapshot
    assert "[Screenshot sent with the latest user message]\n\n--- ASSISTANT (response - step 2) ---\n" in snapshot
    assert (cwd / "raw_reasoning" / "raw_response_1.txt").exists()
    assert oct((cwd / "conversation").stat().st_mode & 0o777) == "0o700"
    assert oct((cwd / "conversation" / "conversation_2.txt").stat().st_mode & 0o777) == "0o600"
    assert "Memory snapshot saved: conversation_2.txt" in stdout


def test_model_failures_in_a_row_end_the_run(tmp_path, chromium, page_server):
    out, stdout = run_child(tmp_path, """
        agent = make()
        finish(agent.process_request("do it"), agent)
    """, {"port": chromium.port,
          "script": [{"content": ""}, {"content": "thinking only"},
                     {"content": "", "tool_calls": [{"name": "fly", "arguments": {}}]}]})
    assert out["result"] == {"status": "incomplete",
                             "message": "Model kept sending invalid tool calls (3 consecutive turns)"}
    assert "empty response from the model - retrying (1/3)" in stdout
    assert "message had no tool calls - asking the model to act (2/3)" in stdout
    assert "invalid tool call 'fly' - error returned to the model" in stdout


def test_a_claude_model_gets_its_prompt_and_a_cache_mark(tmp_path, chromium, page_server):
    url = page_server.url("/agent_form.html")
    memory = {"name": "agent_memory", "arguments": {"memory": "m", "next_goal": "g"}}
    plan = [{"calls": [memory, {"name": "update_tab", "arguments": {"value": url}}]},
            {"calls": [memory, {"name": "done", "arguments": {"value": "ok"}}]}]
    out, _ = run_child(tmp_path, """
        agent = make()
        finish(agent.process_request("open"), agent, prompt=agent.system_prompt,
               last=agent.last_messages)
    """, {"port": chromium.port, "provider": "anthropic", "model": "claude-test", "script": {"plan": plan}},
        env_extra={"Vornesk_LLM_SCRIPTED": "1"})
    assert out["result"]["status"] == "success"
    assert "agent_memory" in out["prompt"]
    second = out["requests"][1]["messages"]
    marked = [m for m in second if isinstance(m["content"], list)]
    assert len(marked) == 1 and marked[0] is not second[-1]
    assert marked[0]["content"][0]["cache_control"] == {"type": "ephemeral"}
    assert second[-1]["content"].endswith("never end the turn after it.</critical>")


def test_an_alert_is_shown_as_the_dialog_and_answered(tmp_path, chromium, page_server):
    url = page_server.url("/agent_alert.html")
    plan = [{"calls": [reasoning("open"), {"name": "update_tab", "arguments": {"value": url}}]},
            {"calls": [reasoning("press"), {"name": "click", "arguments": {"id": {"find": "Show the alert"}, "times": 1}}]},
            {"calls": [reasoning("answer"), {"name": "dialog", "arguments": {"id": 1, "value": ""}}]},
            {"calls": [reasoning("finish"), {"name": "done", "arguments": {"value": "answered"}}]}]
    out, stdout = run_child(tmp_path, """
        agent = make()
        finish(agent.process_request("press and answer"), agent)
    """, {"port": chromium.port, "script": {"plan": plan}})
    assert out["result"] == {"status": "success", "message": "answered"}
    third = out["requests"][2]
    assert "<dialog>\n" in third["messages"][-1]["content"]
    assert "Saved for later" in third["messages"][-1]["content"]
    assert "dialog" in third["tools"]
    assert "dialog" not in out["requests"][1]["tools"]
    assert "Popup open - shown in place of the scan" in stdout or "Image captured" in stdout
    assert "Alert answered" in out["requests"][3]["messages"][-1]["content"]


def test_stop_from_the_frontend_callback_and_during_a_wait(tmp_path, chromium, page_server):
    url = page_server.url("/agent_form.html")
    plan = [{"calls": [reasoning("open"), {"name": "update_tab", "arguments": {"value": url}}]},
            {"calls": [reasoning("wait"), {"name": "wait", "arguments": {"value": "30"}}]}]
    out, stdout = run_child(tmp_path, """
        stop = Stop()
        pictures = []
        def frontend(picture):
            pictures.append(len(picture))
            if len(pictures) == 2: stop.flag.set()
        agent = make(stop_event=stop, frontend_callback=frontend)
        first = agent.process_request("open it")
        # a timer sets the stop event while the model's wait runs
        stop2 = Stop()
        lm.install_script({"plan": params["plan2"]})
        agent2 = make(stop_event=stop2)
        timer = threading.Timer(3.0, stop2.flag.set); timer.start()
        second = agent2.process_request("wait for it")
        finish([first, second], agent2, pictures=len(pictures))
    """, {"port": chromium.port, "script": {"plan": plan[:1] + plan[:1]}, "plan2": plan})
    first, second = out["result"]
    assert first == {"status": "incomplete", "message": "Stopped by user"}
    assert out["pictures"] >= 2
    assert second == {"status": "incomplete", "message": "Stopped by user"}
    assert "Waiting 30s (requested) before next scan..." in stdout or "wait" in stdout
    assert out["record"]["events"][-2:] == [["error", {"text": "agent interrupted"}], ["run_end", None]]


def test_fast_mode_sends_no_image(tmp_path, chromium, page_server):
    url = page_server.url("/agent_form.html")
    memory = {"name": "memory", "arguments": {"next_goal": "g"}}
    plan = [{"calls": [memory, {"name": "update_tab", "arguments": {"value": url}}]},
            {"calls": [memory, {"name": "done", "arguments": {"value": "ok"}}]}]
    web = tmp_path / "pkg" / "web"
    shutil.copytree(WEB, web, ignore=shutil.ignore_patterns("*.so", "__pycache__", "scratchpad"))
    prompts = web / "agent" / "main_driver"
    (prompts / "fast_system_prompt.md").write_text("Fast agent on {current_os}: one memory call, then act.\n")
    out, stdout = run_child(tmp_path, """
        agent = make(speed="fast")
        finish(agent.process_request("open"), agent, speed=agent.speed, prompt=agent.system_prompt)
    """, {"port": chromium.port, "script": {"plan": plan}})
    assert out["speed"] == "fast" and out["prompt"].startswith("Fast agent on linux")
    assert out["result"]["status"] == "success"
    assert all(not r["images"] for r in out["requests"])
    assert "Tree only - fast mode sends no screenshot" in stdout
    assert "<image>" not in out["requests"][1]["messages"][-1]["content"]


def test_resume_from_prior_history_with_an_index_folder(tmp_path, chromium, page_server):
    data = tmp_path / "data"
    folder = data / "scrapes" / "2026-01-01_00-00-00_1"
    folder.mkdir(parents=True)
    (folder / "1.json").write_text(json.dumps({"title": "First chunk", "pending": ""}))
    native = json.dumps({"content": "I opened it", "tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "click", "arguments": "{\"id\": 3}"}}]})
    legacy_old = '<Step_no=1 />\n' + json.dumps({"thinking": "t", "memory": "m", "next_goal": "g",
                                                  "action": [{"click": {"id": 2}}]})
    concluded = json.dumps({"thinking": "t", "memory": "m", "next_goal": "Previous run concluded. fine",
                            "action": [{"done": {"value": "x"}}]})
    index_result = json.dumps([{"tool_call_id": "c1", "content": json.dumps(
        {"status": "success", "tool": "index", "scrapes_dir": str(folder)})}])
    prior = {"assistant_messages": [legacy_old, native, concluded],
             "tool_responses": ["plain old result", index_result, None, "ignored"], "task": "the old task"}
    plan = [{"calls": [reasoning("finish"), {"name": "done", "arguments": {"value": "resumed"}}]}]
    out, stdout = run_child(tmp_path, """
        agent = make(prior_history=params["prior"])
        finish(agent.process_request("the new request"), agent)
    """, {"port": chromium.port, "script": {"plan": plan}, "prior": prior})
    assert "Resumed memory: 3 prior step(s) loaded" in stdout
    messages = out["requests"][0]["messages"]
    assert messages[1]["content"].startswith('<updated_user_request no="1">\nthe old task\n')
    assert messages[2] == {"role": "assistant", "content": '<Step_no=1 />\n{\n  "thinking": "t",\n  "memory": "m",'
                                                           '\n  "next_goal": "g"\n}'}
    assert messages[3]["role"] == "user" and messages[3]["content"].startswith("<tool_response>\nplain old result")
    assert messages[4]["tool_calls"][0]["id"] == "c1"
    assert messages[5]["role"] == "tool" and messages[5]["tool_call_id"] == "c1"
    assert messages[6] == {"role": "assistant", "content": concluded}
    assert messages[7]["content"].startswith('<updated_user_request no="2">\nthe new request\n')
    state = messages[-1]["content"]
    assert state.startswith("<updated_user_request>\nthe new request\n</updated_user_request>")
    assert "<scraped_index>\n[1]: First chunk. pending: none\n</scraped_index>" in state
    assert len(out["assistant"]) == len(out["tools"]) == 4


def test_extension_mode_builds_on_the_stand_in_extension(tmp_path, xvfb, kill_browsers):
    profile = tmp_path / "data" / "browser_profiles" / "ext"
    try:
        out, _ = run_child(tmp_path, """
            stop = Stop(); stop.flag.set()
            agent = an.AgentService("scripted", "scripted-model", browser_profile="ext", stop_event=stop,
                                    tool_callback=tool_callback)
            finish(agent.process_request("nothing"), agent, headless=agent.headless, port=agent.browser_port)
        """, {"port": 0}, env_extra={"DISPLAY": os.environ["DISPLAY"]})
    finally:
        kill_browsers(profile)
    assert out["headless"] is False and out["port"] == 9222
    assert out["result"] == {"status": "incomplete", "message": "Stopped by user"}


def test_a_compression_round_trip_with_the_stand_in_controller(tmp_path, chromium, page_server):
    url = page_server.url("/agent_form.html")
    note = {"name": "scratchpad", "arguments": {"value": "a milestone"}}
    plan = [{"calls": [reasoning("open"), {"name": "update_tab", "arguments": {"value": url}}]},
            {"calls": [reasoning("note"), note]},
            {"calls": [reasoning("note again"), note]},
            {"calls": [reasoning("note once more"), note]},
            {"calls": [reasoning("finish"), {"name": "done", "arguments": {"value": "ok"}}]}]
    out, _ = run_child(tmp_path, """
        agent = make()
        finish(agent.process_request("take notes"), agent)
    """, {"port": chromium.port, "script": {"plan": plan}}, env_extra={"Vornesk_COMPRESS_AFTER_STEPS": "2"})
    assert out["result"]["status"] == "success"
    assert len(out["assistant"]) == len(out["tools"])
    compressed = [i for i, r in enumerate(out["requests"])
                  if any(isinstance(m["content"], str) and m["content"].lstrip().startswith("<history_compressed")
                         for m in r["messages"])]
    assert compressed, "no request carried the hand-off pair"
    assert len(out["assistant"]) < len(plan)


def test_scrape_mode_reads_indexes_and_leaves(tmp_path, chromium, page_server):
    rows = "".join(f"<div class=row style='height:60px'>row {i}</div>" for i in range(60))
    url = page_server.route("/rows", f"<!doctype html><html><body style='margin:0'>{rows}</body></html>")
    script = "return [...document.querySelectorAll('.row')].map(e => e.textContent)"
    plan = [{"calls": [reasoning("open"), {"name": "update_tab", "arguments": {"value": url}}]},
            {"calls": [reasoning("read"), {"name": "run_script",
                                           "arguments": {"type": "scrape", "id": 1, "value": script}}]},
            {"calls": [{"name": "index", "arguments": {"title": "rows 0 to 20", "pending": "none",
                                                       "value": "[\"row 0\"]"}},
                       {"name": "exit_scrape_mode", "arguments": {"value": ""}}]},
            {"calls": [reasoning("finish"), {"name": "done", "arguments": {"value": "read"}}]}]
    out, stdout = run_child(tmp_path, """
        agent = make()
        finish(agent.process_request("read the rows"), agent)
    """, {"port": chromium.port, "script": {"plan": plan}})
    assert out["result"] == {"status": "success", "message": "read"}
    turns = [e[1] for e in out["record"]["events"] if e[0] == "turn"]
    assert turns == [{"hasImage": True}, {"hasImage": True}, {"hasImage": False}, {"hasImage": True}]
    assert "Step 3: scraping mode - no scan, no picture." in stdout
    assert "Scraping mode left: 1 step(s) retired from the history, 1 index(es) stored." in stdout
    assert out["requests"][2]["tools"][:3] == ["index", "more", "exit_scrape_mode"]
    assert out["requests"][2]["images"], "the scrape read's screenshots go with the next input"
    assert "<scrape_mode>" in out["requests"][2]["messages"][-1]["content"]
    assert "<scraped_index>\n[1]: rows 0 to 20. pending: none\n</scraped_index>" in \
        out["requests"][3]["messages"][-1]["content"]
    assert len(out["assistant"]) == len(out["tools"]) == 3
    files = list((tmp_path / "data" / "scrapes").glob("*/1.json"))
    assert len(files) == 1
