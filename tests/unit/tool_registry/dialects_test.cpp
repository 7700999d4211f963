// The provider wrappers and the strict rewrite on small definitions whose
// faults would otherwise hide inside the large catalogue.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_registry/dialects.hpp"
#include "json_text.hpp"
#include "tool_registry/note_tools.hpp"
#include "tool_registry/tool_lists.hpp"

namespace agent {
namespace {

using test::J;

// strict_schema wraps each definition as a "function" and appends "strict":true. It sets
// additionalProperties to false, replacing it in place when present. Required keeps its string
// entries and then gains every other property name. An optional property's type becomes [type,
// "null"] unless that is already its form, and a non-object definition shrinks to {"strict":true}.
TEST(StrictSchema, Cases) {
  const struct {
    const char* label;
    const char* definition;
    const char* expected_function;
  } cases[] = {
      {"optional enum becomes nullable, enum untouched, required gains it",
       R"({"name":"n","parameters":{"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string","enum":["x","y"]}},"required":["a"]},"description":"d"})",
       R"({"name":"n","parameters":{"type":"object","properties":{"a":{"type":"string"},"b":{"type":["string","null"],"enum":["x","y"]}},"required":["a","b"],"additionalProperties":false},"description":"d","strict":true})"},
      {"non-string required entries dropped, strings first in order",
       R"({"name":"n","parameters":{"properties":{"a":{"type":"integer"},"b":{"type":["integer","null"]},"c":7},"required":["c",5,"a"]}})",
       R"({"name":"n","parameters":{"properties":{"a":{"type":"integer"},"b":{"type":["integer","null"]},"c":7},"required":["c","a","b"],"additionalProperties":false},"strict":true})"},
      {"existing additionalProperties replaced in place",
       R"({"parameters":{"additionalProperties":true,"properties":{"a":{}},"required":[]}})",
       R"({"parameters":{"additionalProperties":false,"properties":{"a":{}},"required":["a"]},"strict":true})"},
      {"no properties, no required",
       R"({"name":"n","parameters":{"type":"object"}})",
       R"({"name":"n","parameters":{"type":"object","additionalProperties":false,"required":[]},"strict":true})"},
      {"parameters not an object", R"({"name":"n","parameters":[1]})", R"({"name":"n","parameters":[1],"strict":true})"},
      {"no parameters", R"({"name":"n"})", R"({"name":"n","strict":true})"},
      {"not an object", R"("tool")", R"({"strict":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<JsonValue> out = strict_schema({J(c.definition)});
    // One definition in gives exactly one wrapped definition out.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dump(), JsonValue({{"type", "function"}, {"function", J(c.expected_function)}}).dump());
  }
}

// The only optional field, "thinking", becomes nullable and is appended last to required.
// additionalProperties ends the parameters, "strict" ends the function, and "description" keeps
// its third place.
TEST(StrictSchema, ReasoningToolMakesThinkingNullableAndRequired) {
  const JsonValue fn = strict_schema({REASONING_TOOL()})[0]["function"];
  EXPECT_EQ(fn.dump().substr(0, 20), R"({"name":"reasoning",)");
  const JsonValue& p = fn["parameters"];
  EXPECT_EQ(p["properties"]["thinking"]["type"], JsonValue({"string", "null"}));
  EXPECT_TRUE(p["properties"]["thinking"].contains("description"));
  EXPECT_EQ(p["properties"]["memory"]["type"], "string");
  EXPECT_EQ(p["required"], JsonValue({"memory", "next_goal", "thinking"}));
  EXPECT_EQ((--p.end()).key(), "additionalProperties");
  EXPECT_EQ((--fn.end()).key(), "strict");
  EXPECT_EQ(std::next(fn.begin(), 2).key(), "description");
}

// anthropic renames parameters to input_schema, perplexity adds a flat "type":"function", google
// passes name and parameters through, and openai nests the strict rewrite. Each one except openai
// drops an empty description, and a non-object definition gives null name and parameters.
TEST(ProviderDialects, EveryRow) {
  // One ordinary definition, one with an empty description, one not an object.
  const ToolList tools = {
      J(R"({"name":"t","parameters":{"type":"object","properties":{"v":{"type":"string"}},"required":["v"]},"description":"D"})"),
      J(R"({"name":"e","parameters":{},"description":""})"),
      J("3"),
  };
  const struct {
    const char* provider;
    const char* expected;
  } rows[] = {
      {"anthropic",
       R"([{"name":"t","input_schema":{"type":"object","properties":{"v":{"type":"string"}},"required":["v"]},"description":"D"},{"name":"e","input_schema":{}},{"name":null,"input_schema":null}])"},
      {"perplexity",
       R"([{"type":"function","name":"t","parameters":{"type":"object","properties":{"v":{"type":"string"}},"required":["v"]},"description":"D"},{"type":"function","name":"e","parameters":{}},{"type":"function","name":null,"parameters":null}])"},
      {"google",
       R"([{"name":"t","parameters":{"type":"object","properties":{"v":{"type":"string"}},"required":["v"]},"description":"D"},{"name":"e","parameters":{}},{"name":null,"parameters":null}])"},
      {"openai",
       R"([{"type":"function","function":{"name":"t","parameters":{"type":"object","properties":{"v":{"type":"string"}},"required":["v"],"additionalProperties":false},"description":"D","strict":true}},{"type":"function","function":{"name":"e","parameters":{"additionalProperties":false,"required":[]},"description":"","strict":true}},{"type":"function","function":{"strict":true}}])"},
  };
  for (const auto& row : rows) EXPECT_EQ(dialect_tools(row.provider, tools).dump(), row.expected) << row.provider;

  // Every other name, lowercased or not, gets the generic wrapper without "strict".
  for (const char* other : {"openrouter", "azure", "", "OpenAI", "anthropic2", "goog"}) {
    const JsonValue out = dialect_tools(other, tools);
    ASSERT_EQ(out.size(), 3u) << other;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(out[i].dump(), JsonValue({{"type", "function"}, {"function", tools[i]}}).dump()) << other;
    }
  }
  // When tools are turned off the result is null; otherwise the result is the dialect's list.
  EXPECT_TRUE(provider_tools(false, "openai", tools).is_null());
  EXPECT_EQ(provider_tools(true, "google", tools), dialect_tools("google", tools));
}

// A top-level "name" decides whenever the key is present: 5 yields nothing, even though "function"
// holds a string name. Otherwise function.name is used if it is a string, and any other entry is
// skipped. A value that is not a list gives no names.
TEST(ProviderDialects, ToolNamesOfAnyDialect) {
  const JsonValue list = J(R"([
    {"name": "click", "parameters": {}},
    {"type": "function", "function": {"name": "scroll"}},
    {"name": 5, "function": {"name": "ignored"}},
    {"function": {"name": 6}},
    {"function": "x"},
    "wait",
    {"name": "done"}
  ])");
  EXPECT_EQ(tool_names_of(list), (std::vector<std::string>{"click", "scroll", "done"}));
  EXPECT_TRUE(tool_names_of(JsonValue("click")).empty());
  // Each dialect of a real list reads back to the same names.
  const std::vector<std::string> expected = tool_names_of(SCRAPE_MODE_TOOLS());
  // The names read back from each provider's wrapped list are the same as those of the unwrapped
  // list, in the same order.
  for (const char* provider : {"anthropic", "openai", "perplexity", "google", "openrouter"}) {
    EXPECT_EQ(tool_names_of(dialect_tools(provider, SCRAPE_MODE_TOOLS())), expected) << provider;
  }
}

}  // namespace
}  // namespace agent
