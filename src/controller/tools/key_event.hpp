// One key of a shortcut and the DevTools key events that press it: the key
// and code names, virtual key codes, modifier bits, typed text and the
// editing commands that make the clipboard and undo shortcuts act in the
// page. Shared by the keyboard tool and the input tool's own keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "browser/cdp/connection.hpp"
#include "common/json.hpp"

namespace agent {

// The bits of the DevTools "modifiers" field.
inline constexpr uint8_t kAltBit = 1;
inline constexpr uint8_t kControlBit = 2;
inline constexpr uint8_t kMetaBit = 4;
inline constexpr uint8_t kShiftBit = 8;

struct KeyPress {
  std::string key;   // DOM key: "Shift", "Enter", "a", "!"
  std::string code;  // DOM code: "ShiftLeft", "KeyA", "Digit1"; may be empty
  std::string text;  // what the key types; empty for keys that type nothing
  int64_t vk = 0;    // Windows virtual key code, 0 when unknown
  uint8_t modifier = 0;  // the key's own modifier bit, 0 for other keys
};

// Whether key events carry the "modifiers" field. The input tool's own keys
// (its select-all, Backspace, Enter and the key of a text's last character)
// leave it out; the modifier set still decides the typed text and the
// editing command.
enum class ModifiersField { sent, left_out };

// The parameters of one "Input.dispatchKeyEvent" of type "keyDown" or
// "keyUp" with the modifier set `modifiers`.
JsonValue key_event_params(std::string_view type, const KeyPress& key, uint8_t modifiers,
                           ModifiersField field = ModifiersField::sent);

// Sends one key event to the session. The caller holds the scanner state's
// lock.
Result<void> dispatch_key_event(CdpConnection& cdp, std::string_view session, std::string_view type,
                                const KeyPress& key, uint8_t modifiers,
                                ModifiersField field = ModifiersField::sent);

// Presses the keys together: "keyDown" for each in order, each key's bit
// added first, then "keyUp" in reverse order, each key's bit removed first.
// After a failed event the keys already down still get their "keyUp" (their
// failures ignored), so the page is never left with a key held; the first
// failure is the answer.
Result<void> press_keys(CdpConnection& cdp, std::string_view session, const std::vector<KeyPress>& keys,
                        ModifiersField field = ModifiersField::sent);

}  // namespace agent
