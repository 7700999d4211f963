// The keyboard tool's reading of a shortcut such as "ctrl+a" or "shift+tab":
// the constant key tables and the two parsing steps, text to tokens and one
// token to a KeyPress; and the key that types a text's last character for
// the input tool.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/tools/key_event.hpp"

namespace agent {

// The most keys one shortcut may name.
inline constexpr size_t kMaxShortcutKeys = 3;

// The key a person presses, without modifiers, to type the one character
// `c` on a US keyboard: letters of either case on their Key* codes, digits,
// the space bar and punctuation on their own keys; any other printable
// character (accented, CJK, emoji) with no code and virtual key 0, since no
// key of the layout types it. None for a control character, which no
// character key types.
std::optional<KeyPress> typing_key(char32_t c);

// A text cut for typing: `head` goes in as one insert, then `key`, when
// present, types the rest as one key press: the last printable character,
// on its own key, with its text followed by the line breaks and other
// control characters after it. The key is absent, and the whole text the
// head, when the text has no printable character, is not valid UTF-8 at that
// character, or the rest is more text than one key event carries.
struct TypingSplit {
  std::string_view head;
  std::optional<KeyPress> key;
};
TypingSplit split_for_typing(std::string_view text);

// The tokens of a shortcut text: white space dropped anywhere, "+" joins
// keys, a "+" that would start a token is a key itself ("ctrl++" is ctrl
// and +; "+a" is the one token "+a").
std::vector<std::string> split_shortcut(std::string_view text);

// A named key, a modifier or one printable character; none otherwise.
std::optional<KeyPress> resolve_key(std::string_view token);

// Position of the character in ")!@#$%^&*(" (what Shift plus digit d types).
std::optional<int> shifted_digit_index(char32_t c);

struct PunctuationKey {
  char32_t unshifted;
  char32_t shifted;
  const char* code;
  int64_t vk;
};
// The US-layout punctuation key that types the character, either way.
const PunctuationKey* find_punctuation_key(char32_t c);

}  // namespace agent
