// The validation rows that only native callers reach: a scrape step (no note
// fields, the scrape-mode names) and a Claude step (agent_memory notes). The
// shared cases run from the host surface in tests/host.
#include <string>

#include <gtest/gtest.h>

#include "small_stack.hpp"
#include "json_text.hpp"

#include "tool_registry/note_tools.hpp"
#include "tool_registry/tool_lists.hpp"
#include "tool_registry/validation.hpp"

namespace agent {
namespace {

using test::J;

std::string dump(const std::vector<JsonValue>& items) { return JsonValue(items).dump(); }

TEST(ValidateToolCalls, ScrapeStep) {
  const StepValidationRow row = step_validation_row(true, std::nullopt, false);
  const ValidatedCalls v = validate_tool_calls(J(R"([
      {"id": "a", "name": "index", "arguments": {"title": "t", "pending": "p", "value": "[1]", "memory": "m"}},
      {"id": "b", "name": "click", "arguments": {"id": 3, "times": 1}},
      {"id": "c", "name": "index", "arguments": {}},
      {"id": "d", "name": "more", "arguments": {"value": 5}}
    ])"),
                                               row.note_fields, row.names);
  EXPECT_TRUE(v.notes.empty());
  EXPECT_EQ(dump(v.actions),
            R"([{"type":"index","title":"t","pending":"p","value":"[1]"},{"type":"more","value":"5"}])");
  // No note fields on a scrape step: "memory" is not echoed.
  EXPECT_EQ(dump(v.calls),
            R"([{"id":"a","name":"index","arguments":{"title":"t","pending":"p","value":"[1]"}},{"id":"d","name":"more","arguments":{"value":5}}])");
  ASSERT_EQ(v.rejected.size(), 2u);
  EXPECT_EQ(v.rejected[0]["error"],
            "No tool named 'click' exists. Available tools: exit_scrape_mode, index, more, scratchpad, skills, "
            "update_todo. Call one of those instead.");
  EXPECT_EQ(v.rejected[1]["error"],
            "'index' was called without its required field(s): title, pending, value. Every field must be present: "
            "pending, title, value. Re-issue the call with ALL of them filled in \u2014 never leave one out.");
}

TEST(ValidateToolCalls, ClaudeStep) {
  const StepValidationRow row = step_validation_row(false, std::nullopt, true);
  const ValidatedCalls v = validate_tool_calls(J(R"([
      {"name": "agent_memory", "arguments": {"memory": " seen ", "next_goal": "go", "thinking": "t"}},
      {"name": "reasoning", "arguments": {"memory": "x", "next_goal": "y"}}
    ])"),
                                               row.note_fields, row.names);
  EXPECT_EQ(dump(v.actions), R"([{"type":"agent_memory","memory":" seen ","next_goal":"go"}])");
  EXPECT_EQ(dump(v.calls), R"([{"id":"call_0","name":"agent_memory","arguments":{"memory":" seen ","next_goal":"go"}}])");
  ASSERT_EQ(v.rejected.size(), 1u);
  EXPECT_EQ(v.rejected[0]["id"], "call_1");
  EXPECT_EQ(v.notes, (StepNotes{{"memory", "seen"}, {"next_goal", "go"}}));
}

// Arguments as deep as the reader allows are copied, written as text for a
// text field, echoed and rejected on a thread with a small stack.
TEST(ValidateToolCalls, ArgumentsAtTheDepthLimitFitASmallStack) {
  // The reply's array, the call and its arguments take three levels.
  const size_t inner = kMaxJsonDepth - 3;
  const std::string deep = std::string(inner - 1, '[') + "[\"x\"]" + std::string(inner - 1, ']');
  const std::string calls = R"([{"id": "a", "name": "index", "arguments": {"title": )" + deep +
                            R"(, "pending": "p", "value": )" + deep + R"(}},
      {"id": "b", "name": "click", "arguments": {"id": )" + deep + "}}]";
  test::run_on_small_stack([&] {
    std::optional<JsonValue> parsed = parse_json(calls);
    ASSERT_TRUE(parsed.has_value());
    const StepValidationRow row = step_validation_row(true, std::nullopt, false);
    const ValidatedCalls v = validate_tool_calls(*parsed, row.note_fields, row.names);
    ASSERT_EQ(v.actions.size(), 1u);
    const JsonValue deep_value = *parse_json(deep);
    EXPECT_EQ(v.actions[0]["title"], to_json_line(deep_value));
    EXPECT_EQ(v.calls[0]["arguments"]["value"], deep_value);
    ASSERT_EQ(v.rejected.size(), 1u);
    EXPECT_EQ(v.rejected[0]["arguments"]["id"], deep_value);
    EXPECT_EQ(tool_calls_to_steps_debug(*parsed, std::nullopt).size(), 4u);
  });
}

}  // namespace
}  // namespace agent
