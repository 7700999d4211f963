// The keyboard tool: presses one key or a shortcut of up to three keys held
// together on the bound tab (keys go to whatever has focus).
#include <string>
#include <vector>

#include "common/text.hpp"
#include "controller/tools/mouse.hpp"
#include "controller/tools/key_event.hpp"
#include "controller/tools/key_tables.hpp"
#include "controller/tools.hpp"

namespace agent {

namespace {

// Builds the extension bridge's keyboard message: one object per press, in the order given,
// carrying its key, code, virtual key, text and modifier flag, all under type "keyboard".
JsonValue keyboard_request(const std::vector<KeyPress>& keys) {
  JsonValue list = JsonValue::array();
  for (const KeyPress& k : keys)
    list.push_back(JsonValue{{"key", k.key}, {"code", k.code}, {"vk", k.vk}, {"text", k.text}, {"modifier", k.modifier}});
  return JsonValue{{"type", "keyboard"}, {"keys", std::move(list)}};
}

// Sends the whole shortcut at once while holding the scanner state's lock: through the extension
// bridge when one is connected, else over DevTools on a session attached to the bound tab. The
// bridge answer's contents are ignored; only a failure is passed on.
Result<void> press_in_bound_tab(const ScannerHandle& scanner, const std::vector<KeyPress>& keys) {
  auto guard = lock_scanner_state(scanner);
  if (!guard) return std::move(guard).error();
  ScannerInner& state = **guard;
  if (state.bridge) {
    auto answer = state.bridge_request_for_bound_tab(keyboard_request(keys));
    if (!answer) return std::move(answer).error();
    return {};
  }
  auto session = attach_bound_tab(state);
  if (!session) return std::move(session).error();
  if (auto pressed = press_keys(state.cdp, *session, keys); !pressed) return Error(pressed.error().message);
  return {};
}

}  // namespace

ToolOutcome keyboard_tool(Controller& controller, const JsonValue& action, const MappingRef&) {
  const JsonValue value = action_arg(action, "value");
  // Lower-cased and trimmed before splitting, so " Ctrl + A " gives the tokens ctrl and a; a null
  // value gives empty text and so the "needs a key" error.
  const std::string text = value.is_null() ? std::string() : to_lower(trim(value_text(value)));
  const std::vector<std::string> tokens = split_shortcut(text);
  // The count is checked before anything resolves, so "ctrl+shift+alt+a" (4 tokens, limit 3) fails
  // at once, naming the count.
  if (tokens.size() > kMaxShortcutKeys)
    return Error("'" + text + "' has " + std::to_string(tokens.size()) + " keys - a shortcut is at most " +
                 std::to_string(kMaxShortcutKeys) + ", joined with '+'");
  if (tokens.empty()) return Error("keyboard needs a key in `value` - e.g. \"esc\", \"enter\" or \"ctrl+a\"");

  std::vector<KeyPress> keys;
  // The echoed shortcut is rebuilt from the tokens, so white space dropped by split_shortcut never
  // shows: " ctrl + a" reports "ctrl+a".
  std::string shortcut;
  for (const std::string& token : tokens) {
    auto key = resolve_key(token);
    // Any unknown token ends the call before a single key is pressed.
    if (!key)
      return Error("unknown key '" + token + "' in '" + text +
                   "' - use a named key (esc, enter, tab, space, backspace, delete, up, down, left, right, home, "
                   "end, pageup, pagedown, f1-f12), a modifier (ctrl, cmd, alt, shift) or a single character. "
                   "`keyboard` presses keys; to type text use `input`.");
    keys.push_back(std::move(*key));
    if (!shortcut.empty()) shortcut += "+";
    shortcut += token;
  }

  if (auto pressed = press_in_bound_tab(controller.scanner, keys); !pressed) return std::move(pressed).error();
  return JsonValue{{"status", "success"}, {"tool", "keyboard"}, {"value", shortcut}, {"message", "pressed " + shortcut}};
}

}  // namespace agent
