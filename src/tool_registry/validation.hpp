// Turns a model reply's tool calls into the actions the controller runs.
// A call that cannot run is never an error: it becomes a rejected record whose
// "error" tells the model how to fix it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "tool_registry/tool_definition.hpp"
#include "tool_registry/tool_lists.hpp"

namespace agent {

// (note field name, text) per note field given, in order; text empty when no
// call supplied a usable value.
using StepNotes = std::vector<std::pair<std::string, std::string>>;

struct ValidatedCalls {
  // {"type": tool, fields of the tool in TOOL_ARG_DEFAULTS order, coerced}; a
  // field named "type" is stored as "script_type".
  std::vector<JsonValue> actions;
  // {"id", "name", "arguments"} per accepted call, in the order of actions;
  // arguments restricted to the tool's fields and the note fields, as sent.
  std::vector<JsonValue> calls;
  // {"id", "name", "arguments", "error"} per rejected call.
  std::vector<JsonValue> rejected;
  StepNotes notes;
};

// `calls` is the reply's "tool_calls" value: only an array of objects with
// "id", "name" and "arguments" yields anything. Never fails.
ValidatedCalls validate_tool_calls(const JsonValue& calls, const NoteFields& note_fields,
                                   const ToolNameSet& allowed_names);

// Validates with the "fast" row (memory notes and names) when speed is exactly
// "fast", else the reasoning row, and returns [actions, calls, rejected,
// {note name: text}] as one JSON array.
JsonValue tool_calls_to_steps_debug(const JsonValue& calls, std::optional<std::string_view> speed);

}  // namespace agent
