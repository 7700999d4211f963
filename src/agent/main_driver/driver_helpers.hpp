// Small pure helpers of the agent turn: truthiness, trimmed value texts and
// the filtering of a turn's note call out of its actions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace agent {

// The value itself when it is present and truthy, else nullptr.
const JsonValue* is_truthy_value(const JsonValue* value);

// True when one action is an object whose "type" is exactly the string "done".
bool has_done_call(const std::vector<JsonValue>& actions);

// Walks both lists in step up to the shorter length and drops each pair whose
// action is an object with the string "type" equal to `type_name`; the empty
// name drops only actions typed "".
std::pair<std::vector<JsonValue>, std::vector<JsonValue>> pair_calls_with_results(
    std::vector<JsonValue> actions, std::vector<JsonValue> calls, std::string_view type_name);

// value_text with Unicode white space trimmed at both ends.
std::string value_text_trimmed(const JsonValue& value);
// "" for null, else value_text_trimmed.
std::string optional_value_text(const JsonValue& value);

}  // namespace agent
