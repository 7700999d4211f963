// The second half of a turn with a scripted batch: what the agent loop does
// with the batch's typed outcome (a stop, a `done`, scrape mode entered and
// left, the wait it ends on) and with a stop before anything ran.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "agent/main_driver/run_state.hpp"
#include "agent/fake_host.hpp"

namespace agent::driver {
namespace {

using namespace std::chrono_literals;
using testing::FakeCompression;
using testing::FakeList;
using testing::FakeRunHost;

// Stop signal whose answer the test sets by hand; `asked` counts how often the code under test
// polled it.
class ScriptedStop : public StopSignal {
 public:
  Result<bool> is_set() override {
    ++asked;
    return set;
  }
  bool set = false;
  int asked = 0;
};

// Builds a real controller under a temporary directory but swaps batch running, sleeping and
// printing for recorders, so each step's effects can be read back from `ran`, `slept` and
// `printed`.
struct StepActions : ::testing::Test {
  void SetUp() override {
    // The process id and test name give each test its own directory, which TearDown removes.
    root = std::filesystem::temp_directory_path() /
           ("agent-step-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root / "web" / "browser");
    service.scanner = ScannerInner::create(root / "web" / "browser", 1, std::nullopt, false);
    service.controller = *Controller::create(root / "web", std::nullopt, false, service.scanner, stop);
    service.compression = compression;
    service.host = std::make_shared<FakeRunHost>();
    service.stop_event = stop;
    service.out = [this](std::string_view line) { printed += line; };
    // Batches are never really run: each call records the actions it was given and returns the
    // next queued outcome in order.
    service.run_batch = [this](Controller&, const JsonValue& actions) -> Result<BatchOutcome> {
      ran.push_back(actions);
      BatchOutcome next = std::move(outcomes.front());
      outcomes.pop_front();
      return next;
    };
    // Each slice is recorded before `on_sleep` runs, so a test can set the stop flag partway
    // through a wait and count how many slices came before it.
    service.sleep = [this](std::chrono::nanoseconds d) {
      slept.push_back(d);
      if (on_sleep) on_sleep();
    };
    // The run's histories are the fixture's fake lists, so tests can preset entries and inspect
    // what a step appended or cut.
    run.assistant = assistant;
    run.tools = tools;
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  // One step whose turn stored its text and a None placeholder.
  Result<bool> step(BatchOutcome outcome, const std::string& text = "step") {
    // The outcome is queued before the step runs because the batch hook takes it from the front; a
    // step stopped before acting leaves it queued.
    outcomes.push_back(std::move(outcome));
    (void)assistant->append(text);
    (void)tools->append(std::nullopt);
    JsonValue call{{"id", "c1"}, {"name", "click"}};
    // One click action with its matching call, so every step runs one batch of exactly one action.
    StepContext ctx{service, run, text, false, {JsonValue{{"type", "click"}}}, {call}, {}, {}};
    return execute_step_actions(ctx);
  }

  // Success is read from the result's status: kClicked gives `succeeded` true, and a "stopped"
  // status gives false.
  static BatchOutcome outcome(JsonValue result) {
    BatchOutcome o;
    o.succeeded = result.value("status", "") == "success";
    o.result = std::move(result);
    return o;
  }

  std::filesystem::path root;
  std::shared_ptr<ScriptedStop> stop = std::make_shared<ScriptedStop>();
  std::shared_ptr<FakeCompression> compression = std::make_shared<FakeCompression>();
  std::shared_ptr<FakeList> assistant = std::make_shared<FakeList>();
  std::shared_ptr<FakeList> tools = std::make_shared<FakeList>();
  AgentService service;
  RunState run;
  std::deque<BatchOutcome> outcomes;
  std::vector<JsonValue> ran;
  std::vector<std::chrono::nanoseconds> slept;
  std::function<void()> on_sleep;
  std::string printed;
};

const JsonValue kClicked{{"status", "success"}, {"tool", "click"}, {"message", "Clicked [3]"}};

// A wait is slept in slices of at most 500ms: 2s gives four 500ms slices, 1.2s gives 500, 500 and
// 200, and 0 sleeps nothing and prints no "Waiting" line. In every case the success line is
// printed last, after the wait.
TEST_F(StepActions, TheWaitABatchEndsOnIsSleptInHalfSecondSlices) {
  struct Case {
    double seconds;
    std::vector<std::chrono::nanoseconds> slices;
    const char* line;
  };
  for (const Case& c : {Case{2, {500ms, 500ms, 500ms, 500ms}, "Waiting 2.0s (requested) before next scan...\n"},
                        Case{1.2, {500ms, 500ms, 200ms}, "Waiting 1.2s (requested) before next scan...\n"},
                        Case{0, {}, nullptr}}) {
    slept.clear();
    printed.clear();
    BatchOutcome o = outcome(kClicked);
    o.wait_seconds = c.seconds;
    auto r = step(std::move(o));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(slept, c.slices) << c.seconds;
    EXPECT_EQ(printed.find("Waiting") != std::string::npos, c.line != nullptr);
    if (c.line) {
      EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
    }
    EXPECT_TRUE(printed.ends_with("Action executed successfully\n")) << printed;
  }
  // Steps that do not end the run clear `fresh`; compare the done step in
  // AStopOrADoneEndsTheRunWithTheResultsStored, which leaves it set.
  EXPECT_FALSE(run.fresh);

  // A stop set during the wait ends it before the next slice; the step ends
  // as usual.
  slept.clear();
  printed.clear();
  // The stop is set after the first slice, so the next check ends the wait with one slice slept,
  // yet the step still returns false like an uninterrupted one.
  on_sleep = [this] { stop->set = true; };
  BatchOutcome o = outcome(kClicked);
  o.wait_seconds = 2;
  auto r = step(std::move(o));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(slept.size(), 1u);
  EXPECT_TRUE(printed.ends_with("Action executed successfully\n"));
}

TEST_F(StepActions, TheOutcomeLineComesFromTheOutcomeAlone) {
  struct Case {
    bool succeeded;
    TodoChange todo;
    std::string failure;
    std::string tail;
  };
  for (const Case& c : {Case{true, TodoChange::created, "", "Action executed successfully\nTodo list created\n"},
                        Case{true, TodoChange::updated, "", "Action executed successfully\nTodo task marked complete\n"},
                        Case{false, TodoChange::none, "click: gone\x1b", "Action result: click: gone"}}) {
    printed.clear();
    BatchOutcome o;
    o.result = JsonValue{{"status", "whatever the loop does not read"}};
    o.succeeded = c.succeeded;
    o.todo = c.todo;
    o.failure = c.failure;
    ASSERT_TRUE(step(std::move(o)));
    EXPECT_NE(printed.find(c.tail), std::string::npos) << printed;
    EXPECT_EQ(printed.find('\x1b'), std::string::npos);
  }
}

// A stopped batch ends the run (the step returns true), records it as incomplete, replaces the
// tool placeholder with a stored result and skips the five-second wait.
TEST_F(StepActions, AStopOrADoneEndsTheRunWithTheResultsStored) {
  BatchOutcome stopped = outcome(JsonValue{{"status", "stopped"}, {"action", "multiple"}, {"results", JsonValue::array()}});
  stopped.end = BatchEnd::stopped;
  stopped.wait_seconds = 5;  // never slept once the run ends
  auto r = step(std::move(stopped));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(run.result.status, "incomplete");
  EXPECT_EQ(run.result.message, "Stopped by user");
  EXPECT_TRUE(tools->items.back().has_value());
  EXPECT_NE(printed.find("\nAgent stopped by user (action interrupted).\n"), std::string::npos);
  EXPECT_TRUE(slept.empty());

  // A done batch ends the run as a success; the summary's escape byte is kept in the record but
  // stripped from the printed line.
  BatchOutcome done = outcome(JsonValue{{"status", "success"}, {"action", "done"}, {"summary", "All\x1b set"}});
  done.end = BatchEnd::done;
  done.summary = "All\x1b set";
  r = step(std::move(done));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(run.result.status, "success");
  EXPECT_EQ(run.result.message, "All\x1b set");  // the record keeps the text raw
  EXPECT_NE(printed.find("\nTask Complete: All"), std::string::npos);
  EXPECT_EQ(printed.find('\x1b'), std::string::npos);  // the terminal gets it made safe
  EXPECT_TRUE(tools->items.back().has_value());
  EXPECT_TRUE(run.fresh);  // a step that ends the run leaves the flag
}

// Two entries already sit in each history, so the step that enters scrape mode lands at index 2,
// which becomes `scrape_start`.
TEST_F(StepActions, ScrapeModeIsEnteredAndLeftFromTheOutcome) {
  assistant->items = {std::string("s0"), std::string("s1")};
  tools->items = {std::string("r0"), std::string("r1")};

  BatchOutcome read = outcome(JsonValue{{"status", "success"}, {"tool", "more"}, {"scrape_mode", true}});
  read.scrape_read = true;
  read.scrape_shots = {"shot"};
  ASSERT_TRUE(step(std::move(read), "s2"));
  {
    auto st = service.state.lock();
    EXPECT_TRUE((**st).scrape_mode);
    EXPECT_EQ((**st).scrape_start, 2u);
    EXPECT_EQ((**st).pending_shots, std::vector<std::string>{"shot"});
  }
  // Entering scrape mode resets the compression exactly once.
  EXPECT_EQ(compression->calls, std::vector<std::string>{"reset"});

  // A scrape-mode step without a read still replaces the pending screenshots with the batch's own,
  // here none.
  ASSERT_TRUE(step(outcome(kClicked), "s3"));  // a step in scrape mode without a read
  {
    auto st = service.state.lock();
    EXPECT_TRUE((**st).pending_shots.empty());  // replaced after every batch
    EXPECT_TRUE((**st).scrape_mode);
  }

  BatchOutcome leave = outcome(JsonValue{{"status", "success"}, {"tool", "exit_scrape_mode"}});
  leave.scrape_exit = true;
  // Leaving cuts both histories back to three entries (s0, s1 and s2, the step that began scrape
  // mode); s3 and s4 are the two steps reported as retired. The compression is not called again.
  ASSERT_TRUE(step(std::move(leave), "s4"));
  {
    auto st = service.state.lock();
    EXPECT_FALSE((**st).scrape_mode);
    EXPECT_FALSE((**st).scrape_start);
  }
  EXPECT_EQ(assistant->items.size(), 3u);  // cut back to the step that began it
  EXPECT_EQ(tools->items.size(), 3u);
  EXPECT_NE(printed.find("Scraping mode left: 2 step(s) retired from the history, 0 index(es) stored.\n"),
            std::string::npos);
  EXPECT_EQ(compression->calls, std::vector<std::string>{"reset"});
}

// With the stop already set, no batch runs, the step's own history entries are removed, and the
// discard notice is the only output.
TEST_F(StepActions, AStopBeforeActingDiscardsTheStep) {
  assistant->items = {std::string("s0")};
  tools->items = {std::string("r0")};
  stop->set = true;
  auto r = step(outcome(kClicked), "s1");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(assistant->items, (std::vector<std::optional<std::string>>{"s0"}));
  EXPECT_EQ(tools->items, (std::vector<std::optional<std::string>>{"r0"}));
  EXPECT_EQ(run.result.message, "Stopped by user");
  EXPECT_EQ(printed, "\nAgent stopped by user (step discarded - no action ran).\n");
}

}  // namespace
}  // namespace agent::driver
