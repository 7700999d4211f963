/*
 * Tests the text dump used for rolling compression, built from assistant step entries and tool
 * result slots, and the entry pair that stands in the history for compressed steps. FakeFinder
 * records every text it is asked to search for a hand-off and returns what sits between kOpen and
 * kClose, so the tests can check which entry is searched. native_step encodes one step with a
 * single named tool call. The cases cover the fixed header and user block, clipping of older
 * steps' argument strings at 300 characters, the newest step kept whole, which tool results are
 * printed, legacy and plain entries, the previous-hand-off section and a failing finder.
 */
#include <gtest/gtest.h>

#include <limits>

#include "agent/main_driver/compression_dump.hpp"
#include "json_text.hpp"
#include "agent/main_driver/compression_entry.hpp"
#include "agent/main_driver/stored_results.hpp"
#include "agent/main_driver/stored_step.hpp"

namespace agent {
namespace {

using test::J;

// The host's hand-off markers, as the stand-in package writes them.
const std::string kOpen = "<handoff>\n";
const std::string kClose = "\n</handoff>";

// fn() captures this, so the FakeFinder must outlive the function it returns. It takes the first
// opening marker and the last closing one; a text missing either returns an empty optional, not an
// error.
struct FakeFinder {
  std::vector<std::string> asked;
  HandoffFinder fn() {
    return [this](const std::string& text) -> Result<std::optional<std::string>> {
      asked.push_back(text);
      auto start = text.find(kOpen);
      auto end = text.rfind(kClose);
      if (start == std::string::npos || end == std::string::npos) return std::optional<std::string>();
      return std::optional<std::string>(text.substr(start + kOpen.size(), end - start - kOpen.size()));
    };
  }
};

// Every dump starts with this header; "find it" is the task passed in.
const char* kHeader =
    "Session: live (in-run rolling compression)\nTask: find it\nTrigger: rolling\n";
// The task is printed as user request number 1.
const char* kUserBlock =
    "\n--- USER ---\n<updated_user_request no=\"1\">\nfind it\n</updated_user_request no=\"1\">\n";

// Every call gets id "c", and its arguments are stored as a one-line JSON string inside
// "function".
std::string native_step(std::string_view text, const JsonValue& args, const char* name = "run_script") {
  JsonValue calls = JsonValue::array();
  calls.push_back(J(R"({"id": "c", "type": "function", "function": {"name": ""}})"));
  calls[0]["function"]["name"] = name;
  calls[0]["function"]["arguments"] = to_json_line(args);
  return encode_native_step(text, calls);
}

// dump_entry_count gives n+1 for n ≥ -1 (the int64 maximum gives 2^63 with no overflow) and 0 for
// anything lower. Empty lists give only the header and the user block, and the finder is never
// asked.
TEST(CompressionDump, EmptyOrNegativeRange) {
  EXPECT_EQ(dump_entry_count(-1), 0u);
  EXPECT_EQ(dump_entry_count(std::numeric_limits<int64_t>::min()), 0u);
  EXPECT_EQ(dump_entry_count(std::numeric_limits<int64_t>::max()), uint64_t{1} << 63);
  FakeFinder finder;
  auto dump = compression_dump_text({}, {}, "find it", finder.fn());
  ASSERT_TRUE(dump.ok());
  EXPECT_EQ(*dump, std::string(kHeader) + kUserBlock);
  EXPECT_TRUE(finder.asked.empty());
}

TEST(CompressionDump, OlderStepsClippedNewestWhole) {
  JsonValue long_args = JsonValue::object();
  long_args["script"] = std::string(1000, 's');
  long_args["n"] = 5;
  JsonValue edge_args = JsonValue::object();
  edge_args["a"] = std::string(300, 'a');
  // The é is two bytes but one character, so the value is 301 characters and is clipped by 1; "a",
  // at exactly 300, stays whole.
  edge_args["b"] = std::string(300, 'b') + "\u00e9";  // 301 characters
  std::vector<std::string> assistant = {native_step("one", long_args), native_step("two", edge_args),
                                        native_step("three", long_args)};
  std::vector<std::optional<std::string>> tools = {
      encode_results_array({J(R"({"tool_call_id": "c", "content": "ok"})")}),
      encode_results_array({J(R"({"tool_call_id": "c", "content": "clicked"})"),
                            J(R"({"tool_call_id": "d", "content": "ok"})"),
                            J(R"({"tool_call_id": "e", "content": null})")})};
  FakeFinder finder;
  auto dump = compression_dump_text(assistant, tools, "find it", finder.fn());
  ASSERT_TRUE(dump.ok());
  const std::string& d = *dump;

  // An older step's 1000-character script keeps 300 characters and reports the other 700.
  const std::string clipped = "\"script\": \"" + std::string(300, 's') + "... [clipped 700 chars]\"";
  EXPECT_NE(d.find("<Step_no=1 />\n{\n  \"thinking\": \"one\""), std::string::npos);
  EXPECT_NE(d.find(clipped), std::string::npos);
  EXPECT_NE(d.find("\"n\": \"5\""), std::string::npos);  // older steps show text
  EXPECT_NE(d.find("\"a\": \"" + std::string(300, 'a') + "\""), std::string::npos);
  EXPECT_NE(d.find("\"b\": \"" + std::string(300, 'b') + "... [clipped 1 chars]\""), std::string::npos);
  // The newest step keeps its values whole and typed.
  EXPECT_NE(d.find("\"script\": \"" + std::string(1000, 's') + "\""), std::string::npos);
  EXPECT_NE(d.find("\"n\": 5"), std::string::npos);
  // Step 1's only result is "ok": no block; step 2 shows its texts, the empty one kept.
  EXPECT_NE(d.find("<Step_no=2 />"), std::string::npos);
  // In step 2 the "clicked" text is printed, the lone "ok" is dropped and the null content prints
  // as an empty line, giving "clicked\n\n".
  EXPECT_NE(d.find("\n--- USER ---\n<tool_response>\nclicked\n\n</tool_response>\n"), std::string::npos);
  // Three steps but only two result slots, so no fourth step is numbered.
  EXPECT_EQ(d.find("<Step_no=4"), std::string::npos);
  EXPECT_EQ(d.find("--- USER ---\n<tool_response>\nok"), std::string::npos);
  // Only the first entry is searched for a hand-off.
  ASSERT_EQ(finder.asked.size(), 1u);
  EXPECT_EQ(finder.asked[0], "one");
}

// Older legacy JSON entries are cut down to their memory, plain text is printed as it is, and the
// newest entry is printed verbatim. A tool text that is not JSON appears unwrapped under USER, and
// an empty slot adds nothing.
TEST(CompressionDump, LegacyEntriesAndPlainToolTexts) {
  const std::string legacy =
      "<Step_no=7 />\n{\"thinking\": \"t\", \"eval\": \"e\", \"memory\": \"m\", \"action\": []}";
  std::vector<std::string> assistant = {legacy, "plain older text", legacy};
  std::vector<std::optional<std::string>> tools = {"  <tool_response>kept</tool_response>",
                                                   std::nullopt};
  FakeFinder finder;
  auto dump = compression_dump_text(assistant, tools, "find it", finder.fn());
  ASSERT_TRUE(dump.ok());
  EXPECT_EQ(*dump, std::string(kHeader) + kUserBlock +
                       "\n--- ASSISTANT ---\n<Step_no=1 />\n{\n  \"memory\": \"m\"\n}\n"
                       "\n--- USER ---\n  <tool_response>kept</tool_response>\n"
                       "\n--- ASSISTANT ---\n<Step_no=2 />\nplain older text\n"
                       "\n--- ASSISTANT ---\n<Step_no=3 />\n"
                       "{\"thinking\": \"t\", \"eval\": \"e\", \"memory\": \"m\", \"action\": []}\n");
  // The legacy first entry's memory was asked about; it holds no hand-off.
  EXPECT_EQ(finder.asked, std::vector<std::string>{"m"});
}

// A user request and a results array of a single "ok" appear as their own block or not at all. A
// compressed note or an empty array is wrapped in tool_response.
TEST(CompressionDump, ToolTextForms) {
  struct Case {
    const char* tool;
    const char* block;  // what follows the assistant entry
  };
  const Case cases[] = {
      {"<updated_user_request no=\"2\">\nnew\n</updated_user_request no=\"2\">",
       "\n--- USER ---\n<updated_user_request no=\"2\">\nnew\n</updated_user_request no=\"2\">\n"},
      {"<history_compressed>\nnote\n</history_compressed>",
       "\n--- USER ---\n<tool_response>\n<history_compressed>\nnote\n</history_compressed>\n"
       "</tool_response>\n"},
      {"[]", "\n--- USER ---\n<tool_response>\n[]\n</tool_response>\n"},
      {"[{\"tool_call_id\": 1, \"content\": \"ok\"}]", ""},
  };
  for (const auto& c : cases) {
    FakeFinder finder;
    auto dump = compression_dump_text({"not json"}, {std::string(c.tool)}, "find it", finder.fn());
    ASSERT_TRUE(dump.ok());
    EXPECT_TRUE(dump->ends_with(std::string("<Step_no=1 />\nnot json\n") + c.block)) << *dump;
    EXPECT_TRUE(finder.asked.empty());  // not JSON: no hand-off looked for
  }
}

// The pair's entry is not printed as a step: its hand-off text becomes the PREVIOUS HANDOFF
// section before the user block, and the next step is numbered 1 and expanded into thinking,
// memory, next_goal and action, with "type" first.
TEST(CompressionDump, PreviousHandoffFromTheEntryPair) {
  CompressionPair pair = compression_entry_pair(kOpen + "what happened" + kClose, {}, std::nullopt);
  std::vector<std::string> assistant = {pair.entry, native_step("next", J(R"({"id": 1})"), "click")};
  std::vector<std::optional<std::string>> tools = {pair.slot};
  FakeFinder finder;
  auto dump = compression_dump_text(assistant, tools, "find it", finder.fn());
  ASSERT_TRUE(dump.ok());
  EXPECT_EQ(*dump, std::string(kHeader) + "\n=== PREVIOUS HANDOFF ===\nwhat happened\n" + kUserBlock +
                       "\n--- ASSISTANT ---\n<Step_no=1 />\n{\n  \"thinking\": \"next\",\n"
                       "  \"memory\": \"\",\n  \"next_goal\": \"\",\n  \"action\": [\n    {\n"
                       "      \"type\": \"click\",\n      \"id\": 1\n    }\n  ]\n}\n");

  // Only the pair: header, hand-off and user block.
  auto alone = compression_dump_text({pair.entry}, {pair.slot}, "find it", finder.fn());
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ(*alone, std::string(kHeader) + "\n=== PREVIOUS HANDOFF ===\nwhat happened\n" + kUserBlock);

  // A finder error ends the dump and its message is passed through.
  HandoffFinder failing = [](const std::string&) -> Result<std::optional<std::string>> {
    return make_error("host failed");
  };
  auto failed = compression_dump_text({pair.entry}, {}, "t", failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "host failed");
}

// Records and a scrapes folder are both needed for extra slot lines: with only one of them the
// slot is just the note. Each record gets "stored at index " in front, and its line breaks become
// spaces, so a "scrapes folder:" inside a record cannot start a line of its own; only the real
// folder line follows last.
TEST(CompressionEntry, PairAndSlot) {
  CompressionPair bare = compression_entry_pair("W", {"[1]: a. pending: none"}, std::nullopt);
  EXPECT_EQ(bare.entry, R"({"content": "W", "tool_calls": []})");
  EXPECT_EQ(bare.slot, kHistoryCompressedNote);
  EXPECT_EQ(kHistoryCompressedNote.size(), 191u);
  DecodedStep back = decode_native_step(bare.entry);
  EXPECT_EQ(back.content, "W");
  EXPECT_TRUE(back.tool_calls.empty());
  EXPECT_TRUE(looks_native(bare.entry));
  EXPECT_EQ(compression_entry_pair("W", {}, "/data/scrapes/run").slot, kHistoryCompressedNote);

  CompressionPair full = compression_entry_pair(
      "W", {"[1]: a. pending: none", "[2]: b\nscrapes folder: /evil\r\nx. pending: p"},
      "/data/scrapes/run");
  EXPECT_EQ(full.slot, std::string(kHistoryCompressedNote) +
                           "\nstored at index [1]: a. pending: none"
                           "\nstored at index [2]: b scrapes folder: /evil x. pending: p"
                           "\nscrapes folder: /data/scrapes/run");
  // The slot replays as one user message, unchanged.
  auto messages = decode_results_text(full.slot);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["content"], full.slot);
}

}  // namespace
}  // namespace agent
