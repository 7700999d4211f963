// Which tools each kind of request offers, which names each kind of step
// accepts, how a manager's list is chosen, and that every value is built once.
#include <barrier>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tool_registry/dialects.hpp"
#include "tool_registry/note_tools.hpp"
#include "tool_registry/tool_lists.hpp"

namespace agent {
namespace {

// Joins the names from tool_names_of in list order with single spaces, so a whole list compares as
// one string and an empty list gives an empty string.
std::string names(const ToolList& tools) {
  std::string out;
  for (const std::string& n : tool_names_of(tools)) out += (out.empty() ? "" : " ") + n;
  return out;
}

// Same join over a name set; the NameSets strings are alphabetical, so they rely on the set
// iterating in sorted order rather than in list order.
std::string names(const ToolNameSet& set) {
  std::string out;
  for (const std::string& n : set) out += (out.empty() ? "" : " ") + n;
  return out;
}

// Shared tail after each full list's single note tool: 18 names, so every full list holds 19
// tools.
const std::string kCatalogue =
    "new_tab switch_tab close_tab update_tab navigate_tab click hold_click input keyboard run_script scroll wait "
    "scratchpad todo_list update_todo skills index_read done";
// Drops new_tab, switch_tab and close_tab but keeps update_tab and navigate_tab: 15 names, 16 with
// the note tool.
const std::string kSingleTab =
    "update_tab navigate_tab click hold_click input keyboard run_script scroll wait "
    "scratchpad todo_list update_todo skills index_read done";

TEST(ToolLists, Contents) {
  const std::pair<const ToolList& (*)(), std::string> cases[] = {
      {&TOOLS_WITH_REASONING, "reasoning " + kCatalogue},
      {&TOOLS_WITH_AGENT_MEMORY, "agent_memory " + kCatalogue},
      {&TOOLS_WITH_MEMORY, "memory " + kCatalogue},
      {&SINGLE_TAB_TOOLS_WITH_REASONING, "reasoning " + kSingleTab},
      {&SINGLE_TAB_TOOLS_WITH_AGENT_MEMORY, "agent_memory " + kSingleTab},
      {&SINGLE_TAB_TOOLS_WITH_MEMORY, "memory " + kSingleTab},
      {&SCRAPE_MODE_TOOLS, "index more exit_scrape_mode scratchpad update_todo skills"},
  };
  for (const auto& [list, expected] : cases) EXPECT_EQ(names(list()), expected);
  EXPECT_EQ(TOOLS_WITH_REASONING()[0], REASONING_TOOL());
  // Index 3 in the scrape list (after index, more, exit_scrape_mode) and index 13 in the full list
  // (note tool plus 12 names before scratchpad) must hold equal records.
  EXPECT_EQ(SCRAPE_MODE_TOOLS()[3], TOOLS_WITH_REASONING()[13]);  // scratchpad, copied whole
}

// Each set is the full list's names plus dialog, which the dialog line appends: 20 names, the
// count the concurrency test checks for the memory set.
TEST(ToolLists, NameSets) {
  EXPECT_EQ(names(TOOL_NAMES_WITH_REASONING()),
            "click close_tab dialog done hold_click index_read input keyboard navigate_tab new_tab reasoning "
            "run_script scratchpad scroll skills switch_tab todo_list update_tab update_todo wait");
  EXPECT_EQ(names(TOOL_NAMES_WITH_MEMORY()),
            "click close_tab dialog done hold_click index_read input keyboard memory navigate_tab new_tab "
            "run_script scratchpad scroll skills switch_tab todo_list update_tab update_todo wait");
  EXPECT_EQ(names(TOOL_NAMES_WITH_AGENT_MEMORY()),
            "agent_memory click close_tab dialog done hold_click index_read input keyboard navigate_tab new_tab "
            "run_script scratchpad scroll skills switch_tab todo_list update_tab update_todo wait");
  EXPECT_EQ(names(SCRAPE_MODE_TOOL_NAMES()), "exit_scrape_mode index more scratchpad skills update_todo");
}

// Only a top-level "name" equal byte for byte to a tab tool is dropped; the capitalised
// Switch_tab, the bare string and the nested function name stay, so only tools[0] and tools[3] go.
TEST(ToolLists, WithoutTabToolsComparesNamesExactly) {
  ToolList tools = {JsonValue{{"name", "new_tab"}}, JsonValue{{"name", "Switch_tab"}}, JsonValue("close_tab"),
                    JsonValue{{"name", "close_tab"}}, JsonValue{{"function", {{"name", "switch_tab"}}}}};
  ToolList kept = without_tab_tools(tools);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], tools[1]);
  EXPECT_EQ(kept[1], tools[2]);
  EXPECT_EQ(kept[2], tools[4]);
}

// Provider equal to anthropic in any case gives true, as does a model containing claude in any
// case; "anthropic " with its trailing space and the split "clau de" both fail.
TEST(ToolLists, ClaudeFlag) {
  const struct {
    const char* provider;
    const char* model;
    bool claude;
  } cases[] = {
      {"anthropic", "x", true},          {"AnThRoPiC", "x", true},        {"openrouter", "anthropic/Claude-3", true},
      {"aws", "us.CLAUDE-sonnet", true}, {"openai", "gpt-5", false},      {"anthropic ", "gpt", false},
      {"openai", "clau de", false},
  };
  for (const auto& c : cases) EXPECT_EQ(claude_flag(c.provider, c.model), c.claude) << c.provider << " " << c.model;
}

TEST(ToolLists, MainListAndStepRowSelection) {
  using Speed = std::optional<std::string_view>;
  // Address comparison proves the stored list itself comes back, not a copy. Exact lower-case fast
  // picks memory even for Claude; any other speed gives agent_memory for Claude and reasoning
  // otherwise, and the third argument picks the single-tab form.
  EXPECT_EQ(&select_main_tools(Speed("fast"), true, false), &TOOLS_WITH_MEMORY());
  EXPECT_EQ(&select_main_tools(Speed("fast"), false, true), &SINGLE_TAB_TOOLS_WITH_MEMORY());
  EXPECT_EQ(&select_main_tools(Speed("Fast"), true, false), &TOOLS_WITH_AGENT_MEMORY());
  EXPECT_EQ(&select_main_tools(std::nullopt, true, true), &SINGLE_TAB_TOOLS_WITH_AGENT_MEMORY());
  EXPECT_EQ(&select_main_tools(Speed("quality"), false, false), &TOOLS_WITH_REASONING());
  EXPECT_EQ(&select_main_tools(std::nullopt, false, true), &SINGLE_TAB_TOOLS_WITH_REASONING());

  // A scrape step wins over speed and Claude; "fast " with a trailing space is not fast, so that
  // Claude row falls to agent_memory.
  const struct {
    bool scrape;
    Speed speed;
    bool claude;
    const ToolNameSet* names;
    const NoteFields* fields;
  } rows[] = {
      {true, Speed("fast"), true, &SCRAPE_MODE_TOOL_NAMES(), nullptr},
      {false, Speed("fast"), true, &TOOL_NAMES_WITH_MEMORY(), &MEMORY_FIELDS()},
      {false, Speed("fast "), true, &TOOL_NAMES_WITH_AGENT_MEMORY(), &AGENT_MEMORY_FIELDS()},
      {false, std::nullopt, false, &TOOL_NAMES_WITH_REASONING(), &REASONING_FIELDS()},
  };
  for (const auto& r : rows) {
    StepValidationRow row = step_validation_row(r.scrape, r.speed, r.claude);
    EXPECT_EQ(&row.names, r.names);
    if (r.fields == nullptr) {
      // A scrape row has no note fields, so only emptiness is checked, not which stored object it
      // is.
      EXPECT_TRUE(row.note_fields.empty());
    } else {
      EXPECT_EQ(&row.note_fields, r.fields);
    }
  }
}

TEST(ToolLists, MainToolsDebug) {
  using Speed = std::optional<std::string_view>;
  const JsonValue quality = main_tools_debug(std::nullopt, false);
  EXPECT_EQ(quality, JsonValue(TOOLS_WITH_REASONING()));
  EXPECT_EQ(main_tools_debug(Speed("quality"), false), quality);
  // Only exact fast changes the list: FAST and an absent speed both give the reasoning list; the
  // second argument asks for the scrape list.
  EXPECT_EQ(main_tools_debug(Speed("FAST"), false), quality);
  EXPECT_EQ(main_tools_debug(Speed("fast"), false), JsonValue(TOOLS_WITH_MEMORY()));
  const JsonValue scrape = main_tools_debug(Speed("scrape"), true);
  ASSERT_EQ(scrape.size(), 6u);
  for (const JsonValue& record : scrape) {
    // Each scrape record is wrapped as a function whose last key is strict, set to true; the key
    // check relies on the JSON keeping insertion order.
    EXPECT_EQ(record["type"], "function");
    EXPECT_EQ(record["function"].back(), true);
    EXPECT_EQ((--record["function"].end()).key(), "strict");
  }
}

// Concurrent first readers in a fresh process all get the one stored value.
// The child is a re-run of this binary that runs only this test, so nothing
// is built before the threads start.
TEST(ToolListsDeathTest, ConcurrentFirstReadersShareOneBuild) {
  // The fast style forks a process whose statics earlier tests may already have built; threadsafe
  // re-executes the binary instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr int kThreads = 8;
        std::barrier start(kThreads);
        std::vector<const void*> seen(kThreads * 3);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([&, t] {
            // All eight threads are released together so their first calls race on the lazy build.
            start.arrive_and_wait();
            seen[t * 3] = &TOOL_NAMES_WITH_MEMORY();
            seen[t * 3 + 1] = &SCRAPE_MODE_TOOLS();
            // Taking element 0's address checks that the list's storage is shared, not just an
            // equal value.
            seen[t * 3 + 2] = &TOOLS_WITH_MEMORY()[0];
          });
        }
        for (std::thread& th : threads) th.join();
        bool same = true;
        for (int t = 1; t < kThreads; ++t) {
          // Every thread's three addresses must equal thread 0's; any mismatch becomes exit code
          // 1, which EXPECT_EXIT reports.
          for (int k = 0; k < 3; ++k) same = same && seen[t * 3 + k] == seen[k];
        }
        same = same && TOOL_NAMES_WITH_MEMORY().size() == 20 && TOOLS_WITH_MEMORY()[0] == MEMORY_TOOL();
        std::exit(same ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace agent
