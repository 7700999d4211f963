// The router's name rules, single-tab gate, outcomes and run_script selection,
// over a table of recording handlers.
#include <gtest/gtest.h>

#include <set>

#include "controller/audit_test_support.hpp"
#include "controller/runner.hpp"
#include "tool_registry/arg_defaults.hpp"
#include "tool_registry/note_tools.hpp"
#include "tool_registry/tool_lists.hpp"

using namespace agent;

namespace {

// One handler call: which recorder ran, the action it got and the mapping it was handed.
struct Seen {
  std::string handler;
  JsonValue action;
  MappingRef mapping;
};
std::vector<Seen> g_seen;
// The outcome every recorder returns. SetUp resets it because tests replace it.
ToolOutcome g_answer = JsonValue{{"status", "success"}, {"tool", "x"}, {"message", "ok"}, {"extra", 1}};
// When set, each recorder swaps this controller's mapping during the call.
Controller* g_replace_mapping = nullptr;

// Templated on the name's address, so each route gets its own function that a constexpr table can
// hold.
template <const char* Name>
ToolOutcome recorder(Controller&, const JsonValue& action, const MappingRef& mapping) {
  // A scan replacing the controller's mapping while the tool runs.
  if (g_replace_mapping) g_replace_mapping->set_element_mapping(JsonValue{{"9", {{"tag", "a"}}}});
  g_seen.push_back({Name, action, mapping});
  return g_answer;
}
constexpr char kClick[] = "click", kNewTab[] = "new_tab", kCloseTab[] = "close_tab", kSwitchTab[] = "switch_tab",
               kUpdateTab[] = "update_tab", kNavigateTab[] = "navigate_tab", kAction[] = "action", kScrape[] = "scrape";
// tab_list_tool marks the three tools the single-tab gate refuses.
constexpr ToolRoute kFakeRoutes[] = {
    {.name = "click", .handler = recorder<kClick>},
    {.name = "new_tab", .handler = recorder<kNewTab>, .tab_list_tool = true},
    {.name = "close_tab", .handler = recorder<kCloseTab>, .tab_list_tool = true},
    {.name = "switch_tab", .handler = recorder<kSwitchTab>, .tab_list_tool = true},
    {.name = "update_tab", .handler = recorder<kUpdateTab>},
    {.name = "navigate_tab", .handler = recorder<kNavigateTab>},
};

class Router : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    g_answer = JsonValue{{"status", "success"}, {"tool", "x"}, {"message", "ok"}, {"extra", 1}};
    g_replace_mapping = nullptr;
    controller_ = *Controller::create(tmp_.path(), std::nullopt, false, nullptr, nullptr);
  }
  JsonValue route(const JsonValue& action) {
    auto r = dispatch_action_over(*controller_, action, kFakeRoutes);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : JsonValue();
  }
  test::TempDir tmp_;
  std::shared_ptr<Controller> controller_;
};

JsonValue no_handler(const std::string& name) {
  return JsonValue{{"status", "error"}, {"tool", name}, {"message", "no handler for action '" + name + "'"}};
}

// Non-object actions, a missing type and a falsy or blank type all give the same error with an
// empty tool name. A non-string type is shown as text (true as True), names are case-sensitive,
// and wait is not in this table.
TEST_F(Router, NamesThatReachNoTool) {
  for (const JsonValue& action :
       {JsonValue("click"), JsonValue::array({{{"type", "click"}}}), JsonValue::object(), JsonValue{{"type", nullptr}},
        JsonValue{{"type", false}}, JsonValue{{"type", 0}}, JsonValue{{"type", ""}}, JsonValue{{"type", "   "}}}) {
    JsonValue r = route(action);
    EXPECT_EQ(r.dump(), no_handler("").dump()) << action;
  }
  EXPECT_EQ(route(JsonValue{{"type", "Click"}}), no_handler("Click"));
  EXPECT_EQ(route(JsonValue{{"type", 5}}), no_handler("5"));
  EXPECT_EQ(route(JsonValue{{"type", true}}), no_handler("True"));
  EXPECT_EQ(route(JsonValue{{"type", "wait"}}), no_handler("wait"));  // not in this table
  EXPECT_TRUE(g_seen.empty());
}

TEST_F(Router, TrimmedNameRoutesAndOutcomesComeBackAsTheModelReadsThem) {
  // The name is trimmed of whitespace for the lookup, but the handler still receives the action
  // unchanged.
  JsonValue action{{"type", " click\n"}, {"id", 3}};
  // A copy, because g_answer is replaced below.
  const JsonValue answer = *g_answer;
  EXPECT_EQ(route(action), answer);  // unchanged, no key added
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].handler, "click");
  EXPECT_EQ(g_seen[0].action, action);

  // A plain Error outcome becomes an error result whose tool is the trimmed name.
  g_answer = Error("no element [3] in the current element_tree");
  JsonValue r = route(action);
  EXPECT_EQ(r.dump(), R"({"status":"error","tool":"click","message":"no element [3] in the current element_tree"})");

  // A host error is not turned into a result; dispatch itself fails with it.
  Error host = host_error(std::make_shared<int>(1), "KeyboardInterrupt");
  g_answer = host;
  auto passed = dispatch_action_over(*controller_, action, kFakeRoutes);
  ASSERT_FALSE(passed.ok());
  EXPECT_TRUE(passed.error().is_host());
}

// The refusal comes before the handler whatever the arguments (the id here is not even a number).
// The other tab tools still route, and they route again once single_tab is off.
TEST_F(Router, SingleTabRefusesOnlyTheThreeTabTools) {
  controller_->single_tab = true;
  for (const char* name : {"new_tab", "close_tab", "switch_tab"}) {
    JsonValue r = route(JsonValue{{"type", name}, {"id", "not a number"}});
    EXPECT_EQ(r, (JsonValue{{"status", "error"},
                            {"tool", name},
                            {"message", "this session drives a single dedicated tab - there are no tab tools here. "
                                        "Navigate the current tab with `update_tab` (url) or `navigate_tab` "
                                        "(back/forward/reload) instead."}}));
  }
  EXPECT_TRUE(g_seen.empty());
  route(JsonValue{{"type", "update_tab"}});
  route(JsonValue{{"type", "navigate_tab"}});
  ASSERT_EQ(g_seen.size(), 2u);
  controller_->single_tab = false;
  route(JsonValue{{"type", "new_tab"}});
  EXPECT_EQ(g_seen.back().handler, "new_tab");
}

// The handler gets the mapping that was current when dispatch began, even though the controller's
// mapping is replaced during the call.
TEST_F(Router, TheActionKeepsTheMappingItStartedWith) {
  controller_->set_element_mapping(JsonValue{{"3", {{"tag", "button"}}}});
  g_replace_mapping = controller_.get();
  route(JsonValue{{"type", "click"}, {"id", 3}});
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(*g_seen[0].mapping, (JsonValue{{"3", {{"tag", "button"}}}}));
  EXPECT_EQ(*controller_->element_mapping(), (JsonValue{{"9", {{"tag", "a"}}}}));
}

// script_type is trimmed and matched without regard to case. Any other value or a non-string gives
// the fixed message.
TEST_F(Router, RunScriptTypeSelection) {
  auto pick = [&](const JsonValue& type) -> std::string {
    JsonValue action{{"type", "run_script"}, {"id", 1}, {"value", "1"}};
    if (!type.is_null()) action["script_type"] = type;
    g_seen.clear();
    auto r = run_script_route(*controller_, action, controller_->element_mapping(), recorder<kAction>,
                              recorder<kScrape>);
    if (!r.ok()) return r.error().message;
    return g_seen.at(0).handler;
  };
  EXPECT_EQ(pick(" Scrape "), "scrape");
  EXPECT_EQ(pick("ACTION"), "action");
  const std::string type_message =
      "run_script's `type` is \"action\" (do something in the page) or \"scrape\" (read data out of it)";
  for (const JsonValue& type : {JsonValue("load"), JsonValue(nullptr), JsonValue(""), JsonValue(5)})
    EXPECT_EQ(pick(type), type_message) << type;
  // Through the real table the message becomes run_script's error result.
  auto r = dispatch_action(*controller_, JsonValue{{"type", "run_script"}, {"script_type", "load"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (JsonValue{{"status", "error"}, {"tool", "run_script"}, {"message", type_message}}));
}

// Every route has a handler, and find_route returns that same table entry. Lookup is
// case-sensitive, and there are 22 distinct names.
TEST(RouterTable, ServesTheTwentyTwoToolsOnce) {
  std::set<std::string_view> names;
  for (const ToolRoute& r : tool_routes()) {
    EXPECT_NE(r.handler, nullptr) << r.name;
    EXPECT_EQ(find_route(r.name), &r) << r.name;
    names.insert(r.name);
  }
  EXPECT_EQ(names.size(), 22u);
  EXPECT_EQ(find_route("Click"), nullptr);
  EXPECT_EQ(find_route(""), nullptr);
}

// The router, the catalogue the model is shown (main lists, the dialog tool,
// the scrape-mode list) and the argument defaults name the same tools; only
// the note tools (the model's per-step notes, never routed) are the
// catalogue's alone.
TEST(RouterTable, NamesTheToolsOfTheCatalogueAndTheArgumentDefaults) {
  std::set<std::string> routed;
  for (const ToolRoute& r : tool_routes()) routed.emplace(r.name);

  const std::set<std::string> notes{REASONING_TOOL()["name"].get<std::string>(),
                                    AGENT_MEMORY_TOOL()["name"].get<std::string>(),
                                    MEMORY_TOOL()["name"].get<std::string>()};
  std::set<std::string> offered;
  // The union of the three main lists and the scrape-mode list, minus the note tools.
  for (const ToolNameSet* set : {&TOOL_NAMES_WITH_REASONING(), &TOOL_NAMES_WITH_AGENT_MEMORY(),
                                 &TOOL_NAMES_WITH_MEMORY(), &SCRAPE_MODE_TOOL_NAMES()}) {
    for (const std::string& name : *set)
      if (!notes.count(name)) offered.insert(name);
  }
  EXPECT_EQ(offered, routed);

  // The argument-default keys, minus any note tools, must also match the routed names exactly.
  std::set<std::string> with_defaults;
  for (const auto& [name, fields] : TOOL_ARG_DEFAULTS().items())
    if (!notes.count(name)) with_defaults.insert(name);
  EXPECT_EQ(with_defaults, routed);
}

}  // namespace
