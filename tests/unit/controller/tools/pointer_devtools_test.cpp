// The exact DevTools input events of click, hold_click, keyboard and the input
// tool's own keys, against a scripted DevTools peer that records them:
// parameters, order, click numbers, modifier bits, and what is sent after a
// refused event.
#include <gtest/gtest.h>

#include "controller/tools/mouse.hpp"
#include "controller/tools/key_event.hpp"
#include "controller/tools/key_tables.hpp"
#include "controller/tools.hpp"
#include "controller/pointer_support.hpp"

namespace agent {
namespace {

using pointer_test::ControllerFixture;
using pointer_test::element;
using pointer_test::mapping_of;
using pointer_test::ScriptedDevtools;

// Expected mouse parameters in the protocol's key order: a move has no button or click count, and
// the buttons mask is 1 only while pressing.
JsonValue mouse(const char* type, double x, double y, int n) {
  JsonValue p{{"type", type}, {"x", x}, {"y", y}};
  if (std::string(type) != "mouseMoved") {
    p["button"] = "left";
    p["clickCount"] = n;
  }
  p["buttons"] = std::string(type) == "mousePressed" ? 1 : 0;
  return p;
}

// The element (10, 20, 100, 40) has its centre at (60, 40). The text "2" is read as two clicks:
// one move, then a press and release numbered 1, then a pair numbered 2.
TEST(PointerDevtools, DoubleClickSendsMoveThenTwoNumberedPairsAtTheCentre) {
  ScriptedDevtools peer;
  ControllerFixture f(peer.port(), "T1");
  auto mapping = mapping_of(JsonValue{{"7", element({10, 20, 100, 40}, "Go")}});
  auto r = click_tool(*f.controller, JsonValue{{"type", "click"}, {"id", 7}, {"times", "2"}}, mapping);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, (JsonValue{{"status", "success"}, {"tool", "click"}, {"id", 7}, {"times", 2},
                           {"message", "double-clicked [7] (Go)"}}));
  std::vector<JsonValue> expected = {mouse("mouseMoved", 60, 40, 0), mouse("mousePressed", 60, 40, 1),
                                     mouse("mouseReleased", 60, 40, 1), mouse("mousePressed", 60, 40, 2),
                                     mouse("mouseReleased", 60, 40, 2)};
  EXPECT_EQ(peer.input_params(), expected);
  // Every event goes through the session the peer hands out for tab T1.
  for (const auto& c : peer.inputs()) {
    EXPECT_EQ(c["method"], "Input.dispatchMouseEvent");
    EXPECT_EQ(c["sessionId"], "S-T1");
  }
  // The keys in the order the protocol documents them.
  EXPECT_EQ(peer.input_params()[1].dump(),
            R"({"type":"mousePressed","x":60.0,"y":40.0,"button":"left","clickCount":1,"buttons":1})");
}

// Only values of 2 or more, as a number or numeric text, make a double click; null, 0, negatives,
// 1.9 and non-numeric text give one. The event count is one move plus two per click: 3 or 5.
TEST(PointerDevtools, TimesIsReadAsOneOrTwo) {
  struct Case {
    JsonValue times;
    int clicks;
  };
  const std::vector<Case> cases = {{nullptr, 1}, {0, 1}, {-3, 1}, {1.9, 1}, {"x", 1}, {2, 2}, {"2", 2}, {7, 2}};
  for (const auto& c : cases) {
    ScriptedDevtools peer;
    ControllerFixture f(peer.port(), "T1");
    JsonValue action{{"type", "click"}, {"id", 3}};
    if (!c.times.is_null()) action["times"] = c.times;
    auto r = click_tool(*f.controller, action, mapping_of(JsonValue{{"3", element({0, 0, 10, 10})}}));
    ASSERT_TRUE(r.ok()) << c.times.dump();
    EXPECT_EQ((*r)["times"], c.clicks) << c.times.dump();
    EXPECT_EQ((*r)["message"], c.clicks == 2 ? "double-clicked [3]" : "clicked [3]") << c.times.dump();
    EXPECT_EQ(peer.inputs().size(), 1u + 2u * c.clicks) << c.times.dump();
  }
}

// Press and release happen once, each with click count 1, at the centre (10, 10). The 0.05 s asked
// for is reported as 0.1 s.
TEST(PointerDevtools, HoldClickPressesHoldsAndReleasesOnce) {
  ScriptedDevtools peer;
  ControllerFixture f(peer.port(), "T1");
  auto mapping = mapping_of(JsonValue{{"12", element({0, 0, 20, 20}, "Submit")}});
  auto r = hold_click_tool(*f.controller, JsonValue{{"type", "hold_click"}, {"id", 12}, {"time", "0.05"}}, mapping);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->dump(),
            R"({"status":"success","tool":"hold_click","id":12,"time":0.1,"message":"held [12] (Submit) for 0.1s"})");
  std::vector<JsonValue> expected = {mouse("mouseMoved", 10, 10, 0), mouse("mousePressed", 10, 10, 1),
                                     mouse("mouseReleased", 10, 10, 1)};
  EXPECT_EQ(peer.input_params(), expected);
}

// The peer refuses every press, so the click stops at the first one: no release and no second
// click follow.
TEST(PointerDevtools, AFailedPressEndsTheClickWithTheBrowsersMessage) {
  ScriptedDevtools peer([](const JsonValue& cmd) -> std::optional<std::string> {
    if (cmd["params"].value("type", "") == "mousePressed") return "no press today";
    return std::nullopt;
  });
  ControllerFixture f(peer.port(), "T1");
  auto r = click_tool(*f.controller, JsonValue{{"id", 4}, {"times", 2}},
                      mapping_of(JsonValue{{"4", element({0, 0, 2, 2})}}));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().is_host());
  EXPECT_NE(r.error().message.find("no press today"), std::string::npos) << r.error().message;
  // Only the move and the refused press reach the peer.
  ASSERT_EQ(peer.inputs().size(), 2u);  // the move, the refused press; nothing after
}

// A fixture with no tab id binds none, so all three tools refuse before sending any event.
TEST(PointerDevtools, NoBoundTabIsRefusedBeforeAnyEvent) {
  ScriptedDevtools peer;
  ControllerFixture f(peer.port());
  auto mapping = mapping_of(JsonValue{{"4", element({0, 0, 2, 2})}});
  EXPECT_EQ(click_tool(*f.controller, JsonValue{{"id", 4}}, mapping).error().message, "no tab bound yet");
  EXPECT_EQ(hold_click_tool(*f.controller, JsonValue{{"id", 4}}, mapping).error().message, "no tab bound yet");
  EXPECT_EQ(keyboard_tool(*f.controller, JsonValue{{"value", "esc"}}, mapping).error().message, "no tab bound yet");
  EXPECT_TRUE(peer.inputs().empty());
}

// One recorded key event in the short form of the worked examples.
std::string key_line(const JsonValue& p) {
  std::string line = p["type"].get<std::string>() + " " + p["key"].get<std::string>() + " " +
                     p["code"].get<std::string>() + " " + std::to_string(p["windowsVirtualKeyCode"].get<int>()) +
                     " m" + std::to_string(p["modifiers"].get<int>());
  EXPECT_EQ(p["windowsVirtualKeyCode"], p["nativeVirtualKeyCode"]);
  if (p.contains("text")) line += " text=" + p["text"].get<std::string>();
  if (p.contains("commands")) line += " commands=" + p["commands"].dump();
  return line;
}

// A modifier's keyDown already carries its own bit (Control sends m2) and its keyUp drops it (m0);
// releases run in reverse order. For cmd+shift+z, Meta is 4 and adding Shift gives 12. Ctrl+A
// sends the selectAll command and no text; Shift+a types "A".
TEST(PointerDevtools, ShortcutsSendTheWorkedSequences) {
  struct Case {
    std::string value;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"esc", {"keyDown Escape Escape 27 m0", "keyUp Escape Escape 27 m0"}},
      {"enter", {"keyDown Enter Enter 13 m0 text=\r", "keyUp Enter Enter 13 m0"}},
      {"Ctrl + A",
       {"keyDown Control ControlLeft 17 m2", R"(keyDown a KeyA 65 m2 commands=["selectAll"])", "keyUp a KeyA 65 m2",
        "keyUp Control ControlLeft 17 m0"}},
      {"shift+a",
       {"keyDown Shift ShiftLeft 16 m8", "keyDown A KeyA 65 m8 text=A", "keyUp A KeyA 65 m8",
        "keyUp Shift ShiftLeft 16 m0"}},
      {"cmd+shift+z",
       {"keyDown Meta MetaLeft 91 m4", "keyDown Shift ShiftLeft 16 m12", R"(keyDown Z KeyZ 90 m12 commands=["redo"])",
        "keyUp Z KeyZ 90 m12", "keyUp Shift ShiftLeft 16 m4", "keyUp Meta MetaLeft 91 m0"}},
      {"!", {"keyDown ! Digit1 49 m0 text=!", "keyUp ! Digit1 49 m0"}},
  };
  for (const auto& c : cases) {
    ScriptedDevtools peer;
    ControllerFixture f(peer.port(), "T1");
    auto r = keyboard_tool(*f.controller, JsonValue{{"type", "keyboard"}, {"value", c.value}}, mapping_of({}));
    ASSERT_TRUE(r.ok()) << c.value << ": " << r.error().message;
    std::vector<std::string> got;
    for (const auto& cmd : peer.inputs()) {
      EXPECT_EQ(cmd["method"], "Input.dispatchKeyEvent");
      EXPECT_EQ(cmd["sessionId"], "S-T1");
      got.push_back(key_line(cmd["params"]));
    }
    EXPECT_EQ(got, c.events) << c.value;
  }
}

// With the keyDown of a refused there is no keyUp for a, yet Control is released with m0 and the
// refusal is the tool's error.
TEST(PointerDevtools, KeysAlreadyDownAreReleasedAfterARefusedEvent) {
  // The second keyDown (a) is refused: Control still gets its keyUp, the
  // refusal is the tool's message.
  ScriptedDevtools peer([](const JsonValue& cmd) -> std::optional<std::string> {
    const JsonValue& p = cmd["params"];
    if (p.value("type", "") == "keyDown" && p.value("key", "") == "a") return "key refused";
    return std::nullopt;
  });
  ControllerFixture f(peer.port(), "T1");
  auto r = keyboard_tool(*f.controller, JsonValue{{"value", "ctrl+a"}}, mapping_of({}));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("key refused"), std::string::npos) << r.error().message;
  std::vector<std::string> got;
  for (const auto& cmd : peer.inputs()) got.push_back(key_line(cmd["params"]));
  EXPECT_EQ(got, (std::vector<std::string>{"keyDown Control ControlLeft 17 m2", R"(keyDown a KeyA 65 m2 commands=["selectAll"])",
                                           "keyUp Control ControlLeft 17 m0"}));

  // A refused keyUp does not keep the keys below it down; the first refusal
  // is reported.
  ScriptedDevtools up_refused([](const JsonValue& cmd) -> std::optional<std::string> {
    const JsonValue& p = cmd["params"];
    if (p.value("type", "") == "keyUp" && p.value("key", "") == "A") return "up refused";
    return std::nullopt;
  });
  ControllerFixture g(up_refused.port(), "T1");
  auto r2 = keyboard_tool(*g.controller, JsonValue{{"value", "shift+a"}}, mapping_of({}));
  ASSERT_FALSE(r2.ok());
  EXPECT_NE(r2.error().message.find("up refused"), std::string::npos) << r2.error().message;
  ASSERT_EQ(up_refused.inputs().size(), 4u);
  EXPECT_EQ(key_line(up_refused.inputs()[3]["params"]), "keyUp Shift ShiftLeft 16 m0");
}

// Commands come from the letter with Control or Meta: y redo, c copy, v paste, x cut, z undo.
// Shift changes the command column, so Ctrl+Shift+C has none. Alt, alone or with Control, removes
// both the command and the text.
TEST(PointerDevtools, KeyEventTextAndCommands) {
  auto key = [](const char* token) { return *resolve_key(token); };
  auto down = [&](const char* token, uint8_t mods) { return key_event_params("keyDown", key(token), mods); };
  // Clipboard and undo commands need Control or Meta without Alt; Shift picks the column.
  EXPECT_EQ(down("y", kControlBit)["commands"], JsonValue::array({"redo"}));
  EXPECT_EQ(down("c", kMetaBit)["commands"], JsonValue::array({"copy"}));
  EXPECT_EQ(down("v", kControlBit)["commands"], JsonValue::array({"paste"}));
  EXPECT_EQ(down("x", kControlBit)["commands"], JsonValue::array({"cut"}));
  EXPECT_EQ(down("z", kControlBit)["commands"], JsonValue::array({"undo"}));
  EXPECT_FALSE(down("c", kControlBit | kShiftBit).contains("commands"));
  EXPECT_FALSE(down("q", kControlBit).contains("commands"));
  for (uint8_t mods : {uint8_t(kAltBit), uint8_t(kControlBit | kAltBit)}) {
    auto p = down("v", mods);
    EXPECT_FALSE(p.contains("commands"));
    EXPECT_FALSE(p.contains("text"));
  }
  // Shift raises letters only; keys that type nothing never carry text.
  EXPECT_EQ(down("1", kShiftBit)["key"], "1");
  EXPECT_EQ(down("1", kShiftBit)["text"], "1");
  EXPECT_FALSE(down("down", 0).contains("text"));
  EXPECT_FALSE(down("shift", kShiftBit).contains("text"));
  // A keyUp never carries text or commands.
  auto up = key_event_params("keyUp", key("a"), kControlBit);
  EXPECT_FALSE(up.contains("text"));
  EXPECT_FALSE(up.contains("commands"));
  // Even with no modifiers, the keyboard path writes "modifiers": 0.
  EXPECT_EQ(key_event_params("keyUp", key("a"), 0).dump(),
            R"({"type":"keyUp","key":"a","code":"KeyA","windowsVirtualKeyCode":65,"nativeVirtualKeyCode":65,"modifiers":0})");
}

// Only dispatchKeyEvent calls are kept from the peer's record. Unlike keyboard presses, none of
// these parameters has a "modifiers" field at all: the a carries only the selectAll command,
// Backspace is virtual key 8, and Enter is 13 with text "\r".
TEST(PointerDevtools, InputToolKeysCarryNoModifiers) {
  // Select-all, the Backspace that clears the field for an empty value, and
  // Enter: the input tool's own keys, none with a "modifiers" field.
  ScriptedDevtools peer;
  ControllerFixture f(peer.port(), "T1");
  auto r = input_tool(*f.controller, JsonValue{{"id", 5}, {"value", ""}, {"enter", true}},
                      mapping_of(JsonValue{{"5", element({0, 0, 50, 20}, "Name")}}));
  ASSERT_TRUE(r.ok()) << r.error().message;
  std::vector<std::string> keys;
  for (const auto& c : peer.inputs())
    if (c["method"] == "Input.dispatchKeyEvent") keys.push_back(c["params"].dump());
  const std::string vk8 = R"("windowsVirtualKeyCode":8,"nativeVirtualKeyCode":8)";
  const std::string vk13 = R"("windowsVirtualKeyCode":13,"nativeVirtualKeyCode":13)";
  EXPECT_EQ(keys, (std::vector<std::string>{
                      R"({"type":"keyDown","key":"a","code":"KeyA","windowsVirtualKeyCode":65,"nativeVirtualKeyCode":65,"commands":["selectAll"]})",
                      R"({"type":"keyUp","key":"a","code":"KeyA","windowsVirtualKeyCode":65,"nativeVirtualKeyCode":65})",
                      R"({"type":"keyDown","key":"Backspace","code":"Backspace",)" + vk8 + "}",
                      R"({"type":"keyUp","key":"Backspace","code":"Backspace",)" + vk8 + "}",
                      R"({"type":"keyDown","key":"Enter","code":"Enter",)" + vk13 + R"(,"text":"\r"})",
                      R"({"type":"keyUp","key":"Enter","code":"Enter",)" + vk13 + "}"}));
}

}  // namespace
}  // namespace agent
