/*
 * Turns a provider-form turn (its text and its calls) into the readable legacy step object, and
 * makes the step marker and numbered user-request tags, with regexes that find them again. A
 * snapshot reads each call's arguments, pulls the thinking, memory and next_goal notes out of
 * them, skips the note tools, and makes each remaining call an action whose "type" is the tool
 * name. The marker and tag helpers parse only what they write themselves: a leading marker line,
 * and the numbers in request tags.
 */
#include "agent/main_driver/legacy_step.hpp"

#include <charconv>
#include <limits>

#include "common/text.hpp"

namespace agent {

namespace {

// The function read for a call that has no object "function", so that call has no name and no
// arguments but still becomes an action.
const JsonValue& empty_object() {
  static const JsonValue kEmpty = JsonValue::object();
  return kEmpty;
}

// A call's arguments as an object: a JSON text is parsed (text that does not
// parse is kept whole under "raw_arguments"), an object is taken as it is.
JsonValue call_arguments(const JsonValue& function) {
  auto it = function.find("arguments");
  if (it == function.end()) return JsonValue::object();
  if (it->is_object()) return *it;
  // Arguments that are a number, array, null or other non-text value give an empty object.
  if (!it->is_string()) return JsonValue::object();
  const std::string& raw = it->get_ref<const std::string&>();
  auto parsed = parse_json(raw);
  if (!parsed) {
    JsonValue out = JsonValue::object();
    out["raw_arguments"] = raw;
    return out;
  }
  // Text that parses but is not an object (for example "[1]") also gives an empty object, while
  // text that does not parse is kept under "raw_arguments".
  return parsed->is_object() ? std::move(*parsed) : JsonValue::object();
}

// Removes a note field from the arguments; the first non-empty value in call
// order is the step's.
void take_note(JsonValue& args, const char* key, std::string& note) {
  auto it = args.find(key);
  std::string value;
  if (it != args.end()) {
    // The note field is erased even when its value is empty, so a note key never reaches the
    // action's arguments.
    value = std::string(trim(value_text_if_truthy(&*it)));
    args.erase(it);
  }
  // For example, thinking "a" in the first call and "b" in the second keeps "a"; if the first
  // call's thinking was empty, "b" fills it.
  if (note.empty()) note = std::move(value);
}

// The patterns are fixed texts that always compile.
Regex compiled(const char* pattern) { return std::move(Regex::compile(pattern)).value(); }

}  // namespace

JsonValue snapshot_legacy_step(std::string_view text, const JsonValue& calls) {
  JsonValue actions = JsonValue::array();
  std::string thinking, memory, next_goal;
  bool memory_call = false;
  if (calls.is_array()) {
    for (const auto& call : calls) {
      const JsonValue* function = &empty_object();
      if (call.is_object()) {
        auto f = call.find("function");
        if (f != call.end() && f->is_object()) function = &*f;
      }
      JsonValue args = call_arguments(*function);
      // Notes are taken from every call, including the note tools that are skipped below.
      take_note(args, "thinking", thinking);
      take_note(args, "memory", memory);
      take_note(args, "next_goal", next_goal);

      auto name = function->find("name");
      if (name != function->end() && name->is_string()) {
        const std::string& n = name->get_ref<const std::string&>();
        // A "memory" call switches the step to the short form; "agent_memory" and "reasoning"
        // calls only give their notes and add no action.
        if (n == "memory") {
          memory_call = true;
          continue;
        }
        if (n == "agent_memory" || n == "reasoning") continue;
      }
      JsonValue action = JsonValue::object();
      // A missing or falsy name gives type ""; a truthy name is copied as it is, even when it is
      // not a string.
      action["type"] = (name != function->end() && json_truthy(*name)) ? *name : JsonValue("");
      for (auto& [key, value] : args.items()) {
        // An argument named "type" would shadow the tool's name.
        action[key == "type" ? std::string("script_type") : key] = std::move(value);
      }
      actions.push_back(std::move(action));
    }
  }

  JsonValue step = JsonValue::object();
  // The short form leaves out thinking and memory even when notes were found for them.
  if (memory_call) {
    step["next_goal"] = next_goal;
    step["action"] = std::move(actions);
    return step;
  }
  // When no call gave thinking, the trimmed turn text is used; if that is empty too, the field
  // reads "skipped".
  if (thinking.empty()) thinking = std::string(trim(text));
  step["thinking"] = thinking.empty() ? std::string("skipped") : thinking;
  step["memory"] = memory;
  step["next_goal"] = next_goal;
  step["action"] = std::move(actions);
  return step;
}

std::string step_marker(uint64_t step) { return "<Step_no=" + std::to_string(step) + " />"; }

const Regex& step_marker_pattern() {
  // (?s) lets the dot match line feeds, so group 2 takes the whole remainder; the marker must open
  // the text and be followed by a line feed.
  static const Regex pattern = compiled(R"((?s)^(<Step_no=\d+ />\n)(.*))");
  return pattern;
}

std::string_view strip_step_marker(std::string_view text) {
  auto m = step_marker_pattern().find(text);
  // A regex error or no match leaves the text whole; otherwise the text after group 1 is returned,
  // so "<Step_no=3 />\nbody" gives "body".
  if (!m.ok() || !*m) return text;
  return text.substr((**m).span(1)->end);
}

std::string updated_user_request_tag(int64_t number, std::string_view text) {
  const std::string n = std::to_string(number);
  std::string out = "<updated_user_request no=\"" + n + "\">\n";
  out.append(text);
  out.append("\n</updated_user_request no=\"" + n + "\">");
  return out;
}

const Regex& updated_request_pattern() {
  static const Regex pattern = compiled(R"re(<updated_user_request no="(\d+)">)re");
  return pattern;
}

// Only a tag number that reads fully as a base-10 int64 and is above the floor raises it, and a
// regex error returns the floor; tags 2 and 7 with floor 3 give 7, while floor 9 gives 9.
int64_t highest_request_number(std::string_view text, int64_t floor) {
  auto matches = updated_request_pattern().find_all(text);
  if (!matches.ok()) return floor;
  for (const auto& m : *matches) {
    std::string_view digits = *m.group(1);
    int64_t n = 0;
    // \d also takes non-ASCII decimal digits; those, and numbers beyond the
    // range, do not read and are passed over.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size() && n > floor) floor = n;
  }
  return floor;
}

int64_t next_request_number(int64_t highest) {
  // Saturates at the int64 maximum, so the same number is handed out again there.
  return highest == std::numeric_limits<int64_t>::max() ? highest : highest + 1;
}

}  // namespace agent
