"""The stored step and result formats as the host sees them: native turns,
older (legacy) entries and damaged texts, read and written both ways."""
from __future__ import annotations

import json

import pytest

from Vornesk.web import agent_native as native


def same(actual, expected):
    # json.dumps keeps dict order, so key order is compared as well.
    return json.dumps(actual, ensure_ascii=False) == json.dumps(expected, ensure_ascii=False)


def wire(name, args, call_id="c1"):
    return {"id": call_id, "type": "function", "function": {"name": name, "arguments": args}}


class Boom:
    def __str__(self):
        raise RuntimeError("no text")

    def __bool__(self):
        raise RuntimeError("no truth")


# ---------------------------------------------------------------- steps

def test_native_step_round_trips_with_calls_and_meta():
    calls = native.wire_calls_from([{"id": "a", "name": "click", "arguments": {"id": 4}}])
    text = native.encode_step("Clicking é \"x\"\n", calls, {"sig": [1, 2.0]})
    assert text == ('{"content": "Clicking é \\"x\\"\\n", "tool_calls": [{"id": "a", "type": "function", '
                    '"function": {"name": "click", "arguments": "{\\"id\\": 4}"}}], '
                    '"provider_meta": {"sig": [1, 2.0]}}')
    back = native.decode_step(text)
    assert list(back) == ["content", "tool_calls", "meta"]
    assert same(back, {"content": "Clicking é \"x\"\n", "tool_calls": calls, "meta": {"sig": [1, 2.0]}})
    assert native._looks_native(text) is True


@pytest.mark.parametrize(
    "raw, content, calls, looks",
    [
        ('{"content": "a", "tool_calls": []}', "a", [], True),
        ('{"tool_calls": []}', '{"tool_calls": []}', [], False),   # no content, no calls: older
        ('{"tool_calls": [{"id": 1}]}', "", [{"id": 1}], False),  # the decoder is laxer
        ('{"content": "a", "tool_calls": {}}', '{"content": "a", "tool_calls": {}}', [], False),
        ('{"content": "a", "tool_calls": [], "provider_meta": "s"}', "a", [], True),
        ('{"content": "a", "tool_calls": [', '{"content": "a", "tool_calls": [', [], False),  # cut short
        ('{"content": "a", "tool_calls": []} trailing', '{"content": "a", "tool_calls": []} trailing', [], False),
        ("<Step_no=3 />\n{\"thinking\": \"t\"}", "<Step_no=3 />\n{\"thinking\": \"t\"}", [], False),
        ("", "", [], False),
        (None, "None", [], False),
        (12, "12", [], False),
    ],
)
def test_decode_step_reads_native_older_and_damaged_texts(raw, content, calls, looks):
    assert same(native.decode_step(raw), {"content": content, "tool_calls": calls, "meta": {}})
    assert native._looks_native(raw) is looks


@pytest.mark.parametrize("text", ["", 0, None, [], False])
@pytest.mark.parametrize("calls", [None, []])
def test_encode_step_with_empty_values(text, calls):
    assert native.encode_step(text, calls) == '{"content": "", "tool_calls": []}'


@pytest.mark.parametrize(
    "meta, tail",
    [(None, ""), (False, ""), (0, ""), ("", ""), ([], ""), ({}, ""),
     (True, ', "provider_meta": true'), ("sig", ', "provider_meta": "sig"')],
)
def test_encode_step_keeps_only_truthy_meta(meta, tail):
    assert native.encode_step("x", {"not": "a list"}, meta=meta) == '{"content": "x", "tool_calls": []' + tail + "}"


def test_step_functions_pass_host_errors_and_refuse_bad_arguments():
    with pytest.raises(RuntimeError, match="no text"):
        native.decode_step(Boom())
    with pytest.raises(RuntimeError, match="no truth"):
        native.encode_step(Boom(), [])
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'calls'"):
        native.encode_step("x")
    with pytest.raises(TypeError, match="unexpected keyword argument 'extra'"):
        native._looks_native("x", extra=1)
    assert native.decode_step(raw="plain")["content"] == "plain"
    for fn, sig in [(native.decode_step, "decode_step(raw)"),
                    (native.encode_step, "encode_step(text, calls, meta=None)"),
                    (native.decode_results, "decode_results(raw=None)"),
                    (native.encode_results, "encode_results(results=None)"),
                    (native.wire_calls_from, "wire_calls_from(calls=None)"),
                    (native.snapshot_turn, "snapshot_turn(text, calls)"),
                    (native._looks_native, "_looks_native(raw)")]:
        assert fn.__name__ + fn.__text_signature__ == sig
        assert not fn.__doc__


def test_wire_calls_from_shapes_and_key_errors():
    assert native.wire_calls_from() == []
    assert native.wire_calls_from({"id": 1, "name": "x"}) == []
    assert same(native.wire_calls_from([{"id": None, "name": "wait"}, {"id": "b", "name": "input", "arguments": "go"}]),
                [{"id": None, "type": "function", "function": {"name": "wait", "arguments": "{}"}},
                 {"id": "b", "type": "function", "function": {"name": "input", "arguments": '"go"'}}])
    with pytest.raises(KeyError) as missing_id:
        native.wire_calls_from([{"id": 1, "name": "a"}, {"name": "b"}])
    assert missing_id.value.args == ("'id'",)
    with pytest.raises(KeyError) as missing_name:
        native.wire_calls_from([{"id": 1}])
    assert missing_name.value.args == ("'name'",)
    with pytest.raises(KeyError):
        native.wire_calls_from(["not a call"])


# ---------------------------------------------------------------- results

def test_results_round_trip():
    results = [{"tool_call_id": "a", "content": "ok"}, {"tool_call_id": 7, "content": "{\n  \"x\": 1\n}"}]
    text = native.encode_results(results)
    assert text == '[{"tool_call_id": "a", "content": "ok"}, {"tool_call_id": 7, "content": "{\\n  \\"x\\": 1\\n}"}]'
    assert same(native.decode_results(text),
                [{"role": "tool", "tool_call_id": "a", "content": "ok"},
                 {"role": "tool", "tool_call_id": 7, "content": "{\n  \"x\": 1\n}"}])


@pytest.mark.parametrize(
    "value, expected",
    [({"tool_call_id": 1, "content": "x"}, '[{"tool_call_id": 1, "content": "x"}]'),
     ({}, "[]"), (0, "[]"), (None, "[]"), ([], "[]"), ("s", '["s"]')],
)
def test_encode_results_forms(value, expected):
    assert native.encode_results(value) == expected


def test_encode_results_without_argument():
    assert native.encode_results() == "[]"


def wrapped(text):
    return [{"role": "user", "content": "<tool_response>\n" + text + "\n</tool_response>"}]


@pytest.mark.parametrize(
    "raw, expected",
    [
        ("", []),
        (None, []),
        (0, []),
        ("[]", []),
        ("   ", wrapped("   ")),
        ('[{"tool_call_id": 1, "content": "a"}, {"tool_call_id": 2}]',
         [{"role": "tool", "tool_call_id": 1, "content": "a"}, {"role": "tool", "tool_call_id": 2, "content": ""}]),
        ('[{"tool_call_id": 1, "content": null}, {"tool_call_id": 2, "content": 5}]',
         [{"role": "tool", "tool_call_id": 1, "content": ""}, {"role": "tool", "tool_call_id": 2, "content": "5"}]),
        ('[{"tool_call_id": 1, "content": "a"}, {"content": "b"}]',
         wrapped('[{"tool_call_id": 1, "content": "a"}, {"content": "b"}]')),
        ('[{"tool_call_id": 1, "content": "a"', wrapped('[{"tool_call_id": 1, "content": "a"')),  # cut short
        ('{"content": "a", "tool_calls": []}', wrapped('{"content": "a", "tool_calls": []}')),
        ("<history_compressed>\nnote", [{"role": "user", "content": "<history_compressed>\nnote"}]),
        ("\n<updated_user_request no=\"2\">\nx", [{"role": "user", "content": "\n<updated_user_request no=\"2\">\nx"}]),
        ("  <tool_response>done</tool_response>", [{"role": "user", "content": "  <tool_response>done</tool_response>"}]),
        ("<tool_responses>", [{"role": "user", "content": "<tool_responses>"}]),  # a longer tag matches too
        ("<other>x</other>", wrapped("<other>x</other>")),
        ("plain text", wrapped("plain text")),
    ],
)
def test_decode_results_reads_every_entry_form(raw, expected):
    assert same(native.decode_results(raw), expected)


# ---------------------------------------------------------------- snapshots

def snapshot(text, calls):
    return json.loads(native.snapshot_turn(text, calls))


def test_snapshot_turn_shapes():
    assert native.snapshot_turn("  look  ", []) == (
        '{\n  "thinking": "look",\n  "memory": "",\n  "next_goal": "",\n  "action": []\n}')
    assert snapshot("   ", None)["thinking"] == "skipped"
    assert snapshot(None, None)["thinking"] == "skipped"
    assert snapshot(0, None)["thinking"] == "0"

    full = snapshot("ignored", [wire("reasoning", '{"thinking": "T", "memory": "M", "next_goal": "G"}'),
                                wire("click", '{"id": 4}')])
    assert same(full, {"thinking": "T", "memory": "M", "next_goal": "G", "action": [{"type": "click", "id": 4}]})

    short = snapshot("t", [wire("memory", {"next_goal": "G"}), wire("input", {"id": 3, "value": "x"})])
    assert same(short, {"next_goal": "G", "action": [{"type": "input", "id": 3, "value": "x"}]})

    notes_only = snapshot(" own text ", [wire("agent_memory", '{"memory": "M", "next_goal": "G"}')])
    assert same(notes_only, {"thinking": "own text", "memory": "M", "next_goal": "G", "action": []})


def test_snapshot_turn_reads_odd_calls():
    actions = snapshot("", [
        wire("a", "not json"),
        wire("b", ""),
        wire("c", "[1, 2]"),
        wire("run_script", {"id": 1, "type": "js", "value": "v"}),
        {"id": "x"},                                   # no function
        wire("click", {"id": 2, "next_goal": " first "}),
        wire("scroll", {"next_goal": "second", "script_type": "s", "type": "t"}),
        "not a call",
    ])
    assert same(actions["action"], [
        {"type": "a", "raw_arguments": "not json"},
        {"type": "b", "raw_arguments": ""},
        {"type": "c"},
        {"type": "run_script", "id": 1, "script_type": "js", "value": "v"},
        {"type": ""},
        {"type": "click", "id": 2},
        {"type": "scroll", "script_type": "t"},      # the later value, in the first place
        {"type": ""},
    ])
    assert actions["next_goal"] == "first"


# ---------------------------------------------------------------- formatter

F = native.AgentResponseFormatter


def test_formatter_lines():
    reply = json.dumps({"thinking": "Look at the page 🙂", "memory": None,
                        "action": [{"type": "click", "id": "é"}]}, ensure_ascii=False)
    assert F.format_response(reply) == "- 🧠 Thinking: Look at the page 🙂\n- 💾 Memory: None"
    assert F.format_response(reply, include_action=True) == (
        "- 🧠 Thinking: Look at the page 🙂\n- 💾 Memory: None\n"
        '- ⚡ Action: [\n  {\n    "type": "click",\n    "id": "\\u00e9"\n  }\n]')
    assert F.format_response('{"next_goal": true, "memory": 3, "thinking": 2.0}') == (
        "- 🧠 Thinking: 2.0\n- 🎯 Next Goal: True\n- 💾 Memory: 3")
    assert F.format_response('{"memory": ["😀"]}') == '- 💾 Memory: [\n  "\\ud83d\\ude00"\n]'


@pytest.mark.parametrize(
    "text, expected",
    [("not json", "not json"), ('"plain"', ""), ('"about thinking"', '"about thinking"'),
     ("42", "42"), ("null", "null"), ("[]", ""), ('["memory"]', '["memory"]'), ('["memoryx"]', ""),
     ('{"other": 1}', ""), ({"thinking": "x"}, "{'thinking': 'x'}")],
)
def test_formatter_non_object_texts(text, expected):
    assert F.format_response(text, True) == expected


def test_formatter_tools_and_errors():
    assert F.extract_tools('{"action": {"type": "wait", "time": 2}}') == [{"name": "wait", "time": 2}]
    tools = F.extract_tools(json.dumps({"action": [
        {"type": ""}, {"id": 1}, {"type": "input", "enter": None, "value": "v"},
        {"type": "run_script", "script_type": "js", "time": 1}, "x"]}))
    assert same(tools, [{"name": "input", "enter": None}, {"name": "run_script", "time": 1, "script_type": "js"}])
    assert F.extract_tools("[1]") == [] and F.extract_tools('{"action": 3}') == []
    assert F.extract_tools(Boom()) == []
    with pytest.raises(RuntimeError, match="no text"):
        F.format_response(Boom())
    with pytest.raises(TypeError, match="include_action"):
        F.format_response("{}", None)
    with pytest.raises(TypeError, match="include_action"):
        F.format_response("{}", include_action=1)
    assert same(F.FIELD_EMOJIS, {"thinking": "🧠 Thinking", "next_goal": "🎯 Next Goal",
                                 "memory": "💾 Memory", "action": "⚡ Action"})
    F.FIELD_EMOJIS["thinking"] = "changed"
    try:
        assert F.format_response('{"thinking": "x"}') == "- 🧠 Thinking: x"
    finally:
        F.FIELD_EMOJIS["thinking"] = "🧠 Thinking"
    assert isinstance(F(), F)
    assert F.__text_signature__ == "()" and not F.__doc__
    assert F.format_response.__text_signature__ == "(normalized_response, include_action=False)"
    assert F.extract_tools.__doc__.startswith("Pull this turn's tools")
