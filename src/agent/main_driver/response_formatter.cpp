/*
 * Renders a model turn's JSON text as labelled lines for display and lists the tools that a turn
 * called. response_fields passes scalars and unparseable text through unchanged, keeps strings and
 * arrays only when they name a field key, and turns an object into "- label: value" lines. Nested
 * values are printed as ASCII-only pretty JSON. turn_tools_in_order reads the "action" block,
 * which may be one object or a list, and keeps each action's name together with a few of its
 * arguments.
 */
#include "agent/main_driver/response_formatter.hpp"

#include "common/text.hpp"

namespace agent {

// The order of this table sets the order of the printed lines, whatever the key order of the
// parsed object.
const std::array<std::pair<std::string_view, std::string_view>, 4> kResponseFieldLabels = {{
    {"thinking", "\U0001F9E0 Thinking"},
    {"next_goal", "\U0001F3AF Next Goal"},
    {"memory", "\U0001F4BE Memory"},
    {"action", "\u26A1 Action"},
}};

namespace {

bool is_field_key(std::string_view s) {
  for (const auto& [key, label] : kResponseFieldLabels) {
    if (s == key) return true;
  }
  return false;
}

// A substring test: a string such as "memoryless" counts as naming the "memory" key.
bool mentions_field_key(std::string_view s) {
  for (const auto& [key, label] : kResponseFieldLabels) {
    if (s.find(key) != std::string_view::npos) return true;
  }
  return false;
}

// Writes the low 16 bits of the unit as four lowercase hex digits.
void append_u_escape(std::string& out, char32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
}

// Pretty JSON with every character above U+007F written as \uXXXX (a UTF-16
// surrogate pair above U+FFFF), so nested values print as pure ASCII.
std::string ascii_pretty(const JsonValue& value) {
  const std::string pretty = to_json_pretty(value);
  std::string out;
  out.reserve(pretty.size());
  size_t pos = 0;
  while (pos < pretty.size()) {
    unsigned char byte = static_cast<unsigned char>(pretty[pos]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
      ++pos;
      continue;
    }
    char32_t c = utf8_next(pretty, pos);
    if (c > 0xFFFF) {
      c -= 0x10000;
      append_u_escape(out, 0xD800 + (c >> 10));
      append_u_escape(out, 0xDC00 + (c & 0x3FF));
    } else {
      append_u_escape(out, c);
    }
  }
  return out;
}

}  // namespace

std::string response_fields(std::string_view text, bool include_action) {
  auto parsed = parse_json(text);
  // JSON null, booleans, numbers and text that does not parse are all returned unchanged.
  if (!parsed || parsed->is_null() || parsed->is_boolean() || parsed->is_number()) {
    return std::string(text);
  }
  const JsonValue& value = *parsed;
  if (value.is_string()) {
    // A JSON string that names no field key gives "", so a quoted answer without fields prints
    // nothing.
    return mentions_field_key(value.get_ref<const std::string&>()) ? std::string(text)
                                                                    : std::string();
  }
  if (value.is_array()) {
    for (const auto& element : value) {
      if (element.is_string() && is_field_key(element.get_ref<const std::string&>())) {
        return std::string(text);
      }
    }
    return {};
  }
  std::string out;
  for (const auto& [key, label] : kResponseFieldLabels) {
    auto it = value.find(key);
    // Absent keys are skipped, and "action" is skipped unless include_action is set; the lines are
    // joined without a trailing line feed, and an object with none of the keys gives "".
    if (it == value.end() || (key == "action" && !include_action)) continue;
    if (!out.empty()) out.push_back('\n');
    out.append("- ").append(label).append(": ");
    // Objects and arrays are printed as ASCII pretty JSON; scalars are printed as their
    // value_text.
    out.append(it->is_structured() ? ascii_pretty(*it) : value_text(*it));
  }
  return out;
}

std::vector<JsonValue> turn_tools_in_order(std::string_view text) {
  std::vector<JsonValue> tools;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return tools;
  auto block = parsed->find("action");
  if (block == parsed->end()) return tools;
  std::vector<const JsonValue*> actions;
  // Any other type of "action" block gives no tools.
  if (block->is_array()) {
    for (const auto& a : *block) actions.push_back(&a);
  } else if (block->is_object()) {
    actions.push_back(&*block);
  }
  for (const JsonValue* action : actions) {
    if (!action->is_object()) continue;
    auto type = action->find("type");
    // Actions without a truthy "type" are skipped; the record's name is the type, and time, enter
    // and script_type are copied only when they are present.
    if (type == action->end() || !json_truthy(*type)) continue;
    JsonValue record = JsonValue::object();
    record["name"] = *type;
    for (const char* key : {"time", "enter", "script_type"}) {
      auto it = action->find(key);
      if (it != action->end()) record[key] = *it;
    }
    tools.push_back(std::move(record));
  }
  return tools;
}

}  // namespace agent
