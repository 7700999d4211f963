/*
 * Converts between a step's tool results as stored text and the chat messages replayed to the
 * model. encode_results_array writes the results as one JSON line, and decode_results_text reads
 * that form back as one tool message per entry. Any other stored text becomes a single user
 * message, so entries written in other shapes still replay.
 */
#include "agent/main_driver/stored_results.hpp"

#include "common/text.hpp"

namespace agent {

namespace {

// Tags a tool entry may already open with; such an entry is passed on as it is.
constexpr std::string_view kTaggedPrefixes[] = {"<tool_response", "<updated_user_request",
                                                "<history_compressed"};

bool is_results_array(const JsonValue& value) {
  // Every entry must be an object carrying "tool_call_id". An empty array passes, so "[]" decodes
  // to no messages.
  if (!value.is_array()) return false;
  for (const auto& entry : value) {
    if (!entry.is_object() || !entry.contains("tool_call_id")) return false;
  }
  return true;
}

}  // namespace

std::string encode_results_array(const std::vector<JsonValue>& results) {
  return to_json_line(JsonValue(results));
}

JsonValue user_message(std::string_view text) {
  JsonValue message = JsonValue::object();
  message["role"] = "user";
  message["content"] = std::string(text);
  return message;
}

std::vector<JsonValue> decode_results_text(std::string_view text) {
  std::vector<JsonValue> out;
  if (text.empty()) return out;
  auto parsed = parse_json(text);
  if (parsed && is_results_array(*parsed)) {
    out.reserve(parsed->size());
    for (const auto& entry : *parsed) {
      JsonValue message = JsonValue::object();
      message["role"] = "tool";
      message["tool_call_id"] = entry["tool_call_id"];
      auto content = entry.find("content");
      message["content"] = value_text_if_truthy(content == entry.end() ? nullptr : &*content);
      out.push_back(std::move(message));
    }
    return out;
  }
  // Leading space is skipped only for the tag test; the message keeps the text exactly as stored.
  std::string_view head = trim_start(text);
  for (std::string_view prefix : kTaggedPrefixes) {
    if (head.starts_with(prefix)) {
      out.push_back(user_message(text));
      return out;
    }
  }
  std::string wrapped = "<tool_response>\n";
  wrapped.append(text);
  wrapped.append("\n</tool_response>");
  out.push_back(user_message(wrapped));
  return out;
}

}  // namespace agent
