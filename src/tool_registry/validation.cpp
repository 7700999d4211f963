/*
 * Turns a reply's tool_calls array into runnable actions, echoed calls, rejected records and note
 * text. validate_tool_calls handles each call in order: it reads the name, arguments and id, lets
 * the call fill any note still empty, then rejects the call or builds its action, coercing each
 * value to the type of the field's default. tool_calls_to_steps_debug chooses note fields and
 * allowed names by speed and packs the four results into one JSON array.
 */
#include "tool_registry/validation.hpp"

#include <algorithm>
#include <set>

#include "common/text.hpp"
#include "tool_registry/arg_defaults.hpp"
#include "tool_registry/note_tools.hpp"

namespace agent {
namespace {

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

// std::string's ordering compares bytes as unsigned char: byte order, with a
// prefix before its extensions.
std::string sorted_joined(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return join(items);
}

// The member `key` of an object when it counts as present (JSON truthiness).
const JsonValue* truthy_member(const JsonValue& value, const char* key) {
  // Non-objects give nullptr, so a call that is not an object gets an empty name and a generated
  // id, and fills no notes.
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !json_truthy(*it)) return nullptr;
  return &*it;
}

// The JSON type of the field's default decides the result's type. Example for a boolean default: "
// Yes " trims and lowercases to "yes" and gives true, while "2" gives false. An integer default is
// kept when json_to_int reads nothing, a string default turns any non-string into value_text, and
// defaults of any other type pass the supplied value through unchanged.
JsonValue coerce(const JsonValue& supplied, const JsonValue& default_value) {
  if (default_value.is_boolean()) {
    if (supplied.is_boolean()) return supplied;
    std::string text = to_lower(trim(value_text(supplied)));
    return text == "1" || text == "yes" || text == "true";
  }
  if (default_value.is_number_integer()) {
    std::optional<int64_t> n = json_to_int(supplied);
    return n ? JsonValue(*n) : default_value;
  }
  if (default_value.is_string()) {
    if (supplied.is_string()) return supplied;
    return value_text(supplied);
  }
  return supplied;
}

}  // namespace

ValidatedCalls validate_tool_calls(const JsonValue& calls, const NoteFields& note_fields,
                                   const ToolNameSet& allowed_names) {
  ValidatedCalls result;
  // Every note field gets its pair up front, in field order, so notes is complete even when calls
  // is not an array.
  for (const NoteField& field : note_fields) result.notes.emplace_back(field.name, "");
  if (!calls.is_array()) return result;

  for (size_t i = 0; i < calls.size(); ++i) {
    const JsonValue& call = calls[i];

    std::string name;
    if (const JsonValue* v = truthy_member(call, "name")) name = std::string(trim(value_text(*v)));

    JsonValue arguments = JsonValue::object();
    if (call.is_object()) {
      auto it = call.find("arguments");
      // Arguments that are absent or not an object read as {}, so each field of the tool is then
      // reported missing.
      if (it != call.end() && it->is_object()) arguments = *it;
    }

    std::string id;
    if (const JsonValue* v = truthy_member(call, "id")) id = value_text(*v);
    // The fallback id is the call's position: a third call without an id gets "call_2".
    if (id.empty()) id = "call_" + std::to_string(i);

    // Each note keeps the first non-empty value in call order, from any call,
    // accepted or not.
    for (auto& [note_name, text] : result.notes) {
      if (!text.empty()) continue;
      if (const JsonValue* v = truthy_member(arguments, note_name.c_str())) {
        text = std::string(trim(value_text(*v)));
      }
    }

    const JsonValue* fields = tool_arg_fields(name);
    // Three cases share the one "no tool" message: no field table, a table that is not an object,
    // or a name outside allowed_names, which are listed in the set's byte order.
    if (fields == nullptr || !fields->is_object() || allowed_names.find(name) == allowed_names.end()) {
      std::string shown = name.empty() ? "(unnamed)" : name;
      std::string available = join(std::vector<std::string>(allowed_names.begin(), allowed_names.end()));
      result.rejected.push_back(JsonValue{
          {"id", id},
          {"name", shown},
          {"arguments", arguments},
          {"error", "No tool named '" + shown + "' exists. Available tools: " + available +
                        ". Call one of those instead."},
      });
      continue;
    }

    std::vector<std::string> required;
    std::vector<std::string> missing;
    for (auto it = fields->begin(); it != fields->end(); ++it) {
      // reasoning's thinking is never required; when it is absent, the action below takes its
      // default unchanged.
      if (name == "reasoning" && it.key() == "thinking") continue;
      required.push_back(it.key());
      // Presence is by key alone: a null value counts as supplied.
      if (!arguments.contains(it.key())) missing.push_back(it.key());
    }
    if (!missing.empty()) {
      result.rejected.push_back(JsonValue{
          {"id", id},
          {"name", name},
          {"arguments", arguments},
          {"error", "'" + name + "' was called without its required field(s): " + join(missing) +
                        ". Every field must be present: " + sorted_joined(required) +
                        ". Re-issue the call with ALL of them filled in \u2014 never leave one out."},
      });
      continue;
    }

    JsonValue action = JsonValue::object();
    action["type"] = name;
    for (auto it = fields->begin(); it != fields->end(); ++it) {
      // action["type"] already holds the tool name; a field called "type" stored under its own key
      // would overwrite it.
      const std::string key = it.key() == "type" ? "script_type" : it.key();
      auto supplied = arguments.find(it.key());
      action[key] = supplied == arguments.end() ? it.value() : coerce(*supplied, it.value());
    }
    result.actions.push_back(std::move(action));

    // The echo keeps the call's own uncoerced values, only for the tool's fields and the note
    // fields; other argument keys are dropped.
    std::set<std::string, std::less<>> echo_keys;
    for (auto it = fields->begin(); it != fields->end(); ++it) echo_keys.insert(it.key());
    for (const NoteField& field : note_fields) echo_keys.insert(field.name);
    JsonValue echoed = JsonValue::object();
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
      if (echo_keys.count(it.key()) != 0) echoed[it.key()] = it.value();
    }
    result.calls.push_back(JsonValue{{"id", id}, {"name", name}, {"arguments", std::move(echoed)}});
  }
  return result;
}

JsonValue tool_calls_to_steps_debug(const JsonValue& calls, std::optional<std::string_view> speed) {
  // An absent speed compares unequal to "fast" and takes the reasoning row.
  const bool fast = speed == "fast";
  ValidatedCalls validated = validate_tool_calls(calls, fast ? MEMORY_FIELDS() : REASONING_FIELDS(),
                                                 fast ? TOOL_NAMES_WITH_MEMORY() : TOOL_NAMES_WITH_REASONING());
  JsonValue notes = JsonValue::object();
  for (auto& [name, text] : validated.notes) notes[name] = std::move(text);
  JsonValue out = JsonValue::array();
  out.push_back(JsonValue(std::move(validated.actions)));
  out.push_back(JsonValue(std::move(validated.calls)));
  out.push_back(JsonValue(std::move(validated.rejected)));
  out.push_back(std::move(notes));
  return out;
}

}  // namespace agent
