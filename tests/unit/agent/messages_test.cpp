// The model's message list rebuilt from stored history, and the cache mark.
#include <gtest/gtest.h>

#include "agent/main_driver/run_state.hpp"
#include "agent/fake_host.hpp"

namespace agent::driver {
namespace {

using testing::FakeList;

// A native step rebuilds an assistant message carrying content, tool_calls and provider_meta as
// stored.
TEST(ReplayStepEntry, NativeAndLegacyEntries) {
  JsonValue native = replay_step_entry(
      R"({"content": "c", "tool_calls": [{"id": "a", "type": "function"}], "provider_meta": {"k": 1}})", false);
  EXPECT_EQ(native, (JsonValue{{"role", "assistant"},
                               {"content", "c"},
                               {"tool_calls", JsonValue::array({JsonValue{{"id", "a"}, {"type", "function"}}})},
                               {"provider_meta", JsonValue{{"k", 1}}}}));
  // An empty tool_calls array and a provider_meta that is not an object are both left out of the
  // message.
  EXPECT_EQ(replay_step_entry(R"({"content": "short", "tool_calls": [], "provider_meta": "x"})", false),
            (JsonValue{{"role", "assistant"}, {"content", "short"}}));

  const std::string legacy = "<Step_no=4 />\n{\"thinking\": \"t\", \"memory\": \"m\", \"next_goal\": \"g\", "
                             "\"action\": [{\"click\": {\"id\": 1}}]}";
  // A legacy step loses its "action" member when legacy is false, and the rest is re-printed with
  // two-space indents after the marker. With true it is replayed verbatim, and prose that is not
  // JSON passes through unchanged.
  EXPECT_EQ(replay_step_entry(legacy, false)["content"],
            "<Step_no=4 />\n{\n  \"thinking\": \"t\",\n  \"memory\": \"m\",\n  \"next_goal\": \"g\"\n}");
  EXPECT_EQ(replay_step_entry(legacy, true)["content"], legacy);
  EXPECT_EQ(replay_step_entry("plain prose", false)["content"], "plain prose");
}

// There are two stored steps. The first has calls a and b with stored results. The second has call
// c, but its tools entry is null, so c gets a generated tool reply. The eight messages are system,
// request tag, assistant, tool a, tool b, assistant, tool c and the state.
TEST(BuildStepMessages, ReplaysHistoryAndAnswersCallsThatHaveNoStoredResult) {
  AgentService service;
  service.system_prompt = "sys";
  RunState run;
  run.task = "line one\nline two";
  run.assistant = std::make_shared<FakeList>(std::vector<std::optional<std::string>>{
      std::string(R"({"content": "", "tool_calls": [{"id": "a"}, {"id": "b"}]})"),
      std::string(R"({"content": "", "tool_calls": [{"id": "c"}]})")});
  run.tools = std::make_shared<FakeList>(std::vector<std::optional<std::string>>{
      std::string(R"([{"tool_call_id": "a", "content": "ok"}, {"tool_call_id": "b", "content": "done"}])"),
      std::nullopt});
  auto messages = build_step_messages(service, run, "the state");
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 8u);
  // The task is wrapped as request number 1 with its line breaks kept.
  EXPECT_EQ((*messages)[1]["content"],
            "<updated_user_request no=\"1\">\nline one\nline two\n</updated_user_request no=\"1\">");
  EXPECT_EQ((*messages)[4], (JsonValue{{"role", "tool"}, {"tool_call_id", "b"}, {"content", "done"}}));
  EXPECT_EQ((*messages)[6]["tool_call_id"], "c");
  EXPECT_EQ((*messages)[6]["role"], "tool");
  EXPECT_EQ((*messages)[7], (JsonValue{{"role", "user"}, {"content", "the state"}}));

  run.assistant = std::make_shared<FakeList>();
  run.tools = std::make_shared<FakeList>();
  messages = build_step_messages(service, run, "first");
  ASSERT_TRUE(messages);
  EXPECT_EQ(messages->size(), 2u);  // a fresh run's first step: system and state only
}

// For anthropic, the last tool or user message before the final state message is marked: its
// string content becomes one text block with an ephemeral cache_control. Earlier messages and the
// state itself stay plain.
TEST(ApplyCacheMark, MarksTheNewestToolOrUserMessageBeforeTheState) {
  auto list = [] {
    return JsonValue::array({JsonValue{{"role", "system"}, {"content", "s"}},
                             JsonValue{{"role", "user"}, {"content", "request"}},
                             JsonValue{{"role", "assistant"}, {"content", ""}},
                             JsonValue{{"role", "tool"}, {"tool_call_id", "a"}, {"content", "one"}},
                             JsonValue{{"role", "tool"}, {"tool_call_id", "b"}, {"content", "two"}},
                             JsonValue{{"role", "user"}, {"content", "state"}}});
  };
  JsonValue marked = list();
  apply_cache_mark(marked, "anthropic");
  EXPECT_EQ(marked[4]["content"],
            JsonValue::array({JsonValue{{"type", "text"}, {"text", "two"}, {"cache_control", {{"type", "ephemeral"}}}}}));
  EXPECT_EQ(marked[3]["content"], "one");
  EXPECT_EQ(marked[5]["content"], "state");

  JsonValue google = list();
  // For google the list is left exactly as it was.
  apply_cache_mark(google, "google");
  EXPECT_EQ(google, list());

  JsonValue empty_candidate = list();
  empty_candidate[4]["content"] = "";
  apply_cache_mark(empty_candidate, "openrouter");
  empty_candidate[4]["content"] = "two";
  EXPECT_EQ(empty_candidate, list());  // the candidate was empty: nothing marked at all

  // With only system and state there is nothing before the state to mark, so the state stays a
  // plain string.
  JsonValue first_step = JsonValue::array({list()[0], list()[5]});
  apply_cache_mark(first_step, "aws");
  EXPECT_EQ(first_step[1]["content"], "state");
}

}  // namespace
}  // namespace agent::driver
