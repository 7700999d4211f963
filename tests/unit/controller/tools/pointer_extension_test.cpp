// Extension mode of click, hold_click and keyboard against a scripted
// extension on a real bridge: the exact request of each tool, the cursor's
// approach and release around a click, and a refusal by the extension.
#include <gtest/gtest.h>

#include "controller/tools.hpp"
#include "controller/pointer_support.hpp"

namespace agent {
namespace {

using pointer_test::element;
using pointer_test::mapping_of;
using session_test::ConnectedBridge;
using session_test::ExtensionPeer;

JsonValue without_id(JsonValue request) {
  request.erase("id");
  return request;
}

// A controller in extension mode with tab 17 bound and the cursor off.
struct ExtensionController {
  ExtensionPeer peer;
  ConnectedBridge bridge{peer};
  pointer_test::ControllerFixture fixture{0, std::string("17")};

  explicit ExtensionController(ExtensionPeer::Handler handler = nullptr) : peer(std::move(handler)) {
    auto g = lock_scanner_state(fixture.scanner);
    (*g)->set_bridge(bridge.handle);
  }
  Controller& controller() { return *fixture.controller; }
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& r : peer.received()) out.push_back(without_id(r).dump());
    return out;
  }
};

TEST(PointerExtension, EachToolSendsOneRequestOfItsOwnShape) {
  ExtensionController ext;
  auto mapping = mapping_of(JsonValue{{"5", element({10, 20, 30, 40.5}, "Buy")}});

  auto click = click_tool(ext.controller(), JsonValue{{"type", "click"}, {"id", 5}, {"times", 2}}, mapping);
  ASSERT_TRUE(click.ok()) << click.error().message;
  EXPECT_EQ((*click)["message"], "double-clicked [5] (Buy)");

  auto hold = hold_click_tool(ext.controller(), JsonValue{{"id", "5"}, {"time", 2.5}}, mapping);
  ASSERT_TRUE(hold.ok()) << hold.error().message;
  EXPECT_EQ((*hold)["message"], "held [5] (Buy) for 2.5s");

  auto keys = keyboard_tool(ext.controller(), JsonValue{{"value", "ctrl+a"}}, mapping);
  ASSERT_TRUE(keys.ok()) << keys.error().message;
  EXPECT_EQ(keys->dump(), R"({"status":"success","tool":"keyboard","value":"ctrl+a","message":"pressed ctrl+a"})");

  EXPECT_EQ(ext.sent(), (std::vector<std::string>{
                            R"({"type":"click","rect":[10.0,20.0,30.0,40.5],"times":2,"tabId":17})",
                            R"({"type":"click","rect":[10.0,20.0,30.0,40.5],"times":1,"hold_s":2.5,"tabId":17})",
                            R"({"type":"keyboard","keys":[{"key":"Control","code":"ControlLeft","vk":17,"text":"","modifier":2},)"
                            R"({"key":"a","code":"KeyA","vk":65,"text":"a","modifier":0}],"tabId":17})",
                        }));
}

TEST(PointerExtension, TheCursorApproachesBeforeTheClickAndIsReleasedAfterARefusal) {
  ExtensionController ext([](const JsonValue& req) -> std::vector<std::string> {
    if (req.value("type", "") == "click") return {JsonValue{{"id", req["id"]}, {"error", "element went away"}}.dump()};
    if (req.value("op", "") == "to") return {ExtensionPeer::reply(req, JsonValue{{"moved", true}})};
    return {ExtensionPeer::reply(req, nullptr)};
  });
  lock_scanner_state(ext.fixture.scanner).value()->cursor_enabled = true;
  auto r = hold_click_tool(ext.controller(), JsonValue{{"id", 5}},
                           mapping_of(JsonValue{{"5", element({0, 0, 10, 10})}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "element went away");
  std::vector<std::string> steps;
  for (const auto& req : ext.peer.received())
    steps.push_back(req.value("type", "") + (req.contains("op") ? "/" + req["op"].get<std::string>() : ""));
  EXPECT_EQ(steps, (std::vector<std::string>{"cursor/to", "cursor/down", "click", "cursor/up"}));
  EXPECT_EQ(ext.peer.received()[2]["hold_s"], 1.0);
}

TEST(PointerExtension, RefusalsComeBeforeAnyRequest) {
  ExtensionController ext;
  // A store link wins over the missing rectangle.
  JsonValue store{{"tag", "a"}, {"line", "[6] <a href=\"https://chromewebstore.google.com/detail/x\">get it</a>"}};
  auto mapping = mapping_of(JsonValue{{"1", element({0, 0, 800, 600})}, {"4", {{"name", "no rect"}}}, {"6", store}});
  const std::vector<std::pair<JsonValue, std::string>> cases = {
      {JsonValue{{"id", 1}}, "[1] is the page itself, not an element — `hold_click` needs a real [id] from "
                             "<element_tree>. Use [1] with `scroll` only."},
      {JsonValue{{"id", "1"}}, "[1] is the page itself, not an element — `hold_click` needs a real [id] from "
                               "<element_tree>. Use [1] with `scroll` only."},
      {JsonValue{{"id", 1.0}}, "[1] is the page itself, not an element — `hold_click` needs a real [id] from "
                               "<element_tree>. Use [1] with `scroll` only."},
      {JsonValue{{"id", 4}}, "element [4] has no geometry in the current scan — rescan before acting on it"},
      {JsonValue{{"id", 9}}, "no element [9] in the current element_tree (available ids: 1-6). Ids are re-assigned "
                             "on every scan — re-read the latest tree and use an id from it."},
      {JsonValue{{"id", "x"}}, "'x' is not a valid element id"},
      {JsonValue{{"id", 6}}, "the Chrome Web Store is not allowed: the agent may not open it or install anything from it"},
      {JsonValue{{"id", 4}, {"time", "inf"}}, "'inf' is not a valid hold time - give `time` as a number of seconds"},
  };
  for (const auto& [action, message] : cases) {
    auto r = hold_click_tool(ext.controller(), action, mapping);
    ASSERT_FALSE(r.ok()) << action.dump();
    EXPECT_EQ(r.error().message, message) << action.dump();
  }
  EXPECT_EQ(click_tool(ext.controller(), JsonValue{{"id", 1}}, mapping).error().message,
            "[1] is the page itself, not an element — `click` needs a real [id] from <element_tree>. Use [1] with "
            "`scroll` only.");
  EXPECT_TRUE(ext.peer.received().empty());
}

TEST(PointerExtension, HoldTimeIsReadAndKeptWithinBounds) {
  ExtensionController ext;
  auto mapping = mapping_of(JsonValue{{"5", element({0, 0, 10, 10})}});
  const std::vector<std::pair<JsonValue, double>> cases = {
      {5, 5.0},     {0, 0.1},       {false, 0.1}, {-3, 0.1},        {"0.05", 0.1},  {"abc", 1.0},
      {nullptr, 1.0}, {true, 1.0},  {" 2.5 ", 2.5}, {"2e0", 2.0}, {JsonValue::array({3}), 1.0},
      {1e9, 30.0},
  };
  for (const auto& [time, seconds] : cases) {
    JsonValue action{{"id", 5}};
    if (!time.is_null()) action["time"] = time;
    // The extension carries out the hold; the scripted one answers at once.
    auto r = hold_click_tool(ext.controller(), action, mapping);
    ASSERT_TRUE(r.ok()) << time.dump() << ": " << r.error().message;
    EXPECT_EQ((*r)["time"], seconds) << time.dump();
    EXPECT_EQ(ext.peer.last()["hold_s"], seconds) << time.dump();
  }
  auto r = hold_click_tool(ext.controller(), JsonValue{{"id", 5}, {"time", "nan"}}, mapping);
  EXPECT_EQ(r.error().message, "'nan' is not a valid hold time - give `time` as a number of seconds");
  // An element without a description keeps both blanks around the empty slot.
  EXPECT_EQ((*hold_click_tool(ext.controller(), JsonValue{{"id", 5}, {"time", 1}}, mapping))["message"],
            "held [5]  for 1.0s");
}

}  // namespace
}  // namespace agent
