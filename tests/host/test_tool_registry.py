"""The tool registry as the host sees it: the lists a speed mode sends and the
validation of a model reply's tool calls."""

import json
import pathlib

import pytest

from Vornesk.web import agent_native as native

GOLDEN = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "tool_registry"

REASONING_NAMES = (
    "click, close_tab, dialog, done, hold_click, index_read, input, keyboard, navigate_tab, new_tab, "
    "reasoning, run_script, scratchpad, scroll, skills, switch_tab, todo_list, update_tab, update_todo, wait"
)
FAST_NAMES = (
    "click, close_tab, dialog, done, hold_click, index_read, input, keyboard, memory, navigate_tab, new_tab, "
    "run_script, scratchpad, scroll, skills, switch_tab, todo_list, update_tab, update_todo, wait"
)
NO_NOTES = {"thinking": "", "memory": "", "next_goal": ""}


def golden(name):
    return json.loads((GOLDEN / f"{name}.json").read_text(encoding="utf-8"))


def same(actual, expected):
    # json.dumps keeps dict order, so key order is compared as well.
    return json.dumps(actual, ensure_ascii=False) == json.dumps(expected, ensure_ascii=False)


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, "quality.neutral"),
        ((None,), {}, "quality.neutral"),
        (("quality",), {}, "quality.neutral"),
        (("Fast",), {}, "quality.neutral"),
        (("fast",), {}, "fast.neutral"),
        ((), {"speed": "scrape"}, "scrape.neutral"),
        (("scrape", True), {}, "scrape.openai"),
        ((), {"strict": True}, "quality.openai"),
        ((), {"speed": "fast", "strict": True}, "fast.openai"),
        (("fast",), {"strict": False}, "fast.neutral"),
    ],
)
def test_main_tools_debug_returns_the_lists(args, kwargs, expected):
    assert same(native._main_tools_debug(*args, **kwargs), golden(expected))


def test_main_tools_debug_gives_a_new_list_each_call():
    first = native._main_tools_debug()
    first[0]["name"] = "changed"
    first.pop()
    second = native._main_tools_debug()
    assert len(second) == 19 and second[0]["name"] == "reasoning"


@pytest.mark.parametrize(
    "kwargs, param",
    [({"strict": None}, "strict"), ({"strict": 1}, "strict"), ({"speed": 5}, "speed"), ({"speed": b"fast"}, "speed")],
)
def test_main_tools_debug_refuses_wrong_argument_kinds(kwargs, param):
    with pytest.raises(TypeError, match=f"^argument '{param}': "):
        native._main_tools_debug(**kwargs)


def unknown(name, names=REASONING_NAMES):
    return f"No tool named '{name}' exists. Available tools: {names}. Call one of those instead."


def missing(name, absent, every):
    return (
        f"'{name}' was called without its required field(s): {absent}. Every field must be present: {every}. "
        "Re-issue the call with ALL of them filled in \u2014 never leave one out."
    )


def call(name, arguments=None, **extra):
    c = {"name": name}
    if arguments is not None:
        c["arguments"] = arguments
    c.update(extra)
    return c


def rejected(id_, name, arguments, error):
    return {"id": id_, "name": name, "arguments": arguments, "error": error}


# (label, tool_calls, speed, actions, echoed calls, rejected, notes); None for
# notes means every note empty.
CASES = [
    ("null", None, None, [], [], [], None),
    ("an object, not a list", {"name": "click", "arguments": {"id": 1, "times": 1}}, None, [], [], [], None),
    ("empty list", [], None, [], [], [], None),
    (
        "one click, no speed",
        [call("click", {"id": 3, "times": 1})],
        None,
        [{"type": "click", "id": 3, "times": 1}],
        [{"id": "call_0", "name": "click", "arguments": {"id": 3, "times": 1}}],
        [],
        None,
    ),
    (
        "calls that are not objects",
        ["click", 5],
        None,
        [],
        [],
        [rejected("call_0", "(unnamed)", {}, unknown("(unnamed)")), rejected("call_1", "(unnamed)", {}, unknown("(unnamed)"))],
        None,
    ),
    (
        "names: case, spaces, numbers, empty",
        [
            call("Click", {"id": 1, "times": 1}),
            call("  click\n", {"id": 1, "times": 1}),
            call(5, {}),
            call("", {"a": 1}),
            call(None),
            call("index", {"title": "", "pending": "", "value": ""}),
        ],
        None,
        [{"type": "click", "id": 1, "times": 1}],
        [{"id": "call_1", "name": "click", "arguments": {"id": 1, "times": 1}}],
        [
            rejected("call_0", "Click", {"id": 1, "times": 1}, unknown("Click")),
            rejected("call_2", "5", {}, unknown("5")),
            rejected("call_3", "(unnamed)", {"a": 1}, unknown("(unnamed)")),
            rejected("call_4", "(unnamed)", {}, unknown("(unnamed)")),
            rejected("call_5", "index", {"title": "", "pending": "", "value": ""}, unknown("index")),
        ],
        None,
    ),
    (
        "missing fields, listed in entry order then sorted",
        [
            call("input", {"id": 4}),
            call("skills", {}),
            call("click", '{"id": 1, "times": 1}'),
            call("reasoning", {"next_goal": "g", "extra": 1}),
        ],
        None,
        [],
        [],
        [
            rejected("call_0", "input", {"id": 4}, missing("input", "value, enter", "enter, id, value")),
            rejected("call_1", "skills", {}, missing("skills", "type, id", "id, type")),
            rejected("call_2", "click", {}, missing("click", "id, times", "id, times")),
            rejected("call_3", "reasoning", {"next_goal": "g", "extra": 1}, missing("reasoning", "memory", "memory, next_goal")),
        ],
        {"thinking": "", "memory": "", "next_goal": "g"},
    ),
    (
        "reasoning without thinking; null fields count as present",
        [
            call("reasoning", {"memory": "m", "next_goal": "g"}),
            call("input", {"id": None, "value": None, "enter": None}),
        ],
        None,
        [
            {"type": "reasoning", "thinking": "", "memory": "m", "next_goal": "g"},
            {"type": "input", "id": 0, "value": "None", "enter": False},
        ],
        [
            {"id": "call_0", "name": "reasoning", "arguments": {"memory": "m", "next_goal": "g"}},
            {"id": "call_1", "name": "input", "arguments": {"id": None, "value": None, "enter": None}},
        ],
        [],
        {"thinking": "", "memory": "m", "next_goal": "g"},
    ),
    (
        "type fields become script_type; the echo keeps what was sent",
        [
            call("run_script", {"value": "return 1", "type": "scrape", "id": 4}),
            call("skills", {"type": "remove", "id": 2}),
            call("click", {"id": "12", "times": 2, "x": 1, "memory": "list open"}),
            call("dialog", {"id": "1", "value": ""}),
        ],
        None,
        [
            {"type": "run_script", "id": 4, "script_type": "scrape", "value": "return 1"},
            {"type": "skills", "script_type": "remove", "id": 2},
            {"type": "click", "id": 12, "times": 2},
            {"type": "dialog", "id": 1, "value": ""},
        ],
        [
            {"id": "call_0", "name": "run_script", "arguments": {"value": "return 1", "type": "scrape", "id": 4}},
            {"id": "call_1", "name": "skills", "arguments": {"type": "remove", "id": 2}},
            {"id": "call_2", "name": "click", "arguments": {"id": "12", "times": 2, "memory": "list open"}},
            {"id": "call_3", "name": "dialog", "arguments": {"id": "1", "value": ""}},
        ],
        [],
        {"thinking": "", "memory": "list open", "next_goal": ""},
    ),
    (
        "notes: first non-empty value in call order, from any call",
        [
            call("nope", {"memory": "   ", "thinking": 0}),
            call("wait", {"value": "1", "memory": "  real  ", "next_goal": 42}),
            call("reasoning", {"memory": "third", "next_goal": "later", "thinking": ["a"]}),
        ],
        None,
        [
            {"type": "wait", "value": "1"},
            {"type": "reasoning", "thinking": '["a"]', "memory": "third", "next_goal": "later"},
        ],
        [
            {"id": "call_1", "name": "wait", "arguments": {"value": "1", "memory": "  real  ", "next_goal": 42}},
            {"id": "call_2", "name": "reasoning", "arguments": {"memory": "third", "next_goal": "later", "thinking": ["a"]}},
        ],
        [rejected("call_0", "nope", {"memory": "   ", "thinking": 0}, unknown("nope"))],
        {"thinking": '["a"]', "memory": "real", "next_goal": "42"},
    ),
    (
        "ids: text of a present id, else call_{position}",
        [
            call("wait", {"value": "1"}, id=7),
            call("wait", {"value": "1"}, id=""),
            call("wait", {"value": "1"}, id=0),
            call("wait", {"value": "1"}, id=" a "),
            call("wait", {"value": "1"}, id=True),
            call("wait", {"value": "1"}, id=None),
        ],
        None,
        [{"type": "wait", "value": "1"}] * 6,
        [
            {"id": i, "name": "wait", "arguments": {"value": "1"}}
            for i in ["7", "call_1", "call_2", " a ", "True", "call_5"]
        ],
        [],
        None,
    ),
    (
        "speed fast: memory notes and names",
        [call("memory", {"next_goal": "Doing: x"}), call("reasoning", {"memory": "m", "next_goal": "g"})],
        "fast",
        [{"type": "memory", "next_goal": "Doing: x"}],
        [{"id": "call_0", "name": "memory", "arguments": {"next_goal": "Doing: x"}}],
        [rejected("call_1", "reasoning", {"memory": "m", "next_goal": "g"}, unknown("reasoning", FAST_NAMES))],
        {"next_goal": "Doing: x"},
    ),
    (
        "speed Fast is not fast",
        [call("memory", {"next_goal": "x"})],
        "Fast",
        [],
        [],
        [rejected("call_0", "memory", {"next_goal": "x"}, unknown("memory"))],
        {"thinking": "", "memory": "", "next_goal": "x"},
    ),
]


@pytest.mark.parametrize("label, tool_calls, speed, actions, calls, rejects, notes", CASES, ids=[c[0] for c in CASES])
def test_tool_calls_to_steps(label, tool_calls, speed, actions, calls, rejects, notes):
    result = native._tool_calls_to_steps_debug(tool_calls, speed)
    expected = [actions, calls, rejects, NO_NOTES if notes is None else notes]
    assert same(result, expected)


# Each value coerced into the kind of its field's default.
COERCIONS = [
    # boolean field (input.enter)
    ("enter", "Yes", True),
    ("enter", " TRUE ", True),
    ("enter", 1, True),
    ("enter", "1", True),
    ("enter", True, True),
    ("enter", "on", False),
    ("enter", "y", False),
    ("enter", 2, False),
    ("enter", 1.0, False),
    ("enter", None, False),
    ("enter", "ＴＲＵＥ", False),
    # string field (input.value)
    ("value", None, "None"),
    ("value", 7, "7"),
    ("value", True, "True"),
    ("value", 1.0, "1.0"),
    ("value", [1, "é"], '[1, "é"]'),
    ("value", {"a": 1}, '{"a": 1}'),
    ("value", " kept ", " kept "),
    # integer field (input.id), default 0
    ("id", "12", 12),
    ("id", " +5 ", 5),
    ("id", 3.9, 3),
    ("id", -4, -4),
    ("id", "-4", -4),
    ("id", True, 1),
    ("id", 1e30, 9223372036854775807),
    ("id", 18446744073709551615, 9223372036854775807),
    ("id", "2.5", 0),
    ("id", "1e3", 0),
    ("id", "9223372036854775808", 0),
    ("id", "", 0),
    ("id", [1], 0),
    ("id", None, 0),
]


@pytest.mark.parametrize("field, given, expected", COERCIONS)
def test_coercion_to_the_default_kind(field, given, expected):
    arguments = {"id": 1, "value": "v", "enter": False}
    arguments[field] = given
    actions = native._tool_calls_to_steps_debug([call("input", arguments)])[0]
    assert len(actions) == 1
    got = actions[0][field]
    assert type(got) is type(expected) and got == expected


def test_integer_field_falls_back_to_its_own_default():
    actions = native._tool_calls_to_steps_debug(
        [call("click", {"id": "x", "times": "twice"}), call("hold_click", {"id": [], "time": None})]
    )[0]
    assert same(actions, [{"type": "click", "id": 0, "times": 1}, {"type": "hold_click", "id": 0, "time": 1}])


def test_tool_calls_to_steps_refuses_wrong_arguments():
    with pytest.raises(TypeError, match="^argument 'speed': "):
        native._tool_calls_to_steps_debug([], 5)
    with pytest.raises(TypeError):
        native._tool_calls_to_steps_debug()
    # A value with no JSON form is refused before anything is validated.
    with pytest.raises(Exception):
        native._tool_calls_to_steps_debug([call("wait", {"value": object()})])
    assert same(native._tool_calls_to_steps_debug(tool_calls=[], speed="fast"), [[], [], [], {"next_goal": ""}])
