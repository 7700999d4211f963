// TODO(merge): stand-ins for functions other branches are building; deleted
// when they land (see neighbours.hpp).
#include "agent/main_driver/neighbours.hpp"

#include "common/text.hpp"
#include "common/time.hpp"

namespace agent {

// The results are written as one JSON array on a single line by to_json_line.
std::string encode_results_array(const std::vector<JsonValue>& results) {
  JsonValue a = JsonValue::array();
  for (const auto& r : results) a.push_back(r);
  return to_json_line(a);
}

// Empty text gives no messages. An array whose every element is an object with "tool_call_id"
// becomes one tool message per element, with content from the truthy "content" value; "[]" passes
// this test and gives no messages.
std::vector<JsonValue> decode_results_text(std::string_view text) {
  std::vector<JsonValue> out;
  if (text.empty()) return out;
  auto v = parse_json(text);
  if (v && v->is_array()) {
    bool ok = true;
    for (const auto& e : *v) ok = ok && e.is_object() && e.contains("tool_call_id");
    if (ok) {
      for (const auto& e : *v) {
        auto it = e.find("content");
        out.push_back(JsonValue{{"role", "tool"},
                                {"tool_call_id", e["tool_call_id"]},
                                {"content", value_text_if_truthy(it == e.end() ? nullptr : &*it)}});
      }
      return out;
    }
  }
  // Anything else (text that does not parse, a non-array, or an element without an id) is kept
  // whole as one user message inside <tool_response> tags.
  out.push_back(JsonValue{{"role", "user"}, {"content", "<tool_response>\n" + std::string(text) + "\n</tool_response>"}});
  return out;
}

std::string updated_user_request_tag(uint64_t number, std::string_view text) {
  std::string n = std::to_string(number);
  return "<updated_user_request no=\"" + n + "\">\n" + std::string(text) + "\n</updated_user_request no=\"" + n + "\">";
}

// The whole content becomes "thinking" and the calls are kept unchanged as "action", with empty
// memory and next_goal.
JsonValue snapshot_legacy_step(std::string_view content, const JsonValue& calls) {
  return JsonValue{{"thinking", std::string(content)}, {"memory", ""}, {"next_goal", ""}, {"action", calls}};
}

// Returns the text unchanged, whatever include_action is.
std::string response_fields(std::string_view text, bool) { return std::string(text); }
std::vector<JsonValue> turn_tools_in_order(std::string_view) { return {}; }
std::string now_timestamp() { return local_time_now("%Y-%m-%d %H:%M:%S"); }
bool has_done_call(const std::vector<JsonValue>& actions) {
  for (const auto& a : actions)
    if (a.is_object() && a.contains("type") && a["type"] == "done") return true;
  return false;
}
std::string value_text_trimmed(const JsonValue& value) { return std::string(trim(value_text(value))); }
// Returns "" for a non-object, a missing key or a non-string value; otherwise the trimmed string.
std::string string_field_trimmed(const JsonValue& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return std::string(trim(it->get_ref<const std::string&>()));
}
Result<void> write_conversation_log_header(std::string_view, std::string_view, std::string_view) { return {}; }

// The run folder, index store and scrapes folder functions below return empty results or do
// nothing.
std::optional<std::filesystem::path> run_folder_for(const std::optional<std::filesystem::path>&, SystemTime) {
  return std::nullopt;
}
void reset_index_store(std::optional<std::filesystem::path>) {}
std::vector<std::string> render_index_store() { return {}; }
std::optional<std::filesystem::path> current_scrapes_dir() { return std::nullopt; }
void mark_index_count() {}
std::vector<StoredIndex> indexes_stored_since() { return {}; }
// One line per stored index, joined by line feeds, with the title trimmed and pending kept as it
// is; index 2, title " A ", pending "x" gives "stored at index [2]: A. pending: x". With no
// indexes, the message is "".
JsonValue index_summary_result(const std::vector<StoredIndex>& stored) {
  std::string lines;
  for (const auto& r : stored)
    lines += (lines.empty() ? "" : "\n") + ("stored at index [" + std::to_string(r.index) + "]: " +
                                           std::string(trim(r.title)) + ". pending: " + r.pending);
  return JsonValue{{"status", "success"}, {"tool", "run_script"}, {"message", lines}};
}
void read_index_files(const std::filesystem::path&) {}


}  // namespace agent
