"""LLMManager as the host sees it, over the stand-in provider layer: the host
calls of construction, the request path (attempts, pauses, usage, fallback),
the class surface, and the OpenAI-compatible provider against a local
chat-completions server."""
from __future__ import annotations

import gc
import json
import os
import pty
import subprocess
import sys
import threading
import time
import types
import weakref
from pathlib import Path

import pytest

from chat_server import ChatCompletionsServer
from Vornesk.llm_provider import llm_manager as lm
from Vornesk.web import agent_native as native

ROOT = Path(__file__).resolve().parents[2]
LLMManager = native.LLMManager


@pytest.fixture
def script():
    """Installs a fresh script for the test and removes it afterwards."""
    def install(replies=(), plan=()):
        return lm.install_script(lm.Script(replies, plan))
    yield install
    lm.install_script(None)


def reply(content="ok", usage=None, **message):
    return {"content": content, "usage": usage, **message} if usage else {"content": content, **message}


# ---------------------------------------------------------------------------
# Construction


class RecordingModule(types.ModuleType):
    """Records reads of HANDOFF_MAX_TOKENS on the provider module."""
    log: list = []

    def __getattribute__(self, name):
        if name == "HANDOFF_MAX_TOKENS":
            RecordingModule.log.append(("HANDOFF_MAX_TOKENS",))
        return super().__getattribute__(name)


@pytest.fixture
def host_calls(monkeypatch, script):
    script([reply()] * 3)
    log = []
    RecordingModule.log = log
    for name in ("_pick_cli_fallback", "resolve_model_info", "build_provider"):
        original = getattr(lm, name)

        def recorder(*args, _name=name, _original=original, **kwargs):
            log.append((_name, args, kwargs))
            return _original(*args, **kwargs)
        monkeypatch.setattr(lm, name, recorder)
    monkeypatch.setattr(lm, "__class__", RecordingModule)
    yield log
    lm.__class__ = types.ModuleType


def test_construction_calls_the_host_in_order(host_calls, monkeypatch):
    monkeypatch.setenv("Vornesk_LLM_FALLBACK_MODEL", "Backup")
    LLMManager("Scripted", "Model-A", api_key="k", cli_agent=True, mode="text")
    info = {"api_name": "Model-A", "display_name": "Model-A", "vision": True}
    assert [entry[0] for entry in host_calls] == [
        "_pick_cli_fallback", "resolve_model_info", "HANDOFF_MAX_TOKENS",
        "build_provider", "build_provider", "build_provider"]
    assert host_calls[0][1:] == (("scripted", "Model-A"), {})
    assert host_calls[1][1:] == (("scripted", "Model-A"), {})
    for _, args, kwargs in host_calls[3:]:
        assert args == ("scripted", "Model-A", info, None)
        assert list(kwargs.items()) == [("cli_agent", True), ("max_tokens", 4096), ("api_key", "k")]

    host_calls.clear()
    LLMManager("scripted", "claude-ish", mode="Text")
    assert [entry[0] for entry in host_calls] == ["resolve_model_info"] + ["build_provider"] * 3
    tools = [args[3] for _, args, _ in host_calls[1:]]
    names = [lm.tool_names(t) for t in tools]
    assert names[0][0] == "agent_memory" and len(names[0]) == 19
    assert names[1] == names[0] + ["dialog"]
    assert names[2] == ["index", "more", "exit_scrape_mode", "scratchpad", "update_todo", "skills"]
    assert all(kwargs["max_tokens"] is None and kwargs["api_key"] is None for _, _, kwargs in host_calls[1:])


def test_construction_reads_the_model_information(script, monkeypatch):
    script()
    cases = [
        (None, ("m", "m", True)),
        ({"api_name": "api-m", "display_name": "M", "vision": False, "async_tools": True}, ("api-m", "M", False)),
        ({"vision": "no"}, ("m", "m", True)),
    ]
    for info, (model, display, vision) in cases:
        monkeypatch.setattr(lm, "resolve_model_info", lambda p, m, info=info: info)
        manager = LLMManager("scripted", "m")
        assert (manager.model, manager.display_name, manager.has_vision) == (model, display, vision)
        assert manager.model_info == info
        assert manager.model_short_name == "m"


def test_construction_failures_pass_through_and_release_the_lines(script, monkeypatch):
    script()
    built = []
    original = lm.build_provider

    def build(*args, **kwargs):
        if len(built) == 2:
            raise LookupError("no scrape line")
        line = original(*args, **kwargs)
        built.append(weakref.ref(line))
        return line
    monkeypatch.setattr(lm, "build_provider", build)
    with pytest.raises(LookupError, match="no scrape line"):
        LLMManager("scripted", "m")
    gc.collect()
    assert len(built) == 2 and all(ref() is None for ref in built)

    monkeypatch.setattr(lm, "build_provider", original)
    cases = [
        ("_pick_cli_fallback", lambda p, m: 5, TypeError),
        ("_pick_cli_fallback", lambda p, m: (_ for _ in ()).throw(KeyError("pick")), KeyError),
        ("resolve_model_info", lambda p, m: {"x": object()}, TypeError),
        ("HANDOFF_MAX_TOKENS", "4096", TypeError),
    ]
    for name, value, error in cases:
        with monkeypatch.context() as patch:
            patch.setattr(lm, name, value)
            with pytest.raises(error):
                LLMManager("scripted", "m", cli_agent=True, mode="text")
    # Without cli_agent the fallback question is never asked.
    monkeypatch.delattr(lm, "_pick_cli_fallback")
    LLMManager("scripted", "m")


# ---------------------------------------------------------------------------
# Requests


def test_send_request_replies_and_usage(script, capfd):
    s = script([
        reply("hi", {"prompt_tokens": 100, "completion_tokens": 20},
              tool_calls=[{"id": "c1", "name": "click", "arguments": {"id": 3, "times": 1}}],
              provider_meta={"sig": "x"}),
        reply("", {"input_tokens": 10, "output_tokens": 5, "total_tokens": 0,
                   "cache_read_input_tokens": 1000, "cache_creation_input_tokens": 200}),
        {"reply": {"choices": [{"message": None}]}},
    ])
    manager = LLMManager("scripted", "m")
    assert manager.last_usage == {} and manager.last_call_seconds == 0.0
    messages = [{"role": "system", "content": "sys"},
                {"role": "assistant", "content": "a", "provider_meta": {"k": 1}}, "plain"]
    first = manager.send_request(messages)
    assert first == {"text": "hi", "tool_calls": [{"id": "c1", "name": "click", "arguments": {"id": 3, "times": 1}}],
                     "provider_meta": {"sig": "x"}}
    assert list(first) == ["text", "tool_calls", "provider_meta"]
    assert manager.last_usage == {"input_tokens": 100, "output_tokens": 20, "total_tokens": 120,
                                  "context_tokens": 100}
    assert isinstance(manager.last_call_seconds, float) and manager.last_call_seconds > 0
    assert manager.send_request({"role": "user", "content": "one"}, "SHOT")["text"] == ""
    assert manager.last_usage == {"input_tokens": 10, "output_tokens": 5, "total_tokens": 15,
                                  "context_tokens": 1210}
    assert manager.send_request([]) == {"text": "", "tool_calls": [], "provider_meta": {}}
    assert manager.last_usage == {"input_tokens": 0, "output_tokens": 0, "total_tokens": 0, "context_tokens": 0}

    sent = s.requests
    # provider_meta never reaches a provider other than google and openrouter
    assert sent[0]["messages"] == [messages[0], {"role": "assistant", "content": "a"}, "plain"]
    assert messages[1]["provider_meta"] == {"k": 1}
    assert sent[0]["images"] is None and sent[0]["api_name"] == "m"
    assert sent[1]["messages"] == [{"role": "user", "content": "one"}] and sent[1]["images"] == "SHOT"
    assert "LLM call" not in capfd.readouterr().out  # not a terminal


def test_provider_meta_kept_for_openrouter(script, monkeypatch):
    s = script([reply()])
    original = lm.build_provider
    monkeypatch.setattr(lm, "build_provider", lambda p, *a, **k: original("scripted", *a, **k))
    LLMManager("openrouter", "m").send_request([{"role": "assistant", "provider_meta": {"k": 1}}])
    assert s.requests[0]["messages"] == [{"role": "assistant", "provider_meta": {"k": 1}}]


def test_text_mode_replies_text(script):
    script([reply("plain answer"), reply(False), {"reply": {"choices": [{"message": {}}]}}])
    manager = LLMManager("scripted", "m", mode="text")
    assert manager.native_tools is False
    assert [manager.send_request([]) for _ in range(3)] == ["plain answer", "False", ""]


def test_three_attempts_with_pauses_that_let_other_threads_run(script, capfd):
    s = script([{"raise": "ValueError", "message": "upstream down"}] * 3)
    manager = LLMManager("scripted", "m")
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.05)
    worker = threading.Thread(target=ticker)
    started = time.monotonic()
    worker.start()
    try:
        with pytest.raises(Exception) as failure:
            manager.send_request([{"role": "user", "content": "x"}])
    finally:
        done.set()
        worker.join()
    elapsed = time.monotonic() - started
    assert type(failure.value) is Exception and failure.value.args == ("upstream down",)
    assert len(s.requests) == 3
    assert elapsed >= 2.0  # two one-second pauses
    assert len([t for t in ticks if started < t < started + elapsed]) >= 10
    assert capfd.readouterr().out == (
        "⚠️ m request failed (attempt 1/3): upstream down\n"
        "   Retrying in 1 second with a fresh message copy...\n"
        "⚠️ m request failed (attempt 2/3): upstream down\n"
        "   Retrying in 1 second with a fresh message copy...\n"
        "❌ m request failed after 3 attempts: upstream down\n")
    assert manager.last_usage == {}


def test_attributes_readable_while_a_request_waits(script):
    script([{"stall": 0.5, "content": "late", "usage": {"prompt_tokens": 1}}])
    manager = LLMManager("scripted", "m")
    seen = []
    reader = threading.Thread(target=lambda: (time.sleep(0.1), seen.append(
        (manager.model, manager.display_name, manager.last_usage, manager.model_info))))
    reader.start()
    assert manager.send_request([])["text"] == "late"
    reader.join()
    assert seen == [("m", "m", {}, {"api_name": "m", "display_name": "m", "vision": True})]
    assert manager.last_call_seconds >= 0.5  # the duration covers the provider call


class Halt(BaseException):
    pass


@pytest.mark.parametrize("error", [KeyboardInterrupt("stop"), Halt("halt"), SystemExit(3)])
def test_exceptions_outside_exception_pass_at_once(script, capfd, monkeypatch, error):
    monkeypatch.setenv("Vornesk_LLM_FALLBACK_MODEL", "backup")
    s = script([error, reply()])
    manager = LLMManager("scripted", "m", cli_agent=True)
    with pytest.raises(type(error)) as raised:
        manager.send_request([])
    assert raised.value is error
    assert len(s.requests) == 1
    assert capfd.readouterr().out == ""


def test_an_unreadable_reply_is_retried(script, capfd):
    class Odd:
        pass
    script([lambda *a: Odd(), lambda *a: {"choices": {1, 2}}, reply("fine")])
    manager = LLMManager("scripted", "m")
    assert manager.send_request([])["text"] == "fine"
    out = capfd.readouterr().out
    assert "(attempt 1/3): Object of type Odd is not JSON serializable" in out
    # a set has no direct JSON form but goes through: no choices[0].message
    assert "(attempt 2/3): provider response carried no choices[0].message" in out


def test_fallback_for_one_step_then_back(script, capfd, monkeypatch):
    monkeypatch.setenv("Vornesk_LLM_FALLBACK_MODEL", "backup")
    infos = {"primary": {"api_name": "primary-api", "display_name": "Primary", "vision": True},
             "backup": {"api_name": "backup-api", "display_name": "Backup", "vision": False}}
    monkeypatch.setattr(lm, "resolve_model_info", lambda p, m: infos[m])
    seen = {}

    def fallback_answer(messages, api_name, images):
        seen.update(model=manager.model, display=manager.display_name, vision=manager.has_vision,
                    line_info=[line.model_info for line in lines])
        return lm.chat_reply("from backup")
    lines = []
    original = lm.build_provider

    def build(*args, **kwargs):
        lines.append(original(*args, **kwargs))
        return lines[-1]
    monkeypatch.setattr(lm, "build_provider", build)
    s = script([{"raise": "RuntimeError", "message": "primary down"}] * 3 + [fallback_answer, reply("primary again")])
    manager = LLMManager("scripted", "primary", cli_agent=True)
    assert manager.send_request([])["text"] == "from backup"
    assert seen == {"model": "backup-api", "display": "Backup", "vision": False, "line_info": [infos["backup"]] * 3}
    assert (manager.model, manager.display_name, manager.has_vision, manager.model_info) == (
        "primary-api", "Primary", True, infos["primary"])
    assert [line.model_info for line in lines] == [infos["primary"]] * 3
    out = capfd.readouterr().out
    assert out.endswith("❌ Primary request failed after 3 attempts: primary down\n"
                        "⚠️ Primary failed 3 attempts — this step only, falling back to Backup...\n"
                        "↩️ Back on Primary for the next step.\n")
    assert manager.send_request([])["text"] == "primary again"
    assert [r["api_name"] for r in s.requests] == ["primary-api"] * 3 + ["backup-api", "primary-api"]


def test_fallback_restores_a_primary_without_names(script, capfd, monkeypatch):
    monkeypatch.setenv("Vornesk_LLM_FALLBACK_MODEL", "backup")
    monkeypatch.setattr(lm, "resolve_model_info", lambda p, m: {} if m == "primary" else {"display_name": "B"})
    s = script([{"raise": "ValueError", "message": "x"}] * 3 + [reply(), reply()])
    manager = LLMManager("scripted", "primary", cli_agent=True)
    manager.send_request([])
    assert (manager.model, manager.display_name) == ("primary", "primary")
    assert capfd.readouterr().out.endswith("↩️ Back on primary for the next step.\n")
    manager.send_request([])
    assert [r["api_name"] for r in s.requests][3:] == ["backup", "primary"]


def test_fallback_failures(script, capfd, monkeypatch):
    monkeypatch.setenv("Vornesk_LLM_FALLBACK_MODEL", "backup")
    script([{"raise": "ValueError", "message": f"fail {i}"} for i in range(6)])
    manager = LLMManager("scripted", "primary", cli_agent=True)
    with pytest.raises(Exception, match="^fail 5$"):
        manager.send_request([])
    assert capfd.readouterr().out.endswith("❌ Fallback backup also failed 3 attempts — stopping.\n")
    assert manager.model == "primary"

    script([{"raise": "ValueError", "message": "down"}] * 3)
    manager = LLMManager("scripted", "primary", cli_agent=True)
    monkeypatch.setattr(lm, "resolve_model_info", lambda p, m: (_ for _ in ()).throw(ValueError("unknown model")))
    with pytest.raises(Exception, match="^ValueError: unknown model$"):
        manager.send_request([])
    assert "falling back" not in capfd.readouterr().out


TERMINAL_CHILD = """
import sys
sys.path.insert(0, {host!r})
from Vornesk.llm_provider import llm_manager as lm
from Vornesk.web import agent_native as native
lm.install_script([{{"content": "x", "usage": {{"prompt_tokens": 7, "completion_tokens": 3,
                    "prompt_tokens_details": {{"cached_tokens": 64}}}}}}])
native.LLMManager("scripted", "m").send_request([])
"""


def test_timing_line_only_on_a_terminal(capfd):
    code = TERMINAL_CHILD.format(host=str(ROOT / "host"))
    leader, follower = pty.openpty()
    child = subprocess.Popen([sys.executable, "-c", code], stdout=follower, stderr=subprocess.PIPE)
    os.close(follower)
    output = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:
            break
        if not chunk:
            break
        output += chunk
    os.close(leader)
    assert child.wait(timeout=60) == 0, child.stderr.read()
    text = output.decode()
    assert "\r⏱ LLM call: " in text and "s (m) | in 7 (cached 64) | out 3" in text

    piped = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert piped.returncode == 0, piped.stderr
    assert piped.stdout == ""


# ---------------------------------------------------------------------------
# The class surface


def test_class_texts():
    assert LLMManager.__text_signature__ == "(provider, model, api_key=None, cli_agent=False, mode=None, speed=None)"
    assert LLMManager.__doc__ == "Manager to route requests to the correct LLM provider."
    methods = {
        "send_request": ("($self, messages, annotated_screenshot_base64=None)",
                         "Send request to the selected provider with idempotent retries."),
        "_step_tool_names": ("($self, scrape=False, dialog=False)",
                             "Debugging: set the two step switches as the agent loop would and\n"
                             "name the tools the next request carries, read off the provider line\n"
                             "`step_provider` picks (its `tools`, in whichever dialect it holds)."),
        "get_model_name": ("($self)", "Current model short name (preserves vertex suffix for routing)."),
        "get_provider_name": ("($self)", None),
    }
    for name, (signature, doc) in methods.items():
        method = getattr(LLMManager, name)
        assert (method.__text_signature__, method.__doc__) == (signature, doc), name
    attributes = ["provider", "model_short_name", "runtime_api_key", "cli_agent", "mode", "speed", "native_tools",
                  "model", "display_name", "has_vision", "model_info", "last_usage", "last_call_seconds"]
    own = [name for name in vars(LLMManager) if not name.startswith("__")]
    assert own == list(methods) + attributes
    for name in attributes:
        assert isinstance(vars(LLMManager)[name], property) and LLMManager.__dict__[name].__doc__ is None


def test_attributes_of_a_default_manager(script):
    script()
    manager = LLMManager("SCRIPTED", "Some-Model", api_key=12345)
    assert manager.provider == manager.get_provider_name() == "scripted"
    assert manager.model_short_name == manager.get_model_name() == "Some-Model"
    assert (manager.mode, manager.speed, manager.cli_agent, manager.native_tools) == ("main", "quality", False, True)
    assert manager.runtime_api_key == "12345"
    assert LLMManager("scripted", "m").runtime_api_key is None
    with pytest.raises(AttributeError):
        manager.provider = "x"


def test_argument_errors(script):
    script()

    class BadStr:
        def __str__(self):
            raise ArithmeticError("no text")
    manager = LLMManager("scripted", "m")
    cases = [
        (lambda: LLMManager(1, "m"), TypeError, "argument 'provider'"),
        (lambda: LLMManager("scripted", None), TypeError, "argument 'model'"),
        (lambda: LLMManager("scripted", "m", cli_agent=1), TypeError, "argument 'cli_agent'"),
        (lambda: LLMManager("scripted", "m", mode=3), TypeError, "argument 'mode'"),
        (lambda: LLMManager("scripted", "m", speed=b"x"), TypeError, "argument 'speed'"),
        (lambda: LLMManager("scripted", "m", api_key=BadStr()), ArithmeticError, "no text"),
        (lambda: LLMManager("scripted"), TypeError, "missing 1 required positional argument: 'model'"),
        (lambda: LLMManager("scripted", "m", colour=1),
         TypeError, r"LLMManager.__new__\(\) got an unexpected keyword argument 'colour'"),
        (lambda: manager.send_request([], 5), TypeError, "argument 'annotated_screenshot_base64'"),
        (lambda: manager.send_request([b"bytes"]), Exception, "byte array"),
        (lambda: manager._step_tool_names(scrape=None), TypeError, "argument 'scrape'"),
        (lambda: manager._step_tool_names(False, 1), TypeError, "argument 'dialog'"),
        (lambda: LLMManager.get_model_name(object()), TypeError, "LLMManager"),
        (lambda: LLMManager.model.fget(object()), TypeError, "LLMManager"),
    ]
    for call, error, text in cases:
        with pytest.raises(error, match=text):
            call()
    assert lm.current_script().requests == []  # nothing was sent


def test_step_tool_names_switch_the_line(script):
    s = script([reply()] * 2)
    manager = LLMManager("scripted", "m")
    main = manager._step_tool_names()
    assert main[0] == "reasoning" and main[-1] == "done" and len(main) == 19
    assert manager._step_tool_names(dialog=True) == main + ["dialog"]
    scrape = manager._step_tool_names(scrape=True, dialog=True)
    assert scrape == ["index", "more", "exit_scrape_mode", "scratchpad", "update_todo", "skills"]
    manager.send_request([])
    assert s.requests[-1]["tools"] == scrape
    assert manager._step_tool_names() == main
    manager.send_request([])
    assert s.requests[-1]["tools"] == main
    assert LLMManager("scripted", "m", mode="text")._step_tool_names() == []
    # the openai dialect is read back as well
    assert LLMManager("openai", "gpt", api_key=None)._step_tool_names()[0] == "reasoning"


# ---------------------------------------------------------------------------
# The scripted provider's element rule


def test_plan_finds_element_ids_by_text(script):
    tree = "<element_tree>\n[1] <page>\n  [12] <button> Sign in\n  [13] <input> Email\n</element_tree>"
    s = script(plan=[{"content": "log in", "calls": [
        {"name": "input", "arguments": {"id": {"find": "email"}, "value": "me@example.org", "enter": False}},
        {"name": "click", "arguments": {"id": {"find": "Sign In"}, "times": 1}}]},
        {"name": "done", "arguments": {"value": "ok"}}])
    manager = LLMManager("scripted", "m")
    waiting = manager.send_request([{"role": "user", "content": "no tree yet"}])
    assert waiting["tool_calls"] == [] and "Email" not in waiting["text"] and "email" in waiting["text"]
    step = manager.send_request([{"role": "system", "content": "[99] <a> Email"}, {"role": "user", "content": tree}])
    assert step["text"] == "log in"
    assert [(c["name"], c["arguments"]) for c in step["tool_calls"]] == [
        ("input", {"id": 13, "value": "me@example.org", "enter": False}),
        ("click", {"id": 12, "times": 1})]
    assert manager.send_request([])["tool_calls"][0]["name"] == "done"
    assert s.remaining() == 0
    with pytest.raises(Exception, match="no reply left"):
        manager.send_request([])


def test_plan_waits_for_expected_text_and_reads_matches(script):
    s = script(plan=[
        {"expect": "<dialog>", "name": "dialog", "arguments": {"id": 1, "value": ""}},
        {"name": "done", "arguments": {"value": {"match": r"order number is (CS-\d+)", "format": "Placed {} ok"}}},
        {"name": "switch_tab", "arguments": {"id": {"match": r"\[(\d+)\] Offers", "int": True}}},
        {"name": "done", "arguments": {"value": {"match": r"CS-\d+"}}}])
    manager = LLMManager("scripted", "m")
    assert manager.send_request([{"role": "user", "content": "<element_tree>\n</element_tree>"}])["tool_calls"] == []
    step = manager.send_request([{"role": "user", "content": "<dialog>\nPlace this order?\n</dialog>"}])
    assert step["tool_calls"][0]["arguments"] == {"id": 1, "value": ""}
    assert manager.send_request([{"role": "user", "content": "no number yet"}])["tool_calls"] == []
    page = "Thanks\nYour order number is CS-123456\n[2] <a>Home</a>"
    assert manager.send_request([{"role": "user", "content": page}])["tool_calls"][0]["arguments"] == {
        "value": "Placed CS-123456 ok"}
    tabs = "<all_tabs>\n[1] Shop (127.0.0.1)\n[2] Offers (127.0.0.1/popup)\n</all_tabs>"
    assert manager.send_request([{"role": "user", "content": tabs}])["tool_calls"][0]["arguments"] == {"id": 2}
    assert manager.send_request([{"role": "user", "content": page}])["tool_calls"][0]["arguments"] == {
        "value": "CS-123456"}
    assert s.remaining() == 0


def test_script_from_file(tmp_path, monkeypatch):
    lm.install_script(None)
    path = tmp_path / "script.json"
    path.write_text(json.dumps({"replies": [{"content": "from file"}]}), encoding="utf-8")
    monkeypatch.setenv("Vornesk_LLM_SCRIPT", str(path))
    assert LLMManager("scripted", "m").send_request([])["text"] == "from file"


# ---------------------------------------------------------------------------
# The OpenAI-compatible provider against a local chat-completions server


class ChatServer(ChatCompletionsServer):
    """Answers each request with the next of `responses`, and keeps the
    requests."""

    def __init__(self):
        self.requests = []
        self.responses = []

        def answer(path, headers, body):
            self.requests.append({"path": path, "headers": headers, "body": body})
            return self.responses.pop(0)
        super().__init__(answer)


@pytest.fixture
def chat_server(monkeypatch):
    server = ChatServer()
    monkeypatch.setenv("Vornesk_LLM_BASE_URL", server.url)
    for name in ("Vornesk_LLM_API_KEY", "OPENAI_API_KEY", "OPENAI_BASE_URL"):
        monkeypatch.delenv(name, raising=False)
    yield server
    server.close()


SECRET = "sk-test-0123456789abcdef"


def test_openai_provider_round_trip(chat_server):
    chat_server.responses.append((200, {
        "id": "chatcmpl-1", "object": "chat.completion",
        "choices": [{"index": 0, "finish_reason": "tool_calls", "message": {
            "role": "assistant", "content": None,
            "tool_calls": [{"id": "call_a", "type": "function",
                            "function": {"name": "click", "arguments": "{\"id\": 7, \"times\": 1}"}},
                           {"id": "call_b", "type": "function",
                            "function": {"name": "done", "arguments": "not json"}}]}}],
        "usage": {"prompt_tokens": 50, "completion_tokens": 9, "total_tokens": 59,
                  "prompt_tokens_details": {"cached_tokens": 32}}}))
    manager = LLMManager("OpenAI", "gpt-test", api_key=SECRET)
    messages = [
        {"role": "system", "content": "sys"},
        {"role": "assistant", "content": "", "tool_calls": [
            {"id": "call_0", "type": "function", "function": {"name": "wait", "arguments": {"value": "1"}}}]},
        {"role": "tool", "tool_call_id": "call_0",
         "content": [{"type": "text", "text": "waited", "cache_control": {"type": "ephemeral"}}]},
        {"role": "user", "content": "state"},
    ]
    result = manager.send_request(messages, "SHOT")
    assert result == {"text": "", "tool_calls": [
        {"id": "call_a", "name": "click", "arguments": {"id": 7, "times": 1}},
        {"id": "call_b", "name": "done", "arguments": "not json"}], "provider_meta": {}}
    assert manager.last_usage == {"input_tokens": 50, "output_tokens": 9, "total_tokens": 59, "context_tokens": 50}

    (request,) = chat_server.requests
    assert request["path"] == "/v1/chat/completions"
    assert request["headers"]["Authorization"] == f"Bearer {SECRET}"
    body = request["body"]
    assert body["model"] == "gpt-test" and "max_tokens" not in body
    assert body["messages"][1]["tool_calls"][0]["function"]["arguments"] == "{\"value\": \"1\"}"
    assert body["messages"][2] == {"role": "tool", "content": [{"type": "text", "text": "waited"}],
                                   "tool_call_id": "call_0"}
    assert body["messages"][3]["content"] == [{"type": "text", "text": "state"},
                                              {"type": "image_url", "image_url": {"url": "data:image/jpeg;base64,SHOT"}}]
    tools = body["tools"]
    assert len(tools) == 19 and tools[0]["type"] == "function" and tools[0]["function"]["strict"] is True


def test_openai_provider_text_mode_and_other_dialects(chat_server):
    chat_server.responses += [(200, {"choices": [{"message": {"role": "assistant", "content": "handoff"}}]})] * 2
    assert LLMManager("openai", "gpt-test", mode="text").send_request([{"role": "user", "content": "x"}]) == "handoff"
    assert LLMManager("anthropic", "claude-x").send_request([]) == {"text": "handoff", "tool_calls": [],
                                                                     "provider_meta": {}}
    text_body, anthropic_body = (r["body"] for r in chat_server.requests)
    assert "tools" not in text_body and text_body["max_tokens"] == 4096
    assert "Authorization" not in chat_server.requests[0]["headers"]
    first = anthropic_body["tools"][0]
    assert first["type"] == "function" and first["function"]["name"] == "agent_memory"
    assert first["function"]["parameters"]["type"] == "object"


def test_openai_provider_errors_never_show_the_key(chat_server, capfd, monkeypatch):
    chat_server.responses += [(401, {"error": {"message": f"Incorrect API key provided: {SECRET}"}})] * 3
    manager = LLMManager("openai", "gpt-test", api_key=SECRET)
    with pytest.raises(Exception) as failure:
        manager.send_request([])
    text = str(failure.value)
    assert text.startswith("HTTP 401 from http://127.0.0.1:") and "[redacted]" in text and SECRET not in text
    captured = capfd.readouterr()
    assert SECRET not in captured.out + captured.err and "HTTP 401" in captured.out
    assert SECRET not in repr(lm.OpenAIChatProvider("m", {}, None, api_key=SECRET, base_url=chat_server.url))

    chat_server.responses += [(200, "not json")] * 3
    with pytest.raises(Exception, match="is not JSON"):
        manager.send_request([])

    # The key goes only over https or to this machine.
    monkeypatch.setenv("Vornesk_LLM_BASE_URL", "http://example.org/v1")
    with pytest.raises(lm.ProviderError, match="plain http") as refused:
        LLMManager("openai", "gpt-test", api_key=SECRET)
    assert SECRET not in str(refused.value)
    monkeypatch.setenv("Vornesk_LLM_BASE_URL", f"http://user:{SECRET}@127.0.0.1:1/v1")
    with pytest.raises(lm.ProviderError) as refused:
        LLMManager("openai", "gpt-test")
    assert SECRET not in str(refused.value)


def test_openai_provider_unreachable(monkeypatch, capfd):
    with socket_closed_port() as port:
        monkeypatch.setenv("Vornesk_LLM_BASE_URL", f"http://127.0.0.1:{port}/v1")
        manager = LLMManager("openai", "gpt-test", api_key=SECRET)
        with pytest.raises(Exception, match="^request to http://127.0.0.1:.* failed: ") as failure:
            manager.send_request([])
    assert SECRET not in str(failure.value)


class socket_closed_port:
    """A port on 127.0.0.1 that nothing listens on."""

    def __enter__(self):
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]

    def __exit__(self, *exc):
        return False
