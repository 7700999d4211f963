// With conversation saving on, every model turn leaves the raw reply and a
// snapshot of the whole message list in the working directory. Diagnostics
// only: a failure prints one line and never disturbs the run.
#include "agent/main_driver/legacy_step.hpp"
#include "agent/main_driver/log_header.hpp"
#include "agent/main_driver/run_state.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"

namespace agent::driver {

namespace {

// Sixty '=' characters, used as the separator after the header and after the system prompt.
const std::string kRule(60, '=');

// A string is used as it is. In an array, each object part adds its "text" (or nothing), with a
// newline between parts, so [{"text":"a"},{"type":"image"},{"text":"b"}] gives "a\n\nb"; parts
// that are not objects add neither. Any other value goes through value_text.
std::string content_text(const JsonValue& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string out;
    bool first = true;
    for (const auto& part : content) {
      if (!part.is_object()) continue;
      if (!first) out += "\n";
      first = false;
      auto t = part.find("text");
      if (t != part.end()) out += value_text(*t);
    }
    return out;
  }
  return value_text(content);
}

}  // namespace

std::string conversation_snapshot_text(std::string_view provider, std::string_view model,
                                       std::string_view timestamp, const JsonValue& messages,
                                       std::string_view reply, bool has_image, uint64_t step) {
  std::string out = "=== CONVERSATION LOG ===\n";
  out += "Session Started: " + std::string(timestamp) + "\n";
  out += "Provider: " + std::string(provider) + "\n";
  out += "Model: " + std::string(model) + "\n";
  out += "Current Interaction: #" + std::to_string(step) + "\n";
  out += kRule + "\n\n";
  if (messages.is_array()) {
    for (const auto& m : messages) {
      // A message that is not an object, or has no role, is shown as "?" with empty content.
      std::string role = "?";
      JsonValue content = "";
      const JsonValue* calls = nullptr;
      if (m.is_object()) {
        if (auto r = m.find("role"); r != m.end()) role = to_upper(value_text(*r));
        if (auto c = m.find("content"); c != m.end()) content = *c;
        // A falsy tool_calls, such as an empty array, leaves the message shown as its plain text.
        if (auto t = m.find("tool_calls"); t != m.end() && json_truthy(*t)) calls = &*t;
      }
      std::string text = content_text(content);
      if (role == "SYSTEM") {
        out += "=== SYSTEM PROMPT ===\n" + text + "\n\n" + kRule + "\n\n";
      } else if (role == "TOOL" && text == "ok") {
        continue;
      } else {
        out += "--- " + role + " ---\n";
        out += calls ? to_json_pretty(snapshot_legacy_step(text, *calls)) : text;
        out += "\n\n";
      }
    }
  }
  // The screenshot note and the reply come after every message, so the reply being answered is
  // always last.
  if (has_image) out += "[Screenshot sent with the latest user message]\n\n";
  out += "--- ASSISTANT (response - step " + std::to_string(step) + ") ---\n";
  out += std::string(reply) + "\n";
  return out;
}

void write_raw_response_snapshot(AgentService& service, std::string_view text, uint64_t step) {
  if (!service.save_conversation) return;
  // The path is relative, so the file lands under the current directory. The step number in the
  // name fits the raw_response_N.txt pattern that clear_log_folder removes.
  auto r = write_file_atomic("raw_reasoning/raw_response_" + std::to_string(step) + ".txt", text);
  if (!r) service.out("Error saving raw response: " + r.error().message + "\n");
}

void write_conversation_snapshot(AgentService& service, const JsonValue& messages, std::string_view reply,
                                 bool has_image, uint64_t step) {
  if (!service.save_conversation) return;
  // The timestamp is read at each write, not kept from the start of the run.
  std::string text = conversation_snapshot_text(service.llm->provider(), service.llm->model(), now_timestamp(),
                                                messages, reply, has_image, step);
  const std::string name = "conversation_" + std::to_string(step) + ".txt";
  auto r = write_file_atomic("conversation/" + name, text);
  // A failed write prints its error and returns, so the saved message appears only after a
  // success.
  if (!r) {
    service.out("Error saving conversation snapshot: " + r.error().message + "\n");
    return;
  }
  service.out("Memory snapshot saved: " + name + "\n");
}

}  // namespace agent::driver
