#include "tree/classify.hpp"

#include "common/text.hpp"

namespace agent {
namespace {

const AxNodeInfo& empty_ax() {
  static const AxNodeInfo empty;
  return empty;
}

// A value is shown up to this many characters, whatever the limits say.
constexpr uint64_t kValueChars = 40;

// Form controls keep their content in a value of their own; an editable
// region's content is the text of its elements.
bool is_form_control(std::string_view tag) {
  return tag == "input" || tag == "textarea" || tag == "select";
}

}  // namespace

bool starts_editable_region(const AxNodeInfo* ax, bool parent_editable) {
  // An empty editor has no role or text of its own to be found by: where
  // editing starts is enough.
  return ax && !parent_editable && ax_editable(*ax) && ax->property_true("focusable");
}

std::string hinted_name(const NameHints& hints, const ScanSettings& s) {
  for (const std::optional<std::string>* hint : {&hints.placeholder, &hints.title, &hints.descendant_title}) {
    if (!*hint) continue;
    std::string name = clip_text(**hint, s.max_name_chars);
    if (!name.empty()) return name;
  }
  return {};
}

bool ax_editable(const AxNodeInfo& ax) {
  const JsonValue* v = ax.property("editable");
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (!v->is_string()) return false;
  const std::string& token = v->get_ref<const std::string&>();
  return !token.empty() && token != "false";
}

bool is_secret_field(std::string_view type, const std::optional<std::string>& autocomplete) {
  if (type == "password") return true;
  if (!autocomplete) return false;
  // The autocomplete attribute is a list of tokens; the field name is one of them.
  std::string_view rest = *autocomplete;
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \t\n\f\r");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \t\n\f\r");
    std::string_view token = rest.substr(0, end);
    if (ascii_ieq(token, "cc-number") || ascii_ieq(token, "cc-csc") ||
        ascii_ieq(token, "one-time-code")) {
      return true;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return false;
}

Classification classify_element(const ElementFacts& facts, const ScanSettings& s) {
  const AxNodeInfo& ax = facts.ax ? *facts.ax : empty_ax();
  Classification out;

  const bool own_signal = (s.ax_role && !ax.ignored && s.interactive_roles.contains(ax.role)) ||
                          (s.interactive_tag && s.interactive_tags.contains(facts.tag)) ||
                          (s.is_clickable && facts.clickable) ||
                          (s.focusable && ax.property_true("focusable")) ||
                          starts_editable_region(&ax, facts.parent_editable);
  const bool candidate = own_signal || (s.cursor_pointer && facts.cursor == "pointer");
  bool interactive =
      candidate && !ax.property_true("disabled") && facts.pointer_events != "none" && !facts.inert;
  bool landmark = s.landmark_roles.contains(ax.role) || s.landmark_tags.contains(facts.tag);

  if (interactive) {
    out.kind = 'a';
  } else if (facts.text.empty() && !landmark) {
    return out;
  } else if (landmark) {
    out.kind = 'l';
  } else if (facts.tag == "body" || facts.tag == "html") {
    return out;
  } else {
    out.kind = 't';
  }
  out.keep = true;
  out.name = clip_text(ax.name.empty() ? std::string_view(facts.text) : std::string_view(ax.name),
                       s.max_name_chars);

  if (out.kind != 'a') return out;
  out.pointer_only = !own_signal;
  if (facts.type_attr) out.type = lower_text(*facts.type_attr);
  if (facts.href_attr) out.href = clip_text(*facts.href_attr, s.max_href_chars);
  if (facts.input_value) {
    // A secret field's content never enters the records (and so neither the
    // tree, the logs nor anything sent to the model): a fixed mask stands in.
    if (!facts.input_value->empty() && is_secret_field(out.type.value_or(std::string()),
                                                       facts.autocomplete_attr)) {
      out.value = std::string(kSecretValueMask);
    } else {
      out.value = clip_text(*facts.input_value, kValueChars);
    }
  } else if (!ax.name.empty() && !is_form_control(facts.tag) &&
             starts_editable_region(&ax, facts.parent_editable)) {
    // A named editor is printed under its name, as a field is: what it holds
    // is its value, not its name.
    out.value = clip_text(facts.text, kValueChars);
  }
  out.checked = facts.checked_input || ax.property_true("checked");
  if (const JsonValue* expanded = ax.property("expanded")) out.expanded = is_true_value(*expanded);
  // A read-only field is still a text field to the accessibility tree; it
  // takes no typing, so it is not shown as editable.
  out.editable = ax_editable(ax) && !ax.property_true("readonly");
  return out;
}

}  // namespace agent
