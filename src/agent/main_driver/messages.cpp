// The message list of one model request, rebuilt from the stored history at
// every step, and the one prompt-cache mark for the providers that take it.
#include "agent/main_driver/legacy_step.hpp"
#include "agent/main_driver/stored_results.hpp"
#include "agent/main_driver/run_state.hpp"
#include "agent/main_driver/stored_step.hpp"

namespace agent::driver {

namespace {

// The answer a replayed call gets when its step stored no results, so that
// providers requiring one answer per call accept the request.
constexpr std::string_view kNoResult = "(no result was stored for this call)";

}  // namespace

// Calls, or a native form found by looks_native, select native replay: content, tool_calls only
// when non-empty, and provider_meta only when a non-empty object. Legacy text is replayed whole
// only for the newest step; older legacy steps lose their "action" field.
JsonValue replay_step_entry(std::string_view entry, bool newest) {
  DecodedStep decoded = decode_native_step(entry);
  const bool with_calls = decoded.tool_calls.is_array() && !decoded.tool_calls.empty();
  JsonValue message = JsonValue::object();
  message["role"] = "assistant";
  if (with_calls || looks_native(entry)) {
    message["content"] = decoded.content;
    if (with_calls) message["tool_calls"] = decoded.tool_calls;
    if (decoded.provider_meta.is_object() && !decoded.provider_meta.empty())
      message["provider_meta"] = decoded.provider_meta;
    return message;
  }
  if (newest) {
    message["content"] = std::string(entry);
    return message;
  }
  const std::string text(entry);
  const std::string body(strip_step_marker(text));
  // head is the marker line that strip_step_marker removed, or empty; "<Step_no=2 />\n{...}" gives
  // head "<Step_no=2 />\n", which is put back before the pretty JSON.
  const std::string head = text.substr(0, text.size() - body.size());
  auto parsed = parse_json(body);
  if (parsed && parsed->is_object()) {
    parsed->erase("action");
    message["content"] = head + to_json_pretty(*parsed);
  } else {
    // A legacy body that is not a JSON object is replayed unchanged, with its marker included.
    message["content"] = text;
  }
  return message;
}

// Message order: system prompt, the task as request 1 (only when at least one step exists), each
// step's assistant message followed by its answers, then the state message as the last user
// message. Any host list error stops the build and is returned.
Result<JsonValue> build_step_messages(AgentService& service, RunState& run, const std::string& state_message) {
  JsonValue list = JsonValue::array();
  list.push_back(JsonValue{{"role", "system"}, {"content", service.system_prompt}});
  auto n = run.assistant->size();
  if (!n) return std::move(n).error();
  if (*n > 0) list.push_back(JsonValue{{"role", "user"}, {"content", updated_user_request_tag(1, run.task)}});
  auto results_count = run.tools->size();
  if (!results_count) return std::move(results_count).error();
  for (size_t i = 0; i < *n; ++i) {
    auto entry = run.assistant->at(i);
    if (!entry) return std::move(entry).error();
    JsonValue message = replay_step_entry(entry->text, i + 1 == *n);
    // The calls are copied before the message is moved into the list, because the pointer into the
    // message would not stay valid after the move.
    const JsonValue* calls = message.contains("tool_calls") ? &message["tool_calls"] : nullptr;
    JsonValue answered_calls = calls ? *calls : JsonValue::array();
    list.push_back(std::move(message));
    bool answered = false;
    // A step past the end of the tool list, or with a falsy tool entry, gets one kNoResult answer
    // per call, carrying the call's id or null when it has none.
    if (i < *results_count) {
      auto results = run.tools->at(i);
      if (!results) return std::move(results).error();
      if (results->truthy) {
        for (auto& m : decode_results_text(results->text)) list.push_back(std::move(m));
        answered = true;
      }
    }
    if (!answered) {
      for (const auto& call : answered_calls) {
        JsonValue id = call.is_object() && call.contains("id") ? call["id"] : JsonValue(nullptr);
        list.push_back(JsonValue{{"role", "tool"}, {"tool_call_id", id}, {"content", kNoResult}});
      }
    }
  }
  list.push_back(JsonValue{{"role", "user"}, {"content", state_message}});
  return list;
}

void apply_cache_mark(JsonValue& messages, std::string_view provider) {
  if (provider != "aws" && provider != "anthropic" && provider != "openrouter") return;
  if (!messages.is_array() || messages.size() < 3) return;
  // The loop starts at the second-to-last message because the decrement sits in the condition; for
  // 5 messages it visits 3, 2, 1, 0, so the closing state message is never marked.
  for (size_t i = messages.size() - 1; i-- > 0;) {
    JsonValue& m = messages[i];
    if (!m.is_object()) continue;
    auto role = m.find("role");
    if (role == m.end() || role->is_null()) continue;
    std::string r = value_text(*role);
    if (r != "tool" && r != "user") continue;
    auto content = m.find("content");
    // Only non-empty string content is wrapped into a single text part carrying an ephemeral
    // cache_control.
    if (content != m.end() && content->is_string() && !content->get_ref<const std::string&>().empty()) {
      JsonValue part = JsonValue::object();
      part["type"] = "text";
      part["text"] = *content;
      part["cache_control"] = JsonValue{{"type", "ephemeral"}};
      *content = JsonValue::array({part});
    }
    // The search stops at the nearest tool or user message whether or not it could be marked, so a
    // request carries at most one mark.
    return;
  }
}

}  // namespace agent::driver
