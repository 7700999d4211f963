#include "agent/main_driver/driver_helpers.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace agent {

namespace {

bool has_string_type(const JsonValue& action, std::string_view name) {
  if (!action.is_object()) return false;
  auto type = action.find("type");
  return type != action.end() && type->is_string() &&
         type->get_ref<const std::string&>() == name;
}

}  // namespace

const JsonValue* is_truthy_value(const JsonValue* value) {
  return value != nullptr && json_truthy(*value) ? value : nullptr;
}

bool has_done_call(const std::vector<JsonValue>& actions) {
  for (const auto& action : actions) {
    if (has_string_type(action, "done")) return true;
  }
  return false;
}

std::pair<std::vector<JsonValue>, std::vector<JsonValue>> pair_calls_with_results(
    std::vector<JsonValue> actions, std::vector<JsonValue> calls, std::string_view type_name) {
  std::pair<std::vector<JsonValue>, std::vector<JsonValue>> out;
  const size_t n = std::min(actions.size(), calls.size());
  for (size_t i = 0; i < n; ++i) {
    if (has_string_type(actions[i], type_name)) continue;
    out.first.push_back(std::move(actions[i]));
    out.second.push_back(std::move(calls[i]));
  }
  return out;
}

std::string value_text_trimmed(const JsonValue& value) {
  return std::string(trim(value_text(value)));
}

std::string string_field_trimmed(const JsonValue& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return std::string(trim(it->get_ref<const std::string&>()));
}

std::string optional_value_text(const JsonValue& value) {
  return value.is_null() ? std::string() : value_text_trimmed(value);
}

}  // namespace agent
