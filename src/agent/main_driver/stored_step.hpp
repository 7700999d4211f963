// The stored text of one model turn (`StoredStep`), its reading back
// (`DecodedStep`), and the form in which a tool call goes back to the model
// provider (`WireToolCall`).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace agent {

// {"id": ..., "type": "function", "function": {"name": ..., "arguments": "<json text>"}}
using WireToolCall = JsonValue;

struct DecodedStep {
  std::string content;
  JsonValue tool_calls = JsonValue::array();
  JsonValue provider_meta = JsonValue::object();
};

// {"content": text, "tool_calls": [...], "provider_meta": meta} on one line;
// "tool_calls" is empty unless `calls` is an array, and "provider_meta" is
// present only for a truthy meta.
std::string encode_native_step(std::string_view text, const JsonValue& calls,
                               const JsonValue* meta = nullptr);

// A stored turn, or any other text (an older entry), which becomes the content
// unchanged with no calls. Never fails.
DecodedStep decode_native_step(std::string_view text);
// The decoding of a text that is not a stored turn.
DecodedStep legacy_decoded_step(std::string_view text);

// True only for a JSON object with "content" and an array "tool_calls".
bool looks_native(std::string_view text);

// A validated tool call {"id", "name", "arguments"} in provider form. Fails
// with "'id'" or "'name'" when that key is missing.
Result<WireToolCall> wire_call(const JsonValue& call);
// Every call in order; the first failure is the result. A value that is not
// an array holds no calls.
Result<std::vector<WireToolCall>> wire_calls(const JsonValue& calls);
Result<std::vector<WireToolCall>> wire_calls(const std::vector<JsonValue>& calls);

}  // namespace agent
