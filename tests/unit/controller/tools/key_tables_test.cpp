// Reading a shortcut: tokens, key resolution through the tables, and the
// keyboard tool's refusals, which come before anything reaches the page.
#include "controller/tools/key_tables.hpp"

#include <gtest/gtest.h>

#include "controller/tools.hpp"
#include "controller/pointer_support.hpp"

namespace agent {
namespace {

using Tokens = std::vector<std::string>;

TEST(KeyTables, SplitShortcut) {
  const std::vector<std::pair<std::string, Tokens>> cases = {
      {"ctrl + a", {"ctrl", "a"}}, {"ctrl++", {"ctrl", "+"}}, {"+", {"+"}},     {"a+", {"a"}},
      {"++", {"+"}},               {"+a", {"+a"}},            {"page up", {"pageup"}},
      {"a b c d", {"abcd"}},       {"a+b+c+d", {"a", "b", "c", "d"}}, {"\u3000esc\u00a0", {"esc"}},
      {"", {}},
  };
  for (const auto& [text, tokens] : cases) EXPECT_EQ(split_shortcut(text), tokens) << text;
}

std::string describe(const KeyPress& k) {
  return k.key + "|" + k.code + "|" + k.text + "|" + std::to_string(k.vk) + "|" + std::to_string(k.modifier);
}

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
  for (const char* nothing : {"hello", "", "\x7f", "\t", "\xc2\x85", "ab", "\xff"})
    EXPECT_FALSE(resolve_key(nothing).has_value()) << nothing;
}

TEST(KeyboardTool, RefusalsNameTheValueAndSendNothing) {
  // Port 9 has no browser: a refusal that reached the page would fail differently.
  pointer_test::ControllerFixture f(9, "T1");
  auto ask = [&](JsonValue value) {
    JsonValue action{{"type", "keyboard"}};
    if (!value.is_null()) action["value"] = value;
    auto r = keyboard_tool(*f.controller, action, pointer_test::mapping_of(JsonValue::object()));
    return r.ok() ? std::string("ok") : r.error().message;
  };
  const std::string need = "keyboard needs a key in `value` - e.g. \"esc\", \"enter\" or \"ctrl+a\"";
  EXPECT_EQ(ask(nullptr), need);
  EXPECT_EQ(ask("   "), need);
  EXPECT_EQ(ask(" A+B + C+D "), "'a+b + c+d' has 4 keys - a shortcut is at most 3, joined with '+'");
  const std::string tail =
      "' - use a named key (esc, enter, tab, space, backspace, delete, up, down, left, right, home, end, pageup, "
      "pagedown, f1-f12), a modifier (ctrl, cmd, alt, shift) or a single character. `keyboard` presses keys; to "
      "type text use `input`.";
  EXPECT_EQ(ask("Hello"), "unknown key 'hello' in 'hello" + tail);
  EXPECT_EQ(ask("ctrl+hello+x"), "unknown key 'hello' in 'ctrl+hello+x" + tail);
  EXPECT_EQ(ask("a b c d"), "unknown key 'abcd' in 'a b c d" + tail);
  EXPECT_EQ(ask(true), "unknown key 'true' in 'true" + tail);
  // A well-formed shortcut gets as far as the browser.
  EXPECT_NE(ask(5), "ok");
  EXPECT_EQ(ask(5).find("unknown key"), std::string::npos);
}

}  // namespace
}  // namespace agent
