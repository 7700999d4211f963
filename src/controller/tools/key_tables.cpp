/*
 * Maps shortcut text and typed characters to DevTools key presses. `split_shortcut` breaks text
 * such as "ctrl+shift+a" into tokens. `resolve_key` looks each token up in the named-key and
 * modifier tables, falling back to a single-character key with DOM code and virtual key code
 * derived from letters, digits, shifted digits and punctuation. `typing_key` and
 * `split_for_typing` serve the input tool: the text's last printable character becomes a key of
 * its own, which also carries any trailing control characters.
 */
#include "controller/tools/key_tables.hpp"

#include <array>
#include <initializer_list>

#include "common/text.hpp"

namespace agent {

namespace {

struct ModifierKey {
  std::initializer_list<const char*> aliases;
  const char* key;
  const char* code;
  int64_t vk;
  uint8_t bit;
};

struct NamedKey {
  std::initializer_list<const char*> aliases;
  const char* key;
  const char* code;
  int64_t vk;
  const char* text;
};

// Built on first use and kept for the program's life, so the initializer lists the entries point
// into stay alive.
const std::array<ModifierKey, 4>& modifier_keys() {
  static const std::array<ModifierKey, 4> table = {{
      {{"shift"}, "Shift", "ShiftLeft", 16, kShiftBit},
      {{"ctrl", "control"}, "Control", "ControlLeft", 17, kControlBit},
      {{"alt", "option", "opt"}, "Alt", "AltLeft", 18, kAltBit},
      {{"cmd", "command", "meta", "win", "super"}, "Meta", "MetaLeft", 91, kMetaBit},
  }};
  return table;
}

const std::array<NamedKey, 26>& named_keys() {
  static const std::array<NamedKey, 26> table = {{
      {{"esc", "escape"}, "Escape", "Escape", 27, ""},
      {{"enter", "return"}, "Enter", "Enter", 13, "\r"},
      {{"tab"}, "Tab", "Tab", 9, ""},
      {{"space"}, " ", "Space", 32, " "},
      {{"backspace"}, "Backspace", "Backspace", 8, ""},
      {{"delete", "del"}, "Delete", "Delete", 46, ""},
      {{"up"}, "ArrowUp", "ArrowUp", 38, ""},
      {{"down"}, "ArrowDown", "ArrowDown", 40, ""},
      {{"left"}, "ArrowLeft", "ArrowLeft", 37, ""},
      {{"right"}, "ArrowRight", "ArrowRight", 39, ""},
      {{"home"}, "Home", "Home", 36, ""},
      {{"end"}, "End", "End", 35, ""},
      {{"pageup", "pgup"}, "PageUp", "PageUp", 33, ""},
      {{"pagedown", "pgdn"}, "PageDown", "PageDown", 34, ""},
      {{"f1"}, "F1", "F1", 112, ""},
      {{"f2"}, "F2", "F2", 113, ""},
      {{"f3"}, "F3", "F3", 114, ""},
      {{"f4"}, "F4", "F4", 115, ""},
      {{"f5"}, "F5", "F5", 116, ""},
      {{"f6"}, "F6", "F6", 117, ""},
      {{"f7"}, "F7", "F7", 118, ""},
      {{"f8"}, "F8", "F8", 119, ""},
      {{"f9"}, "F9", "F9", 120, ""},
      {{"f10"}, "F10", "F10", 121, ""},
      {{"f11"}, "F11", "F11", 122, ""},
      {{"f12"}, "F12", "F12", 123, ""},
  }};
  return table;
}

// Each row pairs a US-layout key's unshifted and shifted character with its DOM code and virtual
// key code.
constexpr std::array<PunctuationKey, 11> kPunctuationKeys = {{
    {U'`', U'~', "Backquote", 192},
    {U'-', U'_', "Minus", 189},
    {U'=', U'+', "Equal", 187},
    {U'[', U'{', "BracketLeft", 219},
    {U']', U'}', "BracketRight", 221},
    {U'\\', U'|', "Backslash", 220},
    {U';', U':', "Semicolon", 186},
    {U'\'', U'"', "Quote", 222},
    {U',', U'<', "Comma", 188},
    {U'.', U'>', "Period", 190},
    {U'/', U'?', "Slash", 191},
}};

// A character's index here is the digit under it: ')' is 0, '!' is 1, so "!" becomes Digit1 with
// code 49.
constexpr std::u32string_view kShiftedDigits = U")!@#$%^&*(";

// The most text, in UTF-16 units, that Chromium takes with one key event.
constexpr size_t kMaxKeyTextUnits = 3;

bool has_alias(std::initializer_list<const char*> aliases, std::string_view token) {
  for (const char* alias : aliases)
    if (token == alias) return true;
  return false;
}

}  // namespace

std::optional<int> shifted_digit_index(char32_t c) {
  size_t at = kShiftedDigits.find(c);
  if (at == std::u32string_view::npos) return std::nullopt;
  return static_cast<int>(at);
}

const PunctuationKey* find_punctuation_key(char32_t c) {
  for (const PunctuationKey& entry : kPunctuationKeys)
    if (entry.unshifted == c || entry.shifted == c) return &entry;
  return nullptr;
}

std::vector<std::string> split_shortcut(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  // Whitespace is dropped. A '+' separates only when a token is under way, so "ctrl++" yields
  // ["ctrl", "+"] and a lone "+" stays a key.
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    char32_t c = utf8_next(text, pos);
    if (is_unicode_whitespace(c)) continue;
    if (c == U'+' && !current.empty()) {
      tokens.push_back(std::move(current));
      current.clear();
      continue;
    }
    current.append(text.substr(start, pos - start));
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

std::optional<KeyPress> resolve_key(std::string_view token) {
  // Aliases match exactly and case-sensitively: "Esc" finds no named key and is not one character,
  // so it resolves to nothing.
  for (const NamedKey& entry : named_keys())
    if (has_alias(entry.aliases, token)) return KeyPress{entry.key, entry.code, entry.text, entry.vk, 0};
  for (const ModifierKey& entry : modifier_keys())
    if (has_alias(entry.aliases, token)) return KeyPress{entry.key, entry.code, "", entry.vk, entry.bit};

  size_t pos = 0;
  if (token.empty() || !is_valid_utf8(token)) return std::nullopt;
  const char32_t c = utf8_next(token, pos);
  // Only one code point that is not a control character may remain.
  if (pos != token.size() || is_control(c)) return std::nullopt;
  const std::string ch(token);
  if (c >= U'a' && c <= U'z') {
    const char upper = static_cast<char>(c - U'a' + U'A');
    // The virtual key code is the upper-case letter's code: "q" gives KeyQ and 81.
    return KeyPress{ch, std::string("Key") + upper, ch, upper, 0};
  }
  if (c >= U'0' && c <= U'9') return KeyPress{ch, "Digit" + ch, ch, static_cast<int64_t>(c), 0};
  if (auto d = shifted_digit_index(c)) return KeyPress{ch, "Digit" + std::to_string(*d), ch, 48 + *d, 0};
  if (const PunctuationKey* p = find_punctuation_key(c)) return KeyPress{ch, p->code, ch, p->vk, 0};
  // Any other character gets no DOM code and virtual key 0 but still types itself.
  return KeyPress{ch, "", ch, 0, 0};
}

std::optional<KeyPress> typing_key(char32_t c) {
  if (is_control(c)) return std::nullopt;
  // Special-cased because the tables know space only by the alias "space"; resolve_key(" ") would
  // give no code.
  if (c == U' ') return KeyPress{" ", "Space", " ", 32, 0};
  std::string ch;
  utf8_append(ch, c);
  // Upper-case letters take the code point as virtual key, e.g. "A" gives KeyA and 65. resolve_key
  // would find no code for them.
  if (c >= U'A' && c <= U'Z') return KeyPress{ch, "Key" + ch, ch, static_cast<int64_t>(c), 0};
  return resolve_key(ch);
}

TypingSplit split_for_typing(std::string_view text) {
  size_t last = std::string_view::npos;
  char32_t last_char = 0;
  size_t rest_units = 0;  // UTF-16 units from the last printable character on
  // Counts UTF-16 units from the last printable character to the end. A character above U+FFFF
  // counts two.
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    const char32_t c = utf8_next(text, pos);
    if (!is_control(c)) {
      last = start;
      last_char = c;
      rest_units = 0;
    }
    rest_units += c > 0xFFFF ? 2 : 1;
  }
  // With no printable character, or more than three units from it on, the whole text goes in one
  // insert. "a\n\n\n" is four units, so it gets no key.
  if (last == std::string_view::npos || rest_units > kMaxKeyTextUnits) return TypingSplit{text, std::nullopt};
  const std::string_view rest = text.substr(last);
  if (!is_valid_utf8(rest)) return TypingSplit{text, std::nullopt};
  std::optional<KeyPress> key = typing_key(last_char);
  // The key's text takes the trailing control characters too. For "ab\n", the head is "a" and the
  // key is "b" typing "b\n".
  key->text = std::string(rest);
  return TypingSplit{text.substr(0, last), std::move(key)};
}

}  // namespace agent
