"""Memory compression from the host's side: the dump and entry builders over
host history lists, and the stand-in controller compressing a run's history
in place and finding its own hand-off again in the next dump."""
from __future__ import annotations

import json

import pytest

from Vornesk.memory_compression.agent.service import extract_handoff, wrap_handoff
from Vornesk.memory_compression.controller import THRESHOLD_ENV, CompressionController
from Vornesk.web import agent_native as native

NOTE = ("<history_compressed>\n"
        "Earlier steps of this session were compressed into the handoff document above. "
        "Trust it as accurate memory and continue from the state it describes.\n"
        "</history_compressed>")
HEADER = "Session: live (in-run rolling compression)\nTask: {task}\nTrigger: rolling\n"
USER = '\n--- USER ---\n<updated_user_request no="1">\n{task}\n</updated_user_request no="1">\n'


def step(text, name, **args):
    calls = native.wire_calls_from([{"id": f"call_{name}", "name": name, "arguments": args}])
    return native.encode_step(text, calls)


def results(name, message):
    return native.encode_results({"tool_call_id": f"call_{name}",
                                  "content": json.dumps({"status": "success", "tool": name, "message": message},
                                                        indent=2)})


def history(n, start=0):
    """n finished steps, as the agent keeps them."""
    assistant, tools = [], []
    for i in range(start, start + n):
        assistant.append(step(f"step {i}", "click", id=i))
        tools.append(results("click", f"clicked {i}"))
    return assistant, tools


def controller(**kw):
    return CompressionController(object(), object, None, None,
                                 dump_builder=native.compression_dump, synthetic_entry=native.compression_entry, **kw)


def test_dump_of_nothing_and_documentation():
    assert native.compression_dump([], [], 0, "t") == HEADER.format(task="t") + USER.format(task="t")
    assert native.compression_dump(["x"], ["y"], -1, 5) == HEADER.format(task=5) + USER.format(task=5)
    assert native.compression_dump.__text_signature__ == "(assistant_messages, tool_responses, k, task)"
    assert native.compression_dump.__doc__.startswith("Main-driver flavor of memory_compression's build_dump")
    assert native.compression_entry.__text_signature__ == "(step_k_entry, handoff_text)"
    assert native.compression_entry.__doc__.endswith("with the controller's default.")


def test_dump_reads_any_iterable_and_tool_gaps():
    assistant, tools = history(3)
    tools[1] = None
    dump = native.compression_dump(iter(assistant), tuple(tools[:2]), 2**63 - 1, "task")
    assert dump.count("--- ASSISTANT ---") == 3
    assert "<Step_no=3 />" in dump
    assert dump.count("<tool_response>") == 1          # None and the missing third entry show none
    assert '"id": "0"' in dump and '"id": 2' in dump   # older steps as text, the newest typed


class Items:
    """An iterable that fails after a number of items."""

    def __init__(self, items, fail_at):
        self.items, self.fail_at = items, fail_at

    def __iter__(self):
        for i, item in enumerate(self.items):
            if i == self.fail_at:
                raise LookupError("iteration failed")
            yield item
        if self.fail_at == len(self.items):
            raise LookupError("iteration failed")


class NoText:
    def __str__(self):
        raise ValueError("no text")


def test_dump_failures():
    assistant, tools = history(2)
    with pytest.raises(TypeError, match="argument 'k'"):
        native.compression_dump(assistant, tools, "1", "t")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'task'"):
        native.compression_dump(assistant, tools, 1)
    with pytest.raises(TypeError):
        native.compression_dump(5, tools, 1, "t")
    with pytest.raises(LookupError):
        native.compression_dump(Items(assistant, 1), tools, 1, "t")
    with pytest.raises(ValueError, match="no text"):
        native.compression_dump([NoText()], tools, 0, "t")
    with pytest.raises(ValueError, match="no text"):
        native.compression_dump(assistant, tools, 1, NoText())
    # The one extra item asked for to see the end may fail: that is dropped.
    assert native.compression_dump(Items(assistant, 1), tools, 0, "t") == \
        native.compression_dump(assistant, tools, 0, "t")


def test_entry_pair():
    entry, slot = native.compression_entry(None, "what happened")
    assert slot == NOTE and len(NOTE) == 191
    assert native._looks_native(entry)
    decoded = native.decode_step(entry)
    assert decoded["content"] == wrap_handoff("what happened") and decoded["tool_calls"] == []
    assert extract_handoff(decoded["content"]) == "what happened"
    assert native.compression_entry(step_k_entry={"any": 1}, handoff_text=42) == \
        (native.encode_step(wrap_handoff("42"), []), NOTE)
    assert native.decode_results(slot) == [{"role": "user", "content": NOTE}]
    with pytest.raises(ValueError, match="no text"):
        native.compression_entry(None, NoText())


def test_controller_is_off_by_default(monkeypatch):
    monkeypatch.delenv(THRESHOLD_ENV, raising=False)
    c = controller()
    assistant, tools = history(30)
    before = (list(assistant), list(tools))
    c.reset()
    c.maybe_trigger(assistant, tools, "task")
    c.apply_pending(assistant, tools, None)
    c.finish_run()
    assert (assistant, tools) == before
    assert c.dumps == [] and [call[0] for call in c.calls] == ["reset", "maybe_trigger", "apply_pending", "finish_run"]


def test_controller_round_trip(monkeypatch):
    monkeypatch.setenv(THRESHOLD_ENV, "3")
    c = controller()
    assert c.compress_after_steps == 3
    task = "collect the prices"
    assistant, tools = history(3)

    c.maybe_trigger(assistant, tools, task)           # 3 steps: not past the limit
    assert c.pending is None
    assistant.append(step("step 3", "click", id=3))
    tools.append(results("click", "clicked 3"))
    c.maybe_trigger(assistant, tools, task)           # 4 steps: steps 0..2 go
    first_dump = c.dumps[0]
    assert first_dump.startswith(HEADER.format(task=task) + USER.format(task=task))
    assert "=== PREVIOUS HANDOFF ===" not in first_dump
    assert first_dump.count("--- ASSISTANT ---") == 3 and "clicked 2" in first_dump and "clicked 3" not in first_dump
    k, handoff = c.pending
    assert k == 2

    # The agent appends the next turn before the controller applies.
    assistant.append(step("step 4", "scroll", direction="down"))
    tools.append(None)
    c.apply_pending(assistant, tools, None)
    assert len(assistant) == len(tools) == 3
    assert native.decode_step(assistant[0])["content"] == wrap_handoff(handoff)
    assert tools[0] == NOTE
    assert native.decode_step(assistant[1])["content"] == "step 3"
    assert tools[2] is None

    # The turn's results land; later steps grow the history past the limit again.
    tools[2] = results("scroll", "scrolled")
    more_a, more_t = history(2, start=5)
    assistant += more_a
    tools += more_t
    c.maybe_trigger(assistant, tools, task)
    second_dump = c.dumps[1]
    assert f"\n=== PREVIOUS HANDOFF ===\n{handoff}\n" in second_dump
    assert second_dump.index("=== PREVIOUS HANDOFF ===") < second_dump.index("--- USER ---")
    assert "<Step_no=1 />" in second_dump and '"thinking": "step 3"' in second_dump
    assert NOTE not in second_dump                     # the pair itself is not shown as a step
    assert "step 6" not in second_dump                 # the newest step stays live
    c.apply_pending(assistant, tools, None)
    assert len(assistant) == len(tools) == 2
    assert extract_handoff(native.decode_step(assistant[0])["content"]).startswith("Steps 0 to 3 compressed")
    assert "earlier hand-off: yes" in c.handoffs[1]

    c.finish_run()
    assert [name for name, *_ in c.calls] == ["maybe_trigger", "maybe_trigger", "apply_pending",
                                               "maybe_trigger", "apply_pending", "finish_run"]


def test_controller_drops_a_pending_compression_the_history_outgrew(monkeypatch):
    monkeypatch.delenv(THRESHOLD_ENV, raising=False)
    c = controller()
    c.compress_after_steps = 1
    assistant, tools = history(4)
    c.maybe_trigger(assistant, tools, "t")
    assert c.pending[0] == 2
    del assistant[1:], tools[1:]                        # scrape mode left: the history was cut back
    c.apply_pending(assistant, tools, None)
    assert c.pending is None and len(assistant) == 1
    c.maybe_trigger(assistant, tools, "t")
    c.reset()
    assert c.pending is None
