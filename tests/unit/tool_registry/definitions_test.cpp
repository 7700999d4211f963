// The definition builder, the catalogue's shapes and the argument defaults
// that must agree with them.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "tool_registry/arg_defaults.hpp"
#include "tool_registry/catalogue.hpp"
#include "tool_registry/note_tools.hpp"
#include "tool_registry/tool_definition.hpp"
#include "tool_registry/tool_lists.hpp"

namespace agent {
namespace {

// "name(field:kind, ...)" with enums as kind[a|b] and optional fields marked
// "?", read back from a definition; also checks the definition's fixed shape.
std::string signature(const JsonValue& d) {
  // A definition must have exactly these three keys, in the order name, parameters, description.
  EXPECT_EQ(d.size(), 3u);
  auto key = d.begin();
  EXPECT_EQ(key.key(), "name");
  EXPECT_EQ((++key).key(), "parameters");
  EXPECT_EQ((++key).key(), "description");
  const JsonValue& p = d["parameters"];
  // Rebuilding parameters from only type, properties and required, then comparing the dumps, fails
  // on any extra key or on a different key order.
  const JsonValue shape = {{"type", "object"}, {"properties", p["properties"]}, {"required", p["required"]}};
  EXPECT_EQ(p.dump(), shape.dump());
  std::string out = d["name"].get<std::string>() + "(";
  const JsonValue& required = p["required"];
  bool first = true;
  for (auto it = p["properties"].begin(); it != p["properties"].end(); ++it) {
    if (!first) out += ", ";
    first = false;
    out += it.key();
    // A field missing from "required" is marked "?" after its name.
    if (std::find(required.begin(), required.end(), JsonValue(it.key())) == required.end()) out += "?";
    const JsonValue& s = it.value();
    out += ":" + s["type"].get<std::string>();
    if (s.contains("enum")) {
      std::string values;
      // Enum values are joined with "|", e.g. ["back","forward","reload"] gives
      // "[back|forward|reload]".
      for (const JsonValue& v : s["enum"]) values += (values.empty() ? "" : "|") + v.get<std::string>();
      out += "[" + values + "]";
    }
    // "+d" marks a field that carries a description. For example, the reasoning tool reads
    // "reasoning(thinking?:string+d, memory:string+d, next_goal:string+d)".
    if (s.contains("description")) out += "+d";
  }
  return out + ")";
}

std::vector<std::string> signatures(const ToolList& tools) {
  std::vector<std::string> out;
  for (const JsonValue& d : tools) out.push_back(signature(d));
  return out;
}

// Arguments are name, typed fields, description, note fields and optional names.
TEST(ToolDefinition, BuilderCases) {
  struct Case {
    const char* label;
    std::vector<TypedField> typed;
    NoteFields notes;
    std::vector<std::string> optional;
    const char* expected_parameters;
  };
  // These cases show that an optional name matching no field is ignored, that properties keep the
  // typed order (a, b) whatever order the optional list has, and that note fields come first in
  // both properties and required.
  const Case cases[] = {
      {"no fields", {}, {}, {}, R"({"type":"object","properties":{},"required":[]})"},
      {"optional name matching nothing",
       {{"id", integer_schema()}},
       {},
       {"nothing"},
       R"({"type":"object","properties":{"id":{"type":"integer"}},"required":["id"]})"},
      {"every field optional",
       {{"a", string_schema()}, {"b", boolean_schema()}},
       {},
       {"b", "a"},
       R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"boolean"}},"required":[]})"},
      {"note fields before typed ones",
       {{"t", string_schema()}},
       {{"n", "about n"}},
       {},
       R"({"type":"object","properties":{"n":{"type":"string","description":"about n"},"t":{"type":"string"}},"required":["n","t"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ToolDefinition d = build_tool_definition("x", c.typed, "desc", c.notes, c.optional);
    EXPECT_EQ(d["parameters"].dump(), c.expected_parameters);
  }
  // The description is kept byte for byte: trailing spaces, newlines, brackets.
  const std::string text = "Say <url_or_empty>  \n\n  ";
  // The three-argument form needs no notes or optional names, and the description is stored
  // exactly as given.
  EXPECT_EQ(build_tool_definition("x", {}, text)["description"], text);
}

TEST(ToolDefinition, DialogAndNoteToolsSerialiseInFixedKeyOrder) {
  ToolDefinition dialog = DIALOG_TOOL();
  // rfind(prefix, 0) == 0 checks the prefix. The description is then replaced with "D" so the dump
  // compares only structure and key order.
  EXPECT_EQ(dialog["description"].get<std::string>().rfind("Answer the popup shown in <dialog>:", 0), 0u);
  dialog["description"] = "D";
  EXPECT_EQ(dialog.dump(),
            R"({"name":"dialog","parameters":{"type":"object","properties":{"id":{"type":"integer"},"value":{"type":"string"}},"required":["id","value"]},"description":"D"})");
  EXPECT_EQ(signature(REASONING_TOOL()), "reasoning(thinking?:string+d, memory:string+d, next_goal:string+d)");
  // "thinking" is the reasoning tool's only optional field.
  EXPECT_EQ(REASONING_TOOL()["parameters"]["required"], JsonValue({"memory", "next_goal"}));
  EXPECT_EQ(signature(AGENT_MEMORY_TOOL()), "agent_memory(memory:string+d, next_goal:string+d)");
  EXPECT_EQ(signature(MEMORY_TOOL()), "memory(next_goal:string+d)");
  EXPECT_EQ(AGENT_MEMORY_TOOL()["parameters"]["properties"]["memory"]["description"],
            "Follow <memory>. Filled every step.");
  EXPECT_EQ(AGENT_MEMORY_TOOL()["parameters"]["properties"]["next_goal"]["description"],
            "Follow <next_goal>. Filled every step.");
  EXPECT_EQ(signatures(SCRAPE_TOOLS()), (std::vector<std::string>{"index(title:string, pending:string, value:string)",
                                                                  "more(value:string)",
                                                                  "exit_scrape_mode(value:string)"}));
}

TEST(ToolCatalogue, NamesFieldsKindsAndOrder) {
  const std::vector<std::string> expected = {
      "new_tab(value:string)",
      "switch_tab(id:integer)",
      "close_tab(id:integer)",
      "update_tab(value:string)",
      "navigate_tab(value:string[back|forward|reload])",
      "click(id:integer, times:integer)",
      "hold_click(id:integer, time:integer)",
      "input(id:integer, value:string, enter:boolean)",
      "keyboard(value:string)",
      "run_script(id:integer, type:string[action|scrape], value:string)",
      "scroll(id:integer, direction:string[up|down|left|right])",
      "wait(value:string)",
      "scratchpad(value:string)",
      "todo_list(value:string)",
      "update_todo(value:string)",
      "skills(type:string[load|remove], id:integer)",
      "index_read(id:integer)",
      "done(value:string)",
  };
  // With no note tool, the catalogue is these 18 definitions in this order, and each signature
  // pins field order, kinds and enums.
  EXPECT_EQ(signatures(tool_catalogue(nullptr)), expected);

  // A note tool passed in is put first, giving 1 + 18 = 19 entries, with the rest identical to the
  // plain catalogue.
  ToolList with_note = tool_catalogue(&MEMORY_TOOL());
  ASSERT_EQ(with_note.size(), 19u);
  EXPECT_EQ(with_note[0], MEMORY_TOOL());
  EXPECT_TRUE(std::equal(with_note.begin() + 1, with_note.end(), tool_catalogue(nullptr).begin()));
}

// Every description the model reads: whole lines (none ends in a space, the
// text does not end in a newline), no placeholder left in.
TEST(ToolCatalogue, DescriptionsAreFinishedTexts) {
  ToolList all = TOOLS_WITH_REASONING();
  // The lists may share definitions, so one tool can be checked more than once.
  for (const ToolList* more : {&TOOLS_WITH_AGENT_MEMORY(), &TOOLS_WITH_MEMORY(), &SCRAPE_TOOLS()}) {
    all.insert(all.end(), more->begin(), more->end());
  }
  all.push_back(DIALOG_TOOL());
  for (const JsonValue& d : all) {
    const std::string text = d["description"].get<std::string>();
    SCOPED_TRACE(d["name"].get<std::string>());
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(text.find(" \n"), std::string::npos);
    EXPECT_NE(text.back(), ' ');
    // A "[[" anywhere is taken as a placeholder left in the text.
    EXPECT_EQ(text.find("[["), std::string::npos);
  }
}

// The action cut the script runner applies is 30000 characters; the
// description must not promise a smaller one.
TEST(ToolCatalogue, RunScriptStatesTheRunnersResultCut) {
  const ToolList tools = tool_catalogue(nullptr);
  // Index 9 is run_script's place in the catalogue order checked above.
  const std::string text = tools[9]["description"].get<std::string>();
  ASSERT_EQ(tools[9]["name"], "run_script");
  EXPECT_EQ(text.find("1000 characters"), std::string::npos);
  EXPECT_NE(text.find("- and are cut at 30000 characters."), std::string::npos);
  EXPECT_NE(text.find("a structural note and is cut at 30000 characters;"), std::string::npos);
}

// The defaults table and this list of definitions must both hold 25 entries, so a tool added to
// one but not the other fails here.
TEST(ToolArgDefaults, AgreeWithEveryToolSchema) {
  const JsonValue& table = TOOL_ARG_DEFAULTS();
  ToolList all = TOOLS_WITH_REASONING();
  all.push_back(AGENT_MEMORY_TOOL());
  all.push_back(MEMORY_TOOL());
  all.push_back(DIALOG_TOOL());
  all.insert(all.end(), SCRAPE_TOOLS().begin(), SCRAPE_TOOLS().end());
  ASSERT_EQ(table.size(), 25u);
  ASSERT_EQ(all.size(), 25u);
  for (const JsonValue& d : all) {
    const std::string name = d["name"].get<std::string>();
    SCOPED_TRACE(name);
    const JsonValue* entry = tool_arg_fields(name);
    ASSERT_NE(entry, nullptr);
    const JsonValue& props = d["parameters"]["properties"];
    ASSERT_EQ(entry->size(), props.size());
    auto prop = props.begin();
    // Fields and properties are walked in step, so the default keys must match the schema's keys
    // in order, not just as a set.
    for (auto field = entry->begin(); field != entry->end(); ++field, ++prop) {
      EXPECT_EQ(field.key(), prop.key());
      const std::string kind = prop.value()["type"].get<std::string>();
      const JsonValue& dflt = field.value();
      if (kind == "string") {
        EXPECT_TRUE(dflt.is_string());
      } else if (kind == "boolean") {
        EXPECT_TRUE(dflt.is_boolean());
      } else {
        EXPECT_EQ(kind, "integer");
        // Any kind other than string or boolean must be integer, with a non-negative default.
        EXPECT_TRUE(dflt.is_number_integer() && dflt.get<int64_t>() >= 0);
      }
      if (prop.value().contains("enum")) {
        const JsonValue& allowed = prop.value()["enum"];
        // A default for an enum field must be one of the enum's values.
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), dflt), allowed.end());
      }
    }
  }
  // The defaults that are not the kind's zero.
  EXPECT_EQ(*tool_arg_fields("navigate_tab"), JsonValue({{"value", "reload"}}));
  EXPECT_EQ(tool_arg_fields("click")->dump(), R"({"id":0,"times":1})");
  EXPECT_EQ(tool_arg_fields("hold_click")->dump(), R"({"id":0,"time":1})");
  EXPECT_EQ(tool_arg_fields("input")->dump(), R"({"id":0,"value":"","enter":false})");
  EXPECT_EQ(tool_arg_fields("run_script")->dump(), R"({"id":0,"type":"action","value":""})");
  EXPECT_EQ(tool_arg_fields("scroll")->dump(), R"({"id":0,"direction":"down"})");
  EXPECT_EQ(tool_arg_fields("skills")->dump(), R"({"type":"load","id":0})");
  // Lookups are exact.
  EXPECT_EQ(tool_arg_fields("Click"), nullptr);
  EXPECT_EQ(tool_arg_fields("click "), nullptr);
}

}  // namespace
}  // namespace agent
