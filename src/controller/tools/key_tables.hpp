// The keyboard tool's reading of a shortcut such as "ctrl+a" or "shift+tab":
// the constant key tables and the two parsing steps, text to tokens and one
// token to a KeyPress.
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
