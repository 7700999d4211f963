// Reading a shortcut: tokens, key resolution through the tables, and the
// keyboard tool's refusals, which come before anything reaches the page.
#include "controller/tools/key_tables.hpp"

#include <gtest/gtest.h>

#include "controller/tools.hpp"
#include "controller/pointer_support.hpp"

namespace agent {
namespace {

using Tokens = std::vector<std::string>;

// A '+' right after a separator is itself a key ("ctrl++" gives "ctrl", "+"), while a trailing
// lone '+' after a key is dropped ("a+" gives "a") and a leading one sticks to the key ("+a" stays
// "+a"). Spaces inside a token are removed rather than splitting it ("page up" becomes "pageup",
// "a b c d" becomes "abcd"). Ideographic and no-break spaces at the ends are trimmed like ASCII
// ones, and empty text gives no tokens.
TEST(KeyTables, SplitShortcut) {
  const std::vector<std::pair<std::string, Tokens>> cases = {
      {"ctrl + a", {"ctrl", "a"}}, {"ctrl++", {"ctrl", "+"}}, {"+", {"+"}},     {"a+", {"a"}},
      {"++", {"+"}},               {"+a", {"+a"}},            {"page up", {"pageup"}},
      {"a b c d", {"abcd"}},       {"a+b+c+d", {"a", "b", "c", "d"}}, {"\u3000esc\u00a0", {"esc"}},
      {"", {}},
  };
  for (const auto& [text, tokens] : cases) EXPECT_EQ(split_shortcut(text), tokens) << text;
}

// Flattens all five fields into one string so a single comparison checks them together; keys that
// type nothing show an empty text field between the bars.
std::string describe(const KeyPress& k) {
  return k.key + "|" + k.code + "|" + k.text + "|" + std::to_string(k.vk) + "|" + std::to_string(k.modifier);
}

// Aliases land on one canonical key (return to Enter, pgdn to PageDown, opt to Alt, super to
// Meta). Only modifier keys carry a bit: Alt 1, Control 2, Meta 4, Shift 8. Shifted punctuation
// keeps the code and virtual key of the key it sits on ("!" is Digit1, 49; "(" is Digit9, 57). A
// character outside the tables, such as é or €, still resolves, with an empty code, virtual key 0
// and itself as text.
TEST(KeyTables, ResolveKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"esc", "Escape|Escape||27|0"},
      {"return", "Enter|Enter|\r|13|0"},
      {"space", " |Space| |32|0"},
      {"pgdn", "PageDown|PageDown||34|0"},
      {"f12", "F12|F12||123|0"},
      {"control", "Control|ControlLeft||17|2"},
      {"opt", "Alt|AltLeft||18|1"},
      {"super", "Meta|MetaLeft||91|4"},
      {"shift", "Shift|ShiftLeft||16|8"},
      {"a", "a|KeyA|a|65|0"},
      {"7", "7|Digit7|7|55|0"},
      {"!", "!|Digit1|!|49|0"},
      {"(", "(|Digit9|(|57|0"},
      {"+", "+|Equal|+|187|0"},
      {"?", "?|Slash|?|191|0"},
      {"`", "`|Backquote|`|192|0"},
      {"\u00e9", "\u00e9||\u00e9|0|0"},
      {"\u20ac", "\u20ac||\u20ac|0|0"},
  };
  for (const auto& [token, expected] : cases) {
    auto k = resolve_key(token);
    ASSERT_TRUE(k.has_value()) << token;
    EXPECT_EQ(describe(*k), expected) << token;
  }
  // Refused: words, empty text, DEL, tab, a two-byte control character, two characters, and a byte
  // that is not valid UTF-8.
  for (const char* nothing : {"hello", "", "\x7f", "\t", "\xc2\x85", "ab", "\xff"})
    EXPECT_FALSE(resolve_key(nothing).has_value()) << nothing;
}

// An uppercase letter keeps its letter key's code and virtual key (B is KeyB, 66) with the
// uppercase text; characters outside the tables, including those beyond the Basic Multilingual
// Plane, get empty code and virtual key 0.
TEST(KeyTables, TypingKeyOfEachCharacter) {
  const std::vector<std::pair<char32_t, std::string>> cases = {
      {U'a', "a|KeyA|a|65|0"},   {U'B', "B|KeyB|B|66|0"},      {U' ', " |Space| |32|0"},
      {U'9', "9|Digit9|9|57|0"}, {U'?', "?|Slash|?|191|0"},    {U'\u65e5', "\u65e5||\u65e5|0|0"},
      {U'\U0001F642', "\U0001F642||\U0001F642|0|0"},
  };
  for (const auto& [c, expected] : cases) {
    auto k = typing_key(c);
    ASSERT_TRUE(k.has_value()) << expected;
    EXPECT_EQ(describe(*k), expected);
  }
  // Line breaks, tab and DEL have no typing key.
  for (char32_t control : {U'\n', U'\r', U'\t', U'\x7f'}) EXPECT_FALSE(typing_key(control).has_value());
}

// The key is the last character before any trailing line break, and that break rides in the key's
// text: "two\nlines\n" inserts "two\nline" and presses "s" typing "s\n"; "\r\n" counts as one
// break. Runs of several breaks, a lone break, and text ending in bytes that are not UTF-8 give no
// key, so the whole text is the head. A combining accent is pressed on its own, leaving the base
// letter in the head.
TEST(KeyTables, SplitForTyping) {
  // The inserted head, then the key and the text it types; "-" for no key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Barbara", "Barbar|a|KeyA|a"},
      {"x", "|x|KeyX|x"},
      {"OK", "O|K|KeyK|K"},
      {"two\nlines\n", "two\nline|s|KeyS|s\n"},
      {"a\r\n", "|a|KeyA|a\r\n"},
      {"a\n\n\n", "a\n\n\n|-"},  // more than one key event carries
      {"\n\n", "\n\n|-"},
      {"\u65e5\u672c", "\u65e5|\u672c||\u672c"},
      {"ok \U0001F642", "ok |\U0001F642||\U0001F642"},
      {"ok \U0001F642\n", "ok |\U0001F642||\U0001F642\n"},
      {"\U0001F642\r\n", "\U0001F642\r\n|-"},
      {"e\u0301", "e|\u0301||\u0301"},
      {"ab\xff", "ab\xff|-"},  // not UTF-8 at the end: all in one piece
  };
  for (const auto& [text, expected] : cases) {
    TypingSplit s = split_for_typing(text);
    // "-" stands for no key, so a missing key and an empty one cannot look alike.
    const std::string key = s.key ? s.key->key + "|" + s.key->code + "|" + s.key->text : "-";
    EXPECT_EQ(std::string(s.head) + "|" + key, expected) << text;
  }
}

// The refusal messages are compared whole, since they are what the caller reads back.
TEST(KeyboardTool, RefusalsNameTheValueAndSendNothing) {
  // Port 9 has no browser: a refusal that reached the page would fail differently.
  pointer_test::ControllerFixture f(9, "T1");
  // A null value leaves "value" out of the action entirely, so the missing-key case is tested, not
  // a JSON null.
  auto ask = [&](JsonValue value) {
    JsonValue action{{"type", "keyboard"}};
    if (!value.is_null()) action["value"] = value;
    auto r = keyboard_tool(*f.controller, action, pointer_test::mapping_of(JsonValue::object()));
    return r.ok() ? std::string("ok") : r.error().message;
  };
  const std::string need = "keyboard needs a key in `value` - e.g. \"esc\", \"enter\" or \"ctrl+a\"";
  // A missing value and one of only spaces get the same message.
  EXPECT_EQ(ask(nullptr), need);
  EXPECT_EQ(ask("   "), need);
  // The echoed value is trimmed and lowercased but keeps its inner spaces; four keys exceed the
  // limit of three.
  EXPECT_EQ(ask(" A+B + C+D "), "'a+b + c+d' has 4 keys - a shortcut is at most 3, joined with '+'");
  const std::string tail =
      "' - use a named key (esc, enter, tab, space, backspace, delete, up, down, left, right, home, end, pageup, "
      "pagedown, f1-f12), a modifier (ctrl, cmd, alt, shift) or a single character. `keyboard` presses keys; to "
      "type text use `input`.";
  // The message names the bad token and then the whole lowercased value.
  EXPECT_EQ(ask("Hello"), "unknown key 'hello' in 'hello" + tail);
  EXPECT_EQ(ask("ctrl+hello+x"), "unknown key 'hello' in 'ctrl+hello+x" + tail);
  // The token is reported as split_shortcut joined it ('abcd'), the value as typed.
  EXPECT_EQ(ask("a b c d"), "unknown key 'abcd' in 'a b c d" + tail);
  // A non-string JSON value is read as its text, so true becomes the key 'true'.
  EXPECT_EQ(ask(true), "unknown key 'true' in 'true" + tail);
  // A well-formed shortcut gets as far as the browser.
  EXPECT_NE(ask(5), "ok");
  EXPECT_EQ(ask(5).find("unknown key"), std::string::npos);
}

}  // namespace
}  // namespace agent
