/*
 * Pure helpers over JSON values for the agent turn: truthiness filtering, spotting a done action,
 * dropping one action type while keeping actions and calls aligned, and trimmed text renderings.
 */
#include "agent/main_driver/driver_helpers.hpp"

#include <algorithm>

#include "common/json_member.hpp"
#include "common/text.hpp"

namespace agent {

const JsonValue* is_truthy_value(const JsonValue* value) {
  return value != nullptr && json_truthy(*value) ? value : nullptr;
}

bool has_done_call(const std::vector<JsonValue>& actions) {
  for (const auto& action : actions) {
    if (text_member_is(action, "type", "done")) return true;
  }
  return false;
}

std::pair<std::vector<JsonValue>, std::vector<JsonValue>> pair_calls_with_results(
    std::vector<JsonValue> actions, std::vector<JsonValue> calls, std::string_view type_name) {
  std::pair<std::vector<JsonValue>, std::vector<JsonValue>> out;
  const size_t n = std::min(actions.size(), calls.size());
  for (size_t i = 0; i < n; ++i) {
    // Skipping both lists at the same index keeps the kept pairs aligned; for example, types [a,
    // b, c] with calls [c0, c1, c2] and name "b" give ([a, c], [c0, c2]).
    if (text_member_is(actions[i], "type", type_name)) continue;
    out.first.push_back(std::move(actions[i]));
    out.second.push_back(std::move(calls[i]));
  }
  return out;
}

std::string value_text_trimmed(const JsonValue& value) {
  return std::string(trim(value_text(value)));
}

std::string optional_value_text(const JsonValue& value) {
  // Null reads as "" here instead of whatever value_text would render for it.
  return value.is_null() ? std::string() : value_text_trimmed(value);
}

}  // namespace agent
