#include "controller/tools/input.hpp"

#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "browser/overlay/cursor.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "controller/tools/mouse.hpp"
#include "controller/element.hpp"
#include "controller/tools/key_event.hpp"
#include "controller/tools/key_tables.hpp"
#include "controller/tools.hpp"
#include "tree/classify.hpp"

namespace agent {
namespace {

constexpr std::chrono::milliseconds kFocusWait{600};
constexpr std::chrono::milliseconds kFocusPoll{30};

// "" when an editable field holds the focus (looked up through open shadow
// roots and into the frames the page can read), else a short description of
// the focused element. A focused frame that cannot be looked into counts as
// a field: what holds the focus inside it is not to be known.
constexpr const char* kFocusProbe = R"JS((function () {
  var el = document.activeElement;
  for (var i = 0; el && i < 16; i++) {
    if (el.shadowRoot && el.shadowRoot.activeElement) { el = el.shadowRoot.activeElement; continue; }
    if (el.tagName !== 'IFRAME' && el.tagName !== 'FRAME') break;
    var doc = null;
    try { doc = el.contentDocument; } catch (e) { doc = null; }
    if (!doc) return '';
    if (!doc.activeElement) break;
    el = doc.activeElement;
  }
  if (!el) return 'nothing';
  var t = el.tagName;
  var ty = (el.getAttribute('type') || '').toLowerCase();
  if (t === 'INPUT' && !/^(button|submit|reset|checkbox|radio|file|image|range|color|hidden)$/.test(ty)) return '';
  if (t === 'TEXTAREA' || t === 'IFRAME' || el.isContentEditable) return '';
  var role = el.getAttribute('role');
  return t.toLowerCase() + (ty ? '[type=' + ty + ']' : role ? '[role=' + role + ']' : '');
})())JS";

// Why a field takes no typing: "read-only", "disabled", or "" when nothing
// says so. A read-only field still takes the focus and a click, so the focus
// probe alone would let the typing go on into nothing.
constexpr const char* kFieldState = R"JS(function (el) {
  if (!el || !el.getAttribute) return '';
  if (el.getAttribute('aria-disabled') === 'true') return 'disabled';
  if (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA') {
    if (el.disabled || el.matches(':disabled')) return 'disabled';
    if (el.readOnly) return 'read-only';
  }
  if (el.getAttribute('aria-readonly') === 'true') return 'read-only';
  return '';
})JS";

// The focused element, followed into open shadow roots and readable frames.
constexpr const char* kFocusedElement = R"JS((function () {
  var el = document.activeElement;
  for (var i = 0; el && i < 16; i++) {
    if (el.shadowRoot && el.shadowRoot.activeElement) { el = el.shadowRoot.activeElement; continue; }
    var doc = null;
    if (el.tagName === 'IFRAME' || el.tagName === 'FRAME') {
      try { doc = el.contentDocument; } catch (e) { doc = null; }
    }
    if (doc && doc.activeElement) { el = doc.activeElement; continue; }
    break;
  }
  return el;
})())JS";

// The element under a point, through open shadow roots; a label stands for
// its field. Called with "(x, y)" after it.
constexpr const char* kElementAtPoint = R"JS((function (x, y) {
  var el = document.elementFromPoint(x, y);
  for (var i = 0; el && el.shadowRoot && i < 16; i++) {
    var inner = el.shadowRoot.elementFromPoint(x, y);
    if (!inner || inner === el) break;
    el = inner;
  }
  if (el && el.tagName === 'LABEL' && el.control) el = el.control;
  return el;
}))JS";

std::string field_state_of(std::string_view element) {
  return "(" + std::string(kFieldState) + ")(" + std::string(element) + ")";
}

// "read-only" or "disabled" when the probe says the field takes no typing;
// none when it takes it or the probe cannot tell.
std::optional<std::string> untypeable_state(CdpConnection& cdp, std::string_view session,
                                            const std::string& expression) {
  auto reply = cdp.call("Runtime.evaluate", evaluate_params(expression), session, kInputEventLimit);
  if (!reply) return std::nullopt;
  const JsonValue* v = evaluated_value(*reply);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> untypeable_at(CdpConnection& cdp, std::string_view session, const PageRect& rect) {
  const double x = rect[0] + rect[2] * 0.5;
  const double y = rect[1] + rect[3] * 0.5;
  std::string expression(kElementAtPoint);
  expression.append("(").append(coordinate_text(x)).append(", ").append(coordinate_text(y)).append(")");
  return untypeable_state(cdp, session, field_state_of(expression));
}

// The answer for a field that takes no typing; `field` names it as the
// model knows it ("[8] (Departure date)").
std::string untypeable_message(const std::string& field, const std::string& state) {
  if (state == "disabled") {
    return field + " is disabled, nothing typed: the page takes no text there now. Use the page's own controls "
                   "instead: first do what enables it, or pick its value with the list or button the page offers.";
  }
  return field + " is read-only, nothing typed: the page sets its value with its own control, not by typing. "
                 "Use that control: the calendar, list or picker that opens when the field or the button beside it "
                 "is clicked (see the next element_tree).";
}

// [type, autocomplete] of a field, so a secret field is known whatever holds
// it (given the focused element, followed into shadow roots and frames).
constexpr const char* kSecretFacts = R"JS(function (el) {
  if (!el || !el.getAttribute) return ['', null];
  return [(el.getAttribute('type') || '').toLowerCase(), el.getAttribute('autocomplete')];
})JS";

// Whether the focused field keeps a secret (a password, a card number or
// code, a one-time code). A probe that cannot tell counts as secret.
bool focused_field_is_secret(CdpConnection& cdp, std::string_view session) {
  const std::string probe = "(" + std::string(kSecretFacts) + ")(" + kFocusedElement + ")";
  auto reply = cdp.call("Runtime.evaluate", evaluate_params(probe), session, kInputEventLimit);
  if (!reply) return true;
  const JsonValue* v = evaluated_value(*reply);
  if (!v || !v->is_array() || v->size() != 2 || !(*v)[0].is_string()) return true;
  std::optional<std::string> autocomplete;
  if ((*v)[1].is_string()) autocomplete = (*v)[1].get<std::string>();
  return is_secret_field((*v)[0].get<std::string>(), autocomplete);
}

// The tree line of the element shows a password field as such.
bool mapping_says_secret(const JsonValue& mapping, int64_t id) {
  auto entry = mapping.find(std::to_string(id));
  if (entry == mapping.end() || !entry->is_object()) return false;
  auto line = entry->find("line");
  return line != entry->end() && line->is_string() &&
         line->get<std::string>().find("type=\"password\"") != std::string::npos;
}

// Date, time, datetime-local, month and week fields are edited by the
// browser in segments: text inserted in one piece lands in whichever segment
// holds the caret and garbles the rest. Such a field is given its value
// instead, through the value setter of the element's own HTMLInputElement
// prototype (a framework that tracks the value it last set on the element
// then sees a change), and the page hears an input and a change event as
// after a person's edit. Text the field does not take leaves the old value
// in place and fires nothing. Called with the focused element and the text;
// answers null for any other element, else [type, whether the field took
// the text].
constexpr const char* kSegmentedValue = R"JS(function (el, text) {
  if (!el || el.tagName !== 'INPUT' || !/^(date|time|datetime-local|month|week)$/.test(el.type)) return null;
  var view = (el.ownerDocument && el.ownerDocument.defaultView) || window;
  var setter = Object.getOwnPropertyDescriptor(view.HTMLInputElement.prototype, 'value').set;
  var old = el.value;
  setter.call(el, text);
  if (text !== '' && el.value === '') {
    setter.call(el, old);
    return [el.type, false];
  }
  el.dispatchEvent(new view.Event('input', {bubbles: true, composed: true}));
  el.dispatchEvent(new view.Event('change', {bubbles: true}));
  return [el.type, true];
})JS";

// The form each segmented field takes its value in, with an example.
struct SegmentedForm {
  std::string_view type;
  std::string_view form;
  std::string_view example;
};
constexpr SegmentedForm kSegmentedForms[] = {
    {"date", "YYYY-MM-DD", "2025-03-04"},
    {"time", "HH:MM", "14:30"},
    {"datetime-local", "YYYY-MM-DDTHH:MM", "2025-03-04T14:30"},
    {"month", "YYYY-MM", "2025-03"},
    {"week", "YYYY-Www", "2025-W10"},
};

struct SegmentedOutcome {
  std::string type;
  bool taken = false;
};

// Sets the focused field's value when it is a segmented field. None when it
// is another field or the probe cannot tell: the text is then typed.
std::optional<SegmentedOutcome> set_segmented_value(CdpConnection& cdp, std::string_view session,
                                                    const std::string& text) {
  // The text goes into the script as a JSON string literal, never as source.
  const std::string expression = "(" + std::string(kSegmentedValue) + ")(" + kFocusedElement + ", " +
                                 to_json_compact(JsonValue(text)) + ")";
  auto reply = cdp.call("Runtime.evaluate", evaluate_params(expression), session, kInputEventLimit);
  if (!reply) return std::nullopt;
  const JsonValue* v = evaluated_value(*reply);
  if (!v || !v->is_array() || v->size() != 2 || !(*v)[0].is_string() || !(*v)[1].is_boolean()) return std::nullopt;
  return SegmentedOutcome{(*v)[0].get<std::string>(), (*v)[1].get<bool>()};
}

// The answer for text a segmented field does not take. A secret field's text
// is not repeated.
std::string segmented_refusal(const std::string& field, const std::string& type, const std::string& text,
                              bool secret) {
  std::string form = "its own form";
  for (const auto& f : kSegmentedForms) {
    if (f.type == type) {
      form = std::string(f.form) + " (for example " + std::string(f.example) + ")";
      break;
    }
  }
  const std::string given = secret ? std::string("the text given") : to_json_line(JsonValue(text));
  return field + " is a " + type + " field and takes its value as " + form + ": " + given +
         " is not in that form, nothing typed. The field keeps its value.";
}

// The keys the tool presses itself; their events carry no "modifiers".
// Control+A gives the select-all command without the page seeing Control.
const KeyPress kSelectAllKey{"a", "KeyA", "a", 65, 0};
const KeyPress kBackspaceKey{"Backspace", "Backspace", "", 8, 0};
const KeyPress kEnterKey{"Enter", "Enter", "\r", 13, 0};

struct Typed {
  bool secret = false;
};

Result<void> insert_text(CdpConnection& cdp, std::string_view session, std::string_view text) {
  if (text.empty()) return {};
  auto r = cdp.call("Input.insertText", JsonValue{{"text", std::string(text)}}, session, kInputEventLimit);
  if (!r) return std::move(r).error();
  return {};
}

// Selects the focused field's content and types `text` over it. The bulk of the text goes in with one insert, which stays
// fast for long texts; its last printable character follows as a key press
// of its own, so pages that read the field on keydown, keypress, input or
// keyup see the new value, as after a person's typing. Line breaks after
// that character ride in the same key's text: pressed on their own they
// would be Enter to the page, which only `enter` asks for, and inserted on
// their own they submit a one-line field's form. A text with no such key
// goes in with the one insert; an empty text deletes the selection with
// Backspace.
Result<void> replace_content(CdpConnection& cdp, std::string_view session, const std::string& text) {
  for (std::string_view type : {"keyDown", "keyUp"}) {
    if (auto r = dispatch_key_event(cdp, session, type, kSelectAllKey, kControlBit, ModifiersField::left_out); !r)
      return r;
  }
  if (text.empty()) {
    if (auto r = press_keys(cdp, session, {kBackspaceKey}, ModifiersField::left_out); !r) return r;
  } else {
    const TypingSplit split = split_for_typing(text);
    if (auto r = insert_text(cdp, session, split.head); !r) return r;
    if (split.key) {
      if (auto r = press_keys(cdp, session, {*split.key}, ModifiersField::left_out); !r) return r;
    }
  }
  return {};
}

// Focuses the field, checks that an editable field took the focus and that
// it takes typing (a read-only or disabled one is refused by its name,
// `field`), replaces its content (a segmented field gets its value set) and
// presses Enter when asked. The scanner lock is held.
Result<Typed> type_into_field(ScannerInner& state, const PageRect& rect, const std::string& text,
                              bool enter, const std::string& field) {
  if (state.bridge) {
    JsonValue payload{{"type", "input"}, {"rect", page_rect_json(rect)}, {"text", text}, {"enter", enter}};
    auto answer = state.bridge_request_for_bound_tab(std::move(payload));
    if (!answer) return std::move(answer).error();
    return Typed{};
  }
  const std::string tab = state.bound_id();
  if (tab.empty()) return Error(kNoTabBound);
  CdpConnection& cdp = state.cdp;
  auto session = cdp.attach(tab);
  if (!session) return Error(session.error().message);
  if (auto r = click_at(cdp, *session, rect, 1, 0.0); !r) return Error(r.error().message);
  if (wait_field_focus(cdp, *session)) {
    // A disabled field lets the focus go by; a second click would not help.
    if (auto why = untypeable_at(cdp, *session, rect)) return Error(untypeable_message(field, *why));
    if (auto r = click_at(cdp, *session, rect, 1, 0.0); !r) return Error(r.error().message);
    if (auto holder = wait_field_focus(cdp, *session)) {
      return Error("the field did not take focus, nothing typed: focus is on " + *holder +
                   ". Something may be covering it, or it is not a text field");
    }
  }
  if (auto why = untypeable_state(cdp, *session, field_state_of(kFocusedElement))) {
    return Error(untypeable_message(field, *why));
  }
  Typed typed{focused_field_is_secret(cdp, *session)};
  if (auto segmented = set_segmented_value(cdp, *session, text)) {
    if (!segmented->taken) return Error(segmented_refusal(field, segmented->type, text, typed.secret));
  } else if (auto r = replace_content(cdp, *session, text); !r) {
    return Error(r.error().message);
  }
  if (enter) {
    if (auto r = press_keys(cdp, *session, {kEnterKey}, ModifiersField::left_out); !r) return Error(r.error().message);
  }
  return typed;
}

}  // namespace

std::optional<std::string> wait_field_focus(CdpConnection& cdp, std::string_view session) {
  const auto deadline = std::chrono::steady_clock::now() + kFocusWait;
  for (;;) {
    auto reply = cdp.call("Runtime.evaluate", evaluate_params(kFocusProbe), session, kInputEventLimit);
    if (!reply) return std::nullopt;
    const JsonValue* v = evaluated_value(*reply);
    if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return v->get<std::string>();
    std::this_thread::sleep_for(kFocusPoll);
  }
}

ToolOutcome input_tool(Controller& controller, const JsonValue& action, const MappingRef& mapping) {
  const JsonValue& map = *mapping;
  auto id = resolve_element_id(map, action_arg(action, "id"));
  if (!id) return std::move(id).error();
  if (*id == 1) {
    return Error(
        "[1] is the page itself, not an element — `input` needs a real [id] from <element_tree>. "
        "Use [1] with `scroll` only.");
  }
  const JsonValue raw_value = action_arg(action, "value");
  const std::string text = raw_value.is_null() ? std::string() : value_text(raw_value);
  const bool enter = json_truthy(action_arg(action, "enter"));
  auto rect = element_rect(map, *id);
  if (!rect) return std::move(rect).error();

  const std::string field(trim("[" + std::to_string(*id) + "] " + describe_element(map, *id)));
  const bool moved = cursor_approach(controller.scanner, *rect);
  Result<Typed> outcome = Error(ScannerState::poisoned_message());
  if (auto state = controller.scanner->lock()) outcome = type_into_field(**state, *rect, text, enter, field);
  cursor_release(controller.scanner, moved);
  if (!outcome) return std::move(outcome).error();

  const bool secret = outcome->secret || mapping_says_secret(map, *id);
  std::string message = "typed into " + field;
  if (enter) message += " and pressed Enter";
  return JsonValue{{"status", "success"},
                   {"tool", "input"},
                   {"id", *id},
                   {"value", secret && !text.empty() ? std::string(kSecretValueMask) : text},
                   {"enter", enter},
                   {"message", message}};
}

}  // namespace agent
