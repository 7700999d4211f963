"""The agent's memory-compression controller.

The agent calls it at fixed points of every run and replays whatever it
leaves in the two history lists. This controller compresses without a model:
once a run holds more steps than ``compress_after_steps`` (off unless the
environment variable ``Vornesk_COMPRESS_AFTER_STEPS`` or the attribute sets
it), it builds the dump of the older steps with ``dump_builder`` and keeps a
hand-off text made from it pending; the next ``apply_pending`` replaces those
steps in both lists by the pair that ``synthetic_entry`` makes. Every call is
recorded in ``calls`` so that tests can follow what the agent did.
"""
from __future__ import annotations

import os

THRESHOLD_ENV = "Vornesk_COMPRESS_AFTER_STEPS"


def _threshold_from_env() -> int | None:
    text = os.environ.get(THRESHOLD_ENV, "").strip()
    if not text:
        return None
    try:
        value = int(text)
    except ValueError:
        return None
    return value if value > 0 else None


class CompressionController:
    def __init__(self, llm, llm_class, token_callback=None, stop_event=None, *,
                 dump_builder, synthetic_entry):
        self.llm = llm
        self.llm_class = llm_class
        self.token_callback = token_callback
        self.stop_event = stop_event
        self.dump_builder = dump_builder
        self.synthetic_entry = synthetic_entry
        # Steps a history may hold before its older ones are compressed; None
        # leaves every run as it would be without compression.
        self.compress_after_steps = _threshold_from_env()
        # The newest steps stay as they are.
        self.keep_recent = 1
        self.calls: list[tuple] = []
        self.dumps: list[str] = []
        self.handoffs: list[str] = []
        self._pending: tuple[int, str] | None = None

    @property
    def pending(self) -> tuple[int, str] | None:
        """(k, hand-off) waiting for the next ``apply_pending``."""
        return self._pending

    def reset(self) -> None:
        self.calls.append(("reset",))
        self._pending = None

    def maybe_trigger(self, assistant_messages, tool_responses, task) -> None:
        steps = len(assistant_messages)
        self.calls.append(("maybe_trigger", steps, str(task)))
        limit = self.compress_after_steps
        if limit is None or self._pending is not None or steps <= limit:
            return
        k = steps - 1 - max(int(self.keep_recent), 0)
        if k < 0:
            return
        dump = self.dump_builder(assistant_messages, tool_responses, k, task)
        self.dumps.append(dump)
        handoff = self._handoff_from(dump, k, task)
        self.handoffs.append(handoff)
        self._pending = (k, handoff)

    def apply_pending(self, assistant_messages, tool_responses, _extra=None) -> None:
        self.calls.append(("apply_pending", len(assistant_messages)))
        if self._pending is None:
            return
        k, handoff = self._pending
        self._pending = None
        # The history may have been cut back since the trigger (a stopped
        # step, scrape mode left): then the compressed steps are gone.
        if k >= len(assistant_messages) or k >= len(tool_responses):
            return
        entry, slot = self.synthetic_entry(assistant_messages[k], handoff)
        assistant_messages[0:k + 1] = [entry]
        tool_responses[0:k + 1] = [slot]

    def finish_run(self) -> None:
        self.calls.append(("finish_run",))
        self._pending = None

    @staticmethod
    def _handoff_from(dump: str, k: int, task) -> str:
        """A deterministic stand-in for the compressor model's hand-off."""
        steps = sum(1 for line in dump.splitlines() if line == "--- ASSISTANT ---")
        previous = "yes" if "=== PREVIOUS HANDOFF ===" in dump else "no"
        return (f"Steps 0 to {k} compressed ({steps} shown, earlier hand-off: {previous}).\n"
                f"Task: {task}")
