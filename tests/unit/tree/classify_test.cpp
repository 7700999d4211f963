#include <gtest/gtest.h>

#include "common/json_doc.hpp"
#include "tree/classify.hpp"

namespace agent {
namespace {

AxNodeInfo ax(std::string role, std::string name = "",
              std::vector<std::pair<std::string, JsonValue>> props = {}, bool ignored = false) {
  AxNodeInfo a;
  a.role = std::move(role);
  a.name = std::move(name);
  a.properties = std::move(props);
  a.ignored = ignored;
  return a;
}

struct Fixture {
  ScanSettings settings = read_scan_settings(builtin_element_config());
  AxNodeInfo info;
  ElementFacts facts;

  Classification run() {
    facts.ax = &info;
    return classify_element(facts, settings);
  }
};

TEST(Classify, KindDecisions) {
  struct Case {
    const char* what;
    std::string tag;
    AxNodeInfo info;
    std::string text;
    std::string cursor = "";
    std::string pointer_events = "";
    bool clickable = false;
    bool keep;
    char kind = 0;
    std::string name = "";
  } cases[] = {
      {"disabled button with text", "button", ax("button", "Save it", {{"disabled", true}}), "Save",
       "", "", false, true, 't', "Save it"},
      {"disabled button, no ax name", "button", ax("button", "", {{"disabled", true}}), "Save", "",
       "", false, true, 't', "Save"},
      {"disabled button without text", "button", ax("button", "", {{"disabled", "true"}}), "", "",
       "", false, false},
      {"link with pointer-events none", "a", ax("link", "Docs"), "Docs", "", "none", false, true,
       't', "Docs"},
      {"nav without text", "nav", ax(""), "", "", "", false, true, 'l', ""},
      {"white-space ax name wins and clips empty", "p", ax("paragraph", " \n "), "Hello", "", "",
       false, true, 't', ""},
      {"image with only an ax name", "img", ax("image", "Logo"), "", "", "", false, false},
      {"pointer body is interactive", "body", ax(""), "", "pointer", "", false, true, 'a', ""},
      {"body with text is never text", "body", ax(""), "Words", "", "", false, false},
      {"html with text is never text", "html", ax(""), "Words", "", "", false, false},
      {"ignored button role, div tag", "div", ax("button", "", {}, true), "", "", "", false, false},
      {"ignored button role, button tag", "button", ax("button", "", {}, true), "", "", "", false,
       true, 'a', ""},
      {"clickable li is interactive", "li", ax("listitem"), "Row", "", "", true, true, 'a', "Row"},
      {"landmark by role", "div", ax("navigation", "Menu"), "", "", "", false, true, 'l', "Menu"},
      {"text", "p", ax("paragraph"), "Hello", "", "", false, true, 't', "Hello"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.info = c.info;
    f.facts.tag = c.tag;
    f.facts.text = c.text;
    f.facts.cursor = c.cursor;
    f.facts.pointer_events = c.pointer_events;
    f.facts.clickable = c.clickable;
    Classification r = f.run();
    EXPECT_EQ(r.keep, c.keep) << c.what;
    if (!c.keep || !r.keep) continue;
    EXPECT_EQ(r.kind, c.kind) << c.what;
    EXPECT_EQ(r.name, c.name) << c.what;
  }
}

TEST(Classify, SignalSwitchesDecideCandidates) {
  Fixture f;
  f.info = ax("button");
  f.facts.tag = "div";
  f.facts.cursor = "pointer";
  f.facts.text = "Go";
  f.settings.ax_role = false;
  f.settings.cursor_pointer = false;
  EXPECT_EQ(f.run().kind, 't');
  f.settings.cursor_pointer = true;
  EXPECT_EQ(f.run().kind, 'a');
  // Interactive through the cursor alone: a part of a control (an icon in a
  // link), not a control of its own.
  EXPECT_TRUE(f.run().pointer_only);
  f.settings.ax_role = true;
  EXPECT_FALSE(f.run().pointer_only);

  Fixture g;
  g.info = ax("", "", {{"focusable", true}});
  g.facts.tag = "div";
  g.facts.text = "Focus me";
  EXPECT_EQ(g.run().kind, 't');
  g.settings.focusable = true;
  EXPECT_EQ(g.run().kind, 'a');
}

TEST(Classify, InteractiveFields) {
  Fixture f;
  f.facts.tag = "input";
  f.info = ax("checkbox", "", {{"checked", "false"}, {"expanded", false}, {"editable", "true"}});
  f.facts.checked_input = true;
  f.facts.type_attr = "Checkbox";
  f.facts.href_attr = "/" + std::string(99, 'h');
  f.facts.input_value = std::string(50, 'v');
  Classification r = f.run();
  ASSERT_EQ(r.kind, 'a');
  EXPECT_EQ(r.type, "checkbox");
  EXPECT_EQ(r.href, "/" + std::string(58, 'h') + "…");
  EXPECT_EQ(r.value, std::string(39, 'v') + "…");
  EXPECT_TRUE(r.checked);  // the snapshot's checked set wins over the property
  EXPECT_EQ(r.expanded, false);
  EXPECT_TRUE(r.editable);

  Fixture g;
  g.facts.tag = "input";
  g.info = ax("checkbox", "", {{"checked", "mixed"}});
  g.facts.input_value = "  \t ";
  Classification s = g.run();
  EXPECT_FALSE(s.checked);
  EXPECT_FALSE(s.expanded.has_value());
  EXPECT_FALSE(s.editable);
  EXPECT_EQ(s.value, "");  // present, empty
  EXPECT_FALSE(s.type.has_value());
  EXPECT_FALSE(s.href.has_value());

  // Text and landmark records carry no interactive state.
  Fixture t;
  t.facts.tag = "p";
  t.facts.text = "Words";
  t.facts.type_attr = "x";
  t.facts.input_value = "y";
  t.info = ax("", "", {{"checked", true}});
  Classification u = t.run();
  EXPECT_EQ(u.kind, 't');
  EXPECT_FALSE(u.type || u.value || u.checked);
}

// Chromium gives "editable" as a token naming the kind of editing; any
// token says the element takes typed text, unless it is read-only.
TEST(Classify, EditableIsATokenAndReadOnlyFieldsAreNotEditable) {
  struct Case {
    JsonValue editable;
    bool readonly;
    bool expected;
  } cases[] = {
      {"plaintext", false, true}, {"richtext", false, true}, {true, false, true},     {"true", false, true},
      {"", false, false},         {"false", false, false},  {false, false, false},   {nullptr, false, false},
      {"plaintext", true, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.facts.tag = "input";
    f.info = ax("textbox", "", {{"editable", c.editable}, {"readonly", c.readonly}});
    Classification r = f.run();
    ASSERT_EQ(r.kind, 'a');
    EXPECT_EQ(r.editable, c.expected) << c.editable << " readonly " << c.readonly;
  }
}

// Where editing starts (a focusable element whose parent is not editable) is
// interactive even when empty and generic; the elements inside are not.
TEST(Classify, TheRootOfAnEditableRegionIsInteractive) {
  Fixture root;
  root.facts.tag = "div";
  root.info = ax("generic", "", {{"focusable", true}, {"editable", "richtext"}});
  Classification r = root.run();
  ASSERT_TRUE(r.keep);
  EXPECT_EQ(r.kind, 'a');
  EXPECT_TRUE(r.editable);
  EXPECT_EQ(r.name, "");

  Fixture code;  // a code box with its text
  code.facts.tag = "pre";
  code.facts.text = "SELECT 1;";
  code.info = ax("generic", "", {{"focusable", true}, {"editable", "plaintext"}});
  Classification c = code.run();
  EXPECT_EQ(c.kind, 'a');
  EXPECT_EQ(c.name, "SELECT 1;");

  Fixture inside;  // a paragraph of the editor
  inside.facts.tag = "p";
  inside.facts.text = "Words";
  inside.facts.parent_editable = true;
  inside.info = ax("paragraph", "", {{"focusable", true}, {"editable", "richtext"}});
  EXPECT_EQ(inside.run().kind, 't');

  Fixture unfocusable;  // editable, but not where the caret goes
  unfocusable.facts.tag = "div";
  unfocusable.info = ax("generic", "", {{"editable", "richtext"}});
  EXPECT_FALSE(unfocusable.run().keep);

  Fixture disabled;
  disabled.facts.tag = "div";
  disabled.info = ax("generic", "", {{"focusable", true}, {"editable", "richtext"}, {"disabled", true}});
  EXPECT_FALSE(disabled.run().keep);
}

TEST(Classify, NameIsClippedToMaxNameChars) {
  Fixture f;
  f.facts.tag = "p";
  f.facts.text = clip_text(std::string(200, 'w'), 140);
  Classification r = f.run();
  EXPECT_EQ(r.name, std::string(89, 'w') + "…");
}

TEST(Classify, SecretFieldValuesAreMasked) {
  struct Case {
    std::optional<std::string> type;
    std::optional<std::string> autocomplete;
    std::string value;
    std::string printed;
  } cases[] = {
      {"PassWord", std::nullopt, "hunter2", std::string(kSecretValueMask)},
      {"text", "billing CC-NUMBER", "4111111111111111", std::string(kSecretValueMask)},
      {"text", "cc-csc", "123", std::string(kSecretValueMask)},
      {"text", "one-time-code", "123456", std::string(kSecretValueMask)},
      {"password", std::nullopt, "", ""},
      {"text", "cc-name", "Ann Lee", "Ann Lee"},
      {"text", "username", "ann", "ann"},
      {std::nullopt, std::nullopt, "plain", "plain"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.facts.tag = "input";
    f.facts.type_attr = c.type;
    f.facts.autocomplete_attr = c.autocomplete;
    f.facts.input_value = c.value;
    Classification r = f.run();
    EXPECT_EQ(r.value, c.printed) << c.value;
  }
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

TEST(AxTree, ReadsRoleNamePropertiesAndIgnoredByBackendId) {
  AxMap map = read_ax_tree(parse_json_doc(R"({"nodes": [
    {"backendDOMNodeId": 5, "role": {"value": "button"}, "name": {"value": "Old"}},
    {"backendDOMNodeId": 5, "role": {"value": "link"}, "name": {"value": 3}, "ignored": "true",
     "properties": [{"name": "expanded", "value": {"value": false}}, {"name": "busy"},
                    {"name": 7, "value": {"value": true}},
                    {"name": "checked", "value": {"value": "mixed"}},
                    {"name": "checked", "value": {"value": "true"}}]},
    {"backendDOMNodeId": -1, "role": {"value": "button"}},
    {"backendDOMNodeId": 6.0, "role": {"value": "button"}},
    {"role": {"value": "button"}},
    {"backendDOMNodeId": 9, "ignored": true}
  ]})")->root());
  ASSERT_EQ(map.size(), 2u);
  const AxNodeInfo& n = map.at(5);
  EXPECT_EQ(n.role, "link");
  EXPECT_EQ(n.name, "");
  EXPECT_FALSE(n.ignored);  // only the boolean counts
  ASSERT_EQ(n.properties.size(), 3u);
  EXPECT_EQ(*n.property("expanded"), JsonValue(false));
  EXPECT_TRUE(n.property("busy")->is_null());
  EXPECT_TRUE(n.property_true("checked"));  // the later entry replaced "mixed"
  EXPECT_TRUE(map.at(9).ignored);
  EXPECT_TRUE(read_ax_tree(parse_json_doc(R"({"nodes": 1})")->root()).empty());
}

// The dialog that ignored nodes name as the active modal dialog is marked;
// an ignored node for another reason (aria-hidden) marks nothing.
TEST(AxTree, MarksTheDialogThatBlocksThePage) {
  AxMap map = read_ax_tree(parse_json_doc(R"({"nodes": [
    {"backendDOMNodeId": 2, "ignored": true, "ignoredReasons": [
      {"name": "activeModalDialog", "value": {"type": "idref", "relatedNodes": [{"backendDOMNodeId": 9}]}}]},
    {"backendDOMNodeId": 3, "ignored": true, "ignoredReasons": [
      {"name": "ariaHiddenElement", "value": {"type": "boolean", "value": true}}]},
    {"backendDOMNodeId": 4, "ignored": true, "ignoredReasons": [{"name": "activeModalDialog"}]},
    {"backendDOMNodeId": 9, "role": {"value": "dialog"}},
    {"backendDOMNodeId": 10, "role": {"value": "dialog"}}
  ]})")->root());
  std::vector<int64_t> blocking;
  for (const auto& [id, info] : map) {
    if (info.blocking_modal) blocking.push_back(id);
  }
  EXPECT_EQ(blocking, std::vector<int64_t>{9});
}

// What the page made inert reads as a disabled control does: no longer
// interactive, still text when it has some.
TEST(Classify, InertElementsAreNoControls) {
  Fixture f;
  f.facts.tag = "button";
  f.facts.text = "Send form";
  f.facts.inert = true;
  Classification c = f.run();
  EXPECT_TRUE(c.keep);
  EXPECT_EQ(c.kind, 't');
  EXPECT_EQ(c.name, "Send form");
  f.facts.text.clear();
  EXPECT_FALSE(f.run().keep);
}

}  // namespace
}  // namespace agent
