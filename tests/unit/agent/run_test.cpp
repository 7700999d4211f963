// Run start and run end of AgentService, with fake host seams and a scanner
// that never reaches a browser (the runs here end before a page is read).
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/main_driver/run_state.hpp"
#include "agent/fake_host.hpp"

namespace agent::driver {
namespace {

using testing::FakeCompression;
using testing::FakeList;
using testing::FakeRunHost;
using testing::NoModel;

// Reports a fixed stop flag. With true, the run sees a stop already requested.
class FixedStop : public StopSignal {
 public:
  explicit FixedStop(bool set) : set_(set) {}
  Result<bool> is_set() override { return set_; }

 private:
  bool set_;
};

// Each test gets a real LLMManager over NoModel and a scanner and controller on a per-test temp
// folder. The fakes are plugged into the service seams and the stop flag is set, so every run here
// ends before a model or page is touched.
struct Fixture : ::testing::Test {
  void SetUp() override {
    // The pid and test name in the path keep parallel or successive tests from sharing a folder.
    root = std::filesystem::temp_directory_path() /
           ("agent-run-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root / "web" / "browser");
    LlmManagerOptions options;
    options.provider = "scripted";
    options.model = "model-x";
    auto llm = LLMManager::create(std::make_unique<NoModel>(), options);
    ASSERT_TRUE(llm);
    service.llm = *llm;
    service.scanner = ScannerInner::create(root / "web" / "browser", 1, std::nullopt, false);
    auto controller = Controller::create(root / "web", std::nullopt, false, service.scanner, nullptr);
    ASSERT_TRUE(controller);
    service.controller = *controller;
    service.compression = compression;
    service.host = host;
    service.stop_event = std::make_shared<FixedStop>(true);
    // Output is collected whole, so the exact printed text can be compared.
    service.out = [this](std::string_view line) { printed += line; };
    // The state sits behind a lock. It is seeded with known lists so a test can tell whether the
    // run replaced them.
    auto st = service.state.lock();
    (**st).assistant_messages = before_a;
    (**st).tool_responses = before_t;
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  // Reads one list member of the state under the lock through a pointer to member.
  HistoryListPtr current(HistoryListPtr AgentState::*member) {
    auto st = service.state.lock();
    return (**st).*member;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : host->events) names.push_back(e.first);
    return names;
  }

  std::filesystem::path root;
  AgentService service;
  std::shared_ptr<FakeCompression> compression = std::make_shared<FakeCompression>();
  std::shared_ptr<FakeRunHost> host = std::make_shared<FakeRunHost>();
  HistoryListPtr before_a = std::make_shared<FakeList>();
  HistoryListPtr before_t = std::make_shared<FakeList>();
  std::string printed;
};

// With the stop already set, the order is reset, run_start, an error event, run_end and
// finish_run, and the result is "incomplete".
TEST_F(Fixture, AStopAlreadySetEndsTheRunBeforeItsFirstStep) {
  auto result = process_request(service, "find the form");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, "incomplete");
  EXPECT_EQ(result->message, "Stopped by user");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"run_start", "error", "run_end"}));
  EXPECT_EQ(host->events[1].second, (JsonValue{{"text", "agent interrupted"}}));
  EXPECT_EQ(compression->calls, (std::vector<std::string>{"reset", "finish_run"}));
  EXPECT_EQ(printed, "\nProcessing with model-x\n\nAgent stopped by user.\n");
  // The run's own (empty) lists are now the service's.
  EXPECT_NE(current(&AgentState::assistant_messages), before_a);
  EXPECT_NE(current(&AgentState::tool_responses), before_t);
}

// A reset failure returns before run_start is emitted and leaves the service's lists as they were.
TEST_F(Fixture, AFailingResetRaisesBeforeAnyEvent) {
  compression->fail_reset = true;
  auto result = process_request(service, "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "reset failed");
  EXPECT_TRUE(host->events.empty());
  EXPECT_EQ(current(&AgentState::assistant_messages), before_a);
}

// A finish_run failure comes after run_end, and the run's lists have already replaced the
// service's.
TEST_F(Fixture, AFailingFinishRunRaisesAfterRunEndAndStillHandsTheHistoryOver) {
  compression->fail_finish = true;
  auto result = process_request(service, "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "finish_run failed");
  EXPECT_EQ(event_names().back(), "run_end");
  EXPECT_NE(current(&AgentState::assistant_messages), before_a);
}

// Both prior steps end with a "Previous run concluded." goal. The tools list holds tag 3 and a
// null slot. The new request fills that null slot as tag 4, one past the highest tag found, and
// the prior list object itself becomes the service's list.
TEST_F(Fixture, AConcludedPriorRunGetsTheNewRequestAsTheNextNumberedTag) {
  const std::string concluded = "{\"thinking\": \"t\", \"next_goal\": \"Previous run concluded. ok\"}";
  auto prior_a = std::make_shared<FakeList>(std::vector<std::optional<std::string>>{concluded, concluded});
  auto prior_t = std::make_shared<FakeList>(std::vector<std::optional<std::string>>{
      std::string("<updated_user_request no=\"3\">\nold\n</updated_user_request no=\"3\">"), std::nullopt});
  host->prior = PriorHistory{prior_a, prior_t, std::string("the first task")};
  auto result = process_request(service, "the new request");
  ASSERT_TRUE(result);
  EXPECT_NE(printed.find("Resumed memory: 2 prior step(s) loaded\n"), std::string::npos);
  auto tools = std::dynamic_pointer_cast<FakeList>(current(&AgentState::tool_responses));
  ASSERT_EQ(tools, prior_t);
  EXPECT_EQ(tools->items[1], "<updated_user_request no=\"4\">\nthe new request\n</updated_user_request no=\"4\">");
}

TEST(TerminalLines, ControlCharactersGoLineFeedsStay) {
  // ESC and CR each become a space while line feeds stay, so "\rd" prints as " d".
  EXPECT_EQ(terminal_lines("a\x1b[31mb\nc\rd\n"), "a [31mb\nc d\n");
}

}  // namespace
}  // namespace agent::driver
