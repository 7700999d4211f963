/*
 * Builds the plain-text transcript handed to rolling compression. It writes a header, then an
 * optional previous handoff taken from the first assistant entry, then the task as an updated user
 * request. Each assistant step follows with its marker and, where present, its tool results block.
 * Every step except the newest is shortened: native turns have each action argument clipped to 300
 * characters, while the older JSON form loses its "thinking", "eval" and "action" keys.
 */
#include "agent/main_driver/compression_dump.hpp"

#include "agent/main_driver/legacy_step.hpp"
#include "agent/main_driver/stored_results.hpp"
#include "agent/main_driver/stored_step.hpp"
#include "common/text.hpp"

namespace agent {

namespace {

constexpr size_t kClipChars = 300;

// A native turn is shown through its readable snapshot; anything else as the
// older form it is.
bool is_native_entry(const std::string& text, const DecodedStep& decoded) {
  return !decoded.tool_calls.empty() || looks_native(text);
}

// Older steps show every action argument as clipped text, so one long script
// does not crowd the compressor's input.
void clip_actions(JsonValue& snapshot) {
  auto actions = snapshot.find("action");
  if (actions == snapshot.end() || !actions->is_array()) return;
  for (auto& action : *actions) {
    if (!action.is_object()) continue;
    // Every argument value becomes a string here, whatever its JSON type was.
    for (auto& [key, value] : action.items()) value = clip_dump_value(value_text(value));
  }
}

std::string entry_text(const std::string& text, bool newest) {
  DecodedStep decoded = decode_native_step(text);
  if (is_native_entry(text, decoded)) {
    JsonValue snapshot = snapshot_legacy_step(decoded.content, decoded.tool_calls);
    if (!newest) clip_actions(snapshot);
    return to_json_pretty(snapshot);
  }
  std::string_view rest = strip_step_marker(text);
  if (newest) return std::string(rest);
  auto parsed = parse_json(rest);
  // An older-form entry that is not a JSON object is shown unchanged, even when it is not the
  // newest.
  if (!parsed || !parsed->is_object()) return std::string(rest);
  for (const char* key : {"thinking", "eval", "action"}) parsed->erase(key);
  return to_json_pretty(*parsed);
}

void append_tool_block(std::vector<std::string>& lines, const std::string& tool) {
  std::vector<JsonValue> messages = decode_results_text(tool);
  if (!messages.empty() && messages.front().is_object() &&
      messages.front().value("role", JsonValue()) == "tool") {
    std::vector<std::string> texts = message_content_text(messages);
    // When every message's content was "ok", the step gets no user block at all.
    if (texts.empty()) return;
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) joined.push_back('\n');
      joined.append(texts[i]);
    }
    lines.insert(lines.end(), {"", "--- USER ---", "<tool_response>", std::move(joined),
                               "</tool_response>"});
    return;
  }
  std::string_view head = trim_start(tool);
  // Text that already begins with one of these tags, after leading whitespace, is shown as it is
  // instead of being wrapped a second time.
  if (head.starts_with("<updated_user_request") || head.starts_with("<tool_response")) {
    lines.insert(lines.end(), {"", "--- USER ---", tool});
    return;
  }
  lines.insert(lines.end(), {"", "--- USER ---", "<tool_response>", tool, "</tool_response>"});
}

}  // namespace

// A negative k counts no entries; otherwise k counts positions 0..k, so k = 2 gives 3.
uint64_t dump_entry_count(int64_t k) { return k < 0 ? 0 : static_cast<uint64_t>(k) + 1; }

std::string clip_dump_value(std::string_view text) {
  const size_t count = char_count(text);
  // Length is measured with char_count, not bytes. For example, 350 counted characters keep the
  // first 300 and add "... [clipped 50 chars]".
  if (count <= kClipChars) return std::string(text);
  std::string out(cut_chars(text, kClipChars));
  out.append("... [clipped ").append(std::to_string(count - kClipChars)).append(" chars]");
  return out;
}

std::vector<std::string> message_content_text(const std::vector<JsonValue>& messages) {
  std::vector<std::string> texts;
  for (const auto& message : messages) {
    std::string text;
    if (message.is_object()) {
      auto content = message.find("content");
      if (content != message.end()) text = value_text_if_truthy(&*content);
    }
    // Only an exact "ok" is dropped; a message with no readable content still adds an empty
    // string.
    if (text != "ok") texts.push_back(std::move(text));
  }
  return texts;
}

Result<std::optional<std::string>> previous_handoff(const std::string& entry,
                                                    const HandoffFinder& find_handoff) {
  DecodedStep decoded = decode_native_step(entry);
  if (is_native_entry(entry, decoded)) return find_handoff(decoded.content);
  auto parsed = parse_json(strip_step_marker(entry));
  // Older-form text that is not a JSON object yields no handoff without calling the finder; a
  // missing "memory" passes a null pointer.
  if (!parsed || !parsed->is_object()) return std::optional<std::string>();
  auto memory = parsed->find("memory");
  return find_handoff(value_text_if_truthy(memory == parsed->end() ? nullptr : &*memory));
}

Result<std::string> compression_dump_text(const std::vector<std::string>& assistant,
                                          const std::vector<std::optional<std::string>>& tools,
                                          std::string_view task, const HandoffFinder& find_handoff) {
  std::vector<std::string> lines = {"Session: live (in-run rolling compression)",
                                    "Task: " + std::string(task), "Trigger: rolling"};
  size_t start = 0;
  if (!assistant.empty()) {
    auto handoff = previous_handoff(assistant.front(), find_handoff);
    if (!handoff.ok()) return std::move(handoff).error();
    if (*handoff) {
      lines.insert(lines.end(), {"", "=== PREVIOUS HANDOFF ===", std::move(**handoff)});
      // A found handoff replaces the first entry, so that entry is not shown as a step, and
      // numbering still starts at 1 with the second entry.
      start = 1;
    }
  }
  lines.insert(lines.end(), {"", "--- USER ---", updated_user_request_tag(1, task)});

  uint64_t step = 1;
  for (size_t i = start; i < assistant.size(); ++i, ++step) {
    const bool newest = i + 1 == assistant.size();
    lines.insert(lines.end(),
                 {"", "--- ASSISTANT ---", step_marker(step), entry_text(assistant[i], newest)});
    // Tool slots are matched by the same index as the assistant entries; an index beyond the list
    // or a None slot adds no block.
    if (i < tools.size() && tools[i]) append_tool_block(lines, *tools[i]);
  }

  std::string out;
  // Every line ends in a newline, the last one included.
  for (const auto& line : lines) out.append(line).push_back('\n');
  return out;
}

}  // namespace agent
