/*
 * Turns one key of a shortcut into the parameters of a DevTools key event and sends it. The Shift,
 * Control, Alt and Meta bits decide the event's key name, its typed text and its editing command.
 * `press_keys` holds keys down in order and releases them in reverse, keeping a running modifier
 * set. It returns the first failure, but still releases every key that went down.
 */
#include "controller/tools/key_event.hpp"

#include <optional>

#include "controller/tools/mouse.hpp"

namespace agent {

namespace {

bool is_lower_ascii_letter(std::string_view key) { return key.size() == 1 && key[0] >= 'a' && key[0] <= 'z'; }

// The editing command of Control/Meta + key, by the key's own (lower-case)
// name; empty when the combination has none.
std::string_view editing_command(std::string_view key, bool shift) {
  // Multi-character names such as "Enter" or "Control" never carry a command.
  if (key.size() != 1) return {};
  switch (key[0]) {
    case 'a': return shift ? "" : "selectAll";
    case 'c': return shift ? "" : "copy";
    case 'v': return shift ? "" : "paste";
    case 'x': return shift ? "" : "cut";
    // Of the shifted letters, only z has a command: Control+Shift+Z gives "redo". The others give
    // none.
    case 'z': return shift ? "redo" : "undo";
    case 'y': return shift ? "" : "redo";
    default: return {};
  }
}

}  // namespace

JsonValue key_event_params(std::string_view type, const KeyPress& key, uint8_t modifiers, ModifiersField field) {
  const bool shift = modifiers & kShiftBit;
  // Shift on a lower-case letter raises its name and text. For example, "a" with bit 8 goes out as
  // key "A" and types "A".
  const bool raised = shift && is_lower_ascii_letter(key.key);
  const std::string name = raised ? std::string(1, static_cast<char>(key.key[0] - 'a' + 'A')) : key.key;
  JsonValue params = JsonValue::object();
  params["type"] = type;
  params["key"] = name;
  params["code"] = key.code;
  params["windowsVirtualKeyCode"] = key.vk;
  params["nativeVirtualKeyCode"] = key.vk;
  if (field == ModifiersField::sent) params["modifiers"] = modifiers;
  if (type == "keyDown") {
    // Any of Alt, Control or Meta suppresses the text, so Control+A selects and types nothing.
    if (!(modifiers & (kAltBit | kControlBit | kMetaBit)) && !key.text.empty())
      params["text"] = raised ? name : key.text;
    // Alt together with Control or Meta gets no command.
    if ((modifiers & (kControlBit | kMetaBit)) && !(modifiers & kAltBit)) {
      std::string_view command = editing_command(key.key, shift);
      if (!command.empty()) params["commands"] = JsonValue::array({std::string(command)});
    }
  }
  return params;
}

Result<void> dispatch_key_event(CdpConnection& cdp, std::string_view session, std::string_view type,
                                const KeyPress& key, uint8_t modifiers, ModifiersField field) {
  auto reply =
      cdp.call("Input.dispatchKeyEvent", key_event_params(type, key, modifiers, field), session, kInputEventLimit);
  if (!reply) return std::move(reply).error();
  return {};
}

Result<void> press_keys(CdpConnection& cdp, std::string_view session, const std::vector<KeyPress>& keys,
                        ModifiersField field) {
  std::optional<Error> failure;
  // Holds the bits of the keys already down. Each key's own bit joins before its keyDown, so
  // Control then "a" sends both keyDowns with bit 2.
  uint8_t modifiers = 0;
  size_t down = 0;
  for (const KeyPress& key : keys) {
    auto sent = dispatch_key_event(cdp, session, "keyDown", key, modifiers | key.modifier, field);
    if (!sent) {
      failure = std::move(sent).error();
      break;
    }
    modifiers |= key.modifier;
    ++down;
  }
  // Releases in reverse order and drops the key's own bit first. Control+A thus sends keyUp "a"
  // with 2, then keyUp Control with 0.
  while (down > 0) {
    // Nothing more reaches the page once the connection is gone.
    if (failure && failure->connection_lost()) break;
    const KeyPress& key = keys[--down];
    modifiers &= static_cast<uint8_t>(~key.modifier);
    auto sent = dispatch_key_event(cdp, session, "keyUp", key, modifiers, field);
    // A later failure never replaces the first one.
    if (!sent && !failure) failure = std::move(sent).error();
  }
  if (failure) return std::move(*failure);
  return {};
}

}  // namespace agent
