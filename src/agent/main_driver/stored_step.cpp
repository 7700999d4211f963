/*
 * Writes one model turn as a JSON line holding its text, its tool calls and optional provider
 * metadata, and reads such lines back. Any text not in that form is treated as plain content with
 * no calls. wire_call and wire_calls turn stored calls into the provider's function-call shape,
 * which turn.cpp passes to encode_native_step when it stores a turn.
 */
#include "agent/main_driver/stored_step.hpp"

namespace agent {

std::string encode_native_step(std::string_view text, const JsonValue& calls,
                               const JsonValue* meta) {
  JsonValue step = JsonValue::object();
  step["content"] = std::string(text);
  step["tool_calls"] = calls.is_array() ? calls : JsonValue::array();
  if (meta != nullptr && json_truthy(*meta)) step["provider_meta"] = *meta;
  return to_json_line(step);
}

DecodedStep legacy_decoded_step(std::string_view text) {
  DecodedStep d;
  d.content = std::string(text);
  return d;
}

DecodedStep decode_native_step(std::string_view text) {
  auto parsed = parse_json(text);
  // The text falls back to plain content when it is not a JSON object, lacks an array
  // "tool_calls", or has neither "content" nor any call. So {"tool_calls": []} stays text, while
  // {"tool_calls": [c]} decodes with call c.
  if (!parsed || !parsed->is_object()) return legacy_decoded_step(text);
  const JsonValue& obj = *parsed;
  auto calls = obj.find("tool_calls");
  if (calls == obj.end() || !calls->is_array()) return legacy_decoded_step(text);
  auto content = obj.find("content");
  if (content == obj.end() && calls->empty()) return legacy_decoded_step(text);

  DecodedStep d;
  d.content = value_text_if_truthy(content == obj.end() ? nullptr : &*content);
  d.tool_calls = *calls;
  auto meta = obj.find("provider_meta");
  if (meta != obj.end() && meta->is_object()) d.provider_meta = *meta;
  return d;
}

// This is stricter than decode_native_step: "content" must be present even when calls exist.
bool looks_native(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return false;
  auto calls = parsed->find("tool_calls");
  return parsed->contains("content") && calls != parsed->end() && calls->is_array();
}

Result<WireToolCall> wire_call(const JsonValue& call) {
  if (!call.is_object() || !call.contains("id")) return make_error("'id'");
  if (!call.contains("name")) return make_error("'name'");
  auto args = call.find("arguments");
  // A missing or falsy "arguments" becomes {}, which is then written as the JSON text "{}".
  const JsonValue arguments =
      (args != call.end() && json_truthy(*args)) ? *args : JsonValue::object();
  WireToolCall out = JsonValue::object();
  out["id"] = call["id"];
  out["type"] = "function";
  JsonValue function = JsonValue::object();
  function["name"] = call["name"];
  function["arguments"] = to_json_line(arguments);
  out["function"] = std::move(function);
  return out;
}

Result<std::vector<WireToolCall>> wire_calls(const std::vector<JsonValue>& calls) {
  std::vector<WireToolCall> out;
  out.reserve(calls.size());
  for (const auto& call : calls) {
    auto wired = wire_call(call);
    if (!wired) return std::move(wired).error();
    out.push_back(std::move(wired).value());
  }
  return out;
}

Result<std::vector<WireToolCall>> wire_calls(const JsonValue& calls) {
  // A value that is not an array gives an empty success, not an error.
  if (!calls.is_array()) return std::vector<WireToolCall>();
  return wire_calls(calls.get<std::vector<JsonValue>>());
}

}  // namespace agent
