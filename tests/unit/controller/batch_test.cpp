// The batch runner's rules with a scripted step runner, settle and sleep: the
// forms of input, the records it makes for actions that do not run and their
// key order, the stop event, the pause for a `wait`, and which results settle.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>

#include "controller/audit_test_support.hpp"
#include "common/host_hooks.hpp"
#include "controller/scrape/scrape_state.hpp"
#include "controller/runner.hpp"

using namespace agent;
using namespace std::chrono_literals;

namespace {

// A stop event answering from a script (then its last answer), or raising.
class FakeStop : public StopSignal {
 public:
  // Scripted answers, one taken per is_set call; each taken answer is stored in `set`, so once the
  // script runs out the last answer keeps being returned.
  std::deque<bool> answers;
  bool set = false;
  // When present, every call returns this error before the script is touched.
  std::optional<Error> raise;
  // Counts every call, including the ones that raise, so a test can check that the stop event was
  // never consulted.
  int asked = 0;
  Result<bool> is_set() override {
    ++asked;
    if (raise) return *raise;
    if (!answers.empty()) {
      set = answers.front();
      answers.pop_front();
    }
    return set;
  }
};

// Host errors as the module frame makes them; the interrupt test knows the
// ones that stand for an interrupt.
Error host_failure(std::string message) { return agent::host_error(std::make_shared<int>(0), std::move(message)); }
// The interrupt predicate compares errors by this pointer. host_failure makes a fresh object each
// time, so its errors never count as interrupts.
std::shared_ptr<void> interrupt_marker = std::make_shared<int>(1);
Error interrupt_error() {
  return agent::host_error(interrupt_marker, "KeyboardInterrupt");
}
// Registers the predicate that recognises interrupt_error() by its marker. The tests that raise
// interrupts call this first.
void install_interrupt_test() {
  set_interrupt_test([](const Error& e) { return e.host_exception == interrupt_marker; });
}

// Key order is status, tool, message, and the expectations compare whole objects against it.
JsonValue ok(const std::string& tool, std::string message = "done") {
  return JsonValue{{"status", "success"}, {"tool", tool}, {"message", message}};
}
// The tool key is left out when `tool` is null, so the failed record can be compared with a
// tool-less result.
JsonValue failed(const JsonValue& tool, std::string message = "it broke") {
  JsonValue r = JsonValue::object();
  r["status"] = "error";
  if (!tool.is_null()) r["tool"] = tool;
  r["message"] = message;
  return r;
}

// A result with the effect its tool reports beside it.
ActionOutcome with_effect(JsonValue result, ToolEffect effect) {
  // The middle field is the flag that the popup test sets to true for an action that left a popup
  // open; false here.
  return ActionOutcome{std::move(result), false, std::move(effect)};
}
ActionOutcome wait_outcome(JsonValue result) {
  // The effect carries whatever pause_seconds derives from the result. The quarter-second test
  // shows which durations end up slept.
  const double seconds = pause_seconds(result);
  return with_effect(std::move(result), ToolEffect{ToolEffect::Kind::wait, {}, seconds});
}

// Iteration order is the object's own. The expected lists, such as status, action, results, are
// not alphabetical, so these checks depend on insertion order being kept.
std::vector<std::string> keys(const JsonValue& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Runs run_action_batch with seams that record instead of acting: the step runner, the settle and
// the sleep.
class BatchRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    install_interrupt_test();
    stop_ = std::make_shared<FakeStop>();
    // A controller with no scanner whose stop event is the scripted FakeStop.
    controller_ = *Controller::create(tmp_.path(), std::nullopt, false, nullptr, stop_);
    // Records each action and returns the next scripted outcome. Once the script is empty it
    // returns a success named by step_action_name, so tests only script the outcomes they care
    // about.
    seams_.run_one = [this](Controller&, const JsonValue& action) -> Result<ActionOutcome> {
      ran_.push_back(action);
      if (outcomes_.empty()) return ActionOutcome{ok(step_action_name(action)), false};
      auto next = std::move(outcomes_.front());
      outcomes_.pop_front();
      return next;
    };
    // Records the tool field (or the text of a non-object result) of each settled outcome, so
    // tests can see which actions settled and in what order.
    seams_.settle = [this](Controller&, const ActionOutcome& outcome) -> Result<void> {
      const JsonValue& result = outcome.result;
      settled_.push_back(result.is_object() ? value_text(result.value("tool", JsonValue())) : value_text(result));
      return {};
    };
    // Records each requested slice instead of sleeping. on_sleep_ lets a test change state between
    // slices.
    seams_.sleep = [this](std::chrono::nanoseconds d) {
      slept_.push_back(d);
      if (on_sleep_) on_sleep_();
    };
  }

  // Returns only the JSON result. A failing batch is reported as a test failure and yields null.
  JsonValue run(const JsonValue& actions) {
    auto r = run_action_batch(*controller_, actions, seams_);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? r->result : JsonValue();
  }

  test::TempDir tmp_;
  std::shared_ptr<FakeStop> stop_;
  std::shared_ptr<Controller> controller_;
  BatchSeams seams_;
  // May also hold errors, which make run_one fail the way a host error from a tool would.
  std::deque<Result<ActionOutcome>> outcomes_;
  std::vector<JsonValue> ran_;
  std::vector<std::string> settled_;
  std::vector<std::chrono::nanoseconds> slept_;
  std::function<void()> on_sleep_;
};

// A lone object and a one-element array both return the action's own result, not a `multiple`
// wrapper. The stop event is never asked even while set, and each run still settles once.
TEST_F(BatchRunner, SingleActionGivesItsOwnResultEvenWithTheStopSet) {
  stop_->set = true;
  for (const JsonValue& input : {JsonValue{{"type", "click"}}, JsonValue::array({{{"type", "click"}}})}) {
    ran_.clear();
    outcomes_.push_back(ActionOutcome{ok("click", "Clicked [3]"), false});
    EXPECT_EQ(run(input), ok("click", "Clicked [3]"));
    EXPECT_EQ(ran_.size(), 1u);
  }
  EXPECT_EQ(stop_->asked, 0);
  EXPECT_EQ(settled_, (std::vector<std::string>{"click", "click"}));
}

// An empty array and every input that is neither an object nor an array (null, number, string,
// bool) give the same empty success, with no step run.
TEST_F(BatchRunner, NoBatchAnswersAnEmptySuccess) {
  for (const JsonValue& input : {JsonValue::array(), JsonValue(), JsonValue(5), JsonValue("click"), JsonValue(true)}) {
    JsonValue r = run(input);
    EXPECT_EQ(r.dump(), R"({"status":"success","action":"multiple","results":[]})") << input;
  }
  EXPECT_TRUE(ran_.empty());
}

TEST_F(BatchRunner, FailureStopsTheRestWithNotRunRecords) {
  // failed_tool is put in the failed result's tool field. shown is how it must appear in the
  // follow-up message: a string as is, null as None, a number as its digits.
  struct Case {
    JsonValue failed_tool;
    std::string shown;
  };
  for (const Case& c : {Case{"click", "click"}, Case{nullptr, "None"}, Case{7, "7"}}) {
    ran_.clear();
    outcomes_.push_back(ActionOutcome{failed(c.failed_tool), false});
    // Only the first action's outcome is scripted as a failure, so the second must never reach
    // run_one.
    JsonValue r = run(JsonValue::array({{{"type", "click"}, {"id", 4}}, {{"type", "keyboard"}, {"value", "Enter"}}}));
    EXPECT_EQ(keys(r), (std::vector<std::string>{"status", "action", "results"}));
    EXPECT_EQ(r["status"], "error");
    ASSERT_EQ(r["results"].size(), 2u);
    EXPECT_EQ(r["results"][0], failed(c.failed_tool));
    const JsonValue& rec = r["results"][1];
    // Not-run records keep the key order status, tool, message, and take the tool from the skipped
    // action's type.
    EXPECT_EQ(keys(rec), (std::vector<std::string>{"status", "tool", "message"}));
    EXPECT_EQ(rec["status"], "not_run");
    EXPECT_EQ(rec["tool"], "keyboard");
    EXPECT_EQ(rec["message"], "not run - stopped by the failure of action 1 (" + c.shown +
                                  "). The page may have changed, so re-read the latest element_tree before retrying.");
    EXPECT_EQ(ran_.size(), 1u);
  }
}

// Each of these first results stops the rest. The status must be exactly "success": "Success", a
// missing status, a non-object result and "stopped" all count as failures.
TEST_F(BatchRunner, WhatCountsAsFailed) {
  for (const JsonValue& result : {JsonValue{{"status", "Success"}}, JsonValue{{"message", "no status"}},
                                  JsonValue("not an object"), JsonValue{{"status", "stopped"}}}) {
    outcomes_.push_back(ActionOutcome{result, false});
    JsonValue r = run(JsonValue::array({{{"type", "a"}}, {{"type", "b"}}}));
    EXPECT_EQ(r["results"][1]["status"], "not_run") << result;
  }
}

// A popup flag stops the remaining actions but keeps the batch status success. The record names
// the action by its 1-based position (2 here), and the popup action itself is not settled.
TEST_F(BatchRunner, PopupLeftOpenStopsTheRestWithoutFailing) {
  outcomes_.push_back(ActionOutcome{ok("scroll"), false});
  outcomes_.push_back(ActionOutcome{ok("click", "Clicked. A JavaScript alert ..."), true});
  JsonValue r = run(JsonValue::array({{{"type", "scroll"}}, {{"type", "click"}}, {{"type", "input"}}}));
  EXPECT_EQ(r["status"], "success");
  EXPECT_EQ(r["results"][2],
            (JsonValue{{"status", "not_run"},
                       {"tool", "input"},
                       {"message", "not run - action 2 opened a popup that freezes the page until it is answered: "
                                   "answer it first (see <dialog> in the next input)"}}));
  EXPECT_EQ(ran_.size(), 2u);
  EXPECT_EQ(settled_, std::vector<std::string>{"scroll"});  // no settle after the popup
}

TEST_F(BatchRunner, StopAfterAFailureTurnsNotRunIntoStopped) {
  // The first check answers false so action 1 runs. Every later check answers true, so the records
  // left after the failure say stopped, not not_run.
  stop_->answers = {false, true};
  outcomes_.push_back(ActionOutcome{failed("click"), false});
  JsonValue r = run(JsonValue::array({{{"type", "click"}}, {{"type", "keyboard"}}, {{"type", "input"}}}));
  EXPECT_EQ(r["status"], "stopped");
  EXPECT_EQ(r["results"][1], (JsonValue{{"status", "stopped"}, {"tool", "keyboard"}, {"message", "stopped by user"}}));
  EXPECT_EQ(r["results"][2]["status"], "stopped");
}

// Stopped before anything runs: every entry still gets a stopped record. The tool is null for a
// non-object entry and for an object without a type.
TEST_F(BatchRunner, StopBeforeTheBatchRunsNothing) {
  stop_->set = true;
  JsonValue r = run(JsonValue::array({{{"type", "click"}}, JsonValue(3), {{"id", 2}}}));
  EXPECT_EQ(r["status"], "stopped");
  ASSERT_EQ(r["results"].size(), 3u);
  EXPECT_EQ(r["results"][0]["tool"], "click");
  EXPECT_TRUE(r["results"][1]["tool"].is_null());
  EXPECT_TRUE(r["results"][2]["tool"].is_null());
  EXPECT_TRUE(ran_.empty());
}

// An error from the stop event is the batch's error, not a result, and no action runs.
TEST_F(BatchRunner, StopEventThatRaisesEndsTheBatch) {
  stop_->raise = host_failure("stop event broke");
  auto r = run_action_batch(*controller_, JsonValue::array({{{"type", "click"}}, {{"type", "click"}}}), seams_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "stop event broke");
  EXPECT_TRUE(ran_.empty());
}

// The second outcome is a host error. It ends the batch with that error after two steps, and the
// third action never runs.
TEST_F(BatchRunner, HostErrorFromAnActionEndsTheBatch) {
  outcomes_.push_back(ActionOutcome{ok("click"), false});
  outcomes_.push_back(host_failure("interrupted"));
  auto r = run_action_batch(*controller_, JsonValue::array({{{"type", "click"}}, {{"type", "wait"}}, {{"type", "x"}}}),
                            seams_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "interrupted");
  EXPECT_EQ(ran_.size(), 2u);
}

// A 1.0 s wait followed by another action is slept here as four 250 ms slices, and the wait result
// itself is not settled.
TEST_F(BatchRunner, WaitBetweenActionsIsSleptInQuarterSeconds) {
  auto wait = [](JsonValue duration) {
    return wait_outcome(JsonValue{{"status", "success"}, {"tool", "wait"}, {"duration", duration}, {"message", "waiting"}});
  };
  const JsonValue two = JsonValue::array({{{"type", "wait"}}, {{"type", "click"}}});
  outcomes_.push_back(wait(1.0));
  EXPECT_EQ(run(two)["status"], "success");
  EXPECT_EQ(slept_, (std::vector<std::chrono::nanoseconds>{250ms, 250ms, 250ms, 250ms}));
  EXPECT_EQ(ran_.size(), 2u);
  EXPECT_EQ(settled_, std::vector<std::string>{"click"});  // none after the wait

  struct Case {
    JsonValue duration;
    size_t slices;
  };
  // 0.6 s needs 2.4 slices, rounded up to 3. Non-positive, non-numeric, null, NaN and infinite
  // durations sleep nothing. 100 s is held to 120 slices, which is 30 s.
  for (const Case& c : {Case{0.6, 3}, Case{-2, 0}, Case{"1", 0}, Case{nullptr, 0}, Case{0, 0},
                        Case{std::numeric_limits<double>::quiet_NaN(), 0},
                        Case{std::numeric_limits<double>::infinity(), 0}, Case{100, 120}}) {
    slept_.clear();
    outcomes_.push_back(wait(c.duration));
    run(two);
    EXPECT_EQ(slept_.size(), c.slices) << c.duration;
  }
  // The last action of a batch, and a single action, are not slept here.
  slept_.clear();
  // A wait that ends the batch is not slept here; OutcomeTellsHowTheBatchEnded shows it is handed
  // on as wait_seconds.
  outcomes_.push_back(ActionOutcome{ok("click"), false});
  outcomes_.push_back(wait(1.0));
  run(JsonValue::array({{{"type", "click"}}, {{"type", "wait"}}}));
  outcomes_.push_back(wait(1.0));
  run(JsonValue{{"type", "wait"}});
  EXPECT_TRUE(slept_.empty());
}

// The stop is set during the second slice. The check before the third slice sees it, so the 5 s
// pause ends after two slices and click is recorded as stopped without running.
TEST_F(BatchRunner, StopDuringThePauseEndsItWithinASlice) {
  outcomes_.push_back(
      wait_outcome(JsonValue{{"status", "success"}, {"tool", "wait"}, {"duration", 5}, {"message", "waiting 5.0s"}}));
  on_sleep_ = [this] {
    if (slept_.size() == 2) stop_->set = true;
  };
  JsonValue r = run(JsonValue::array({{{"type", "wait"}}, {{"type", "click"}}}));
  EXPECT_EQ(slept_.size(), 2u);
  EXPECT_EQ(r["status"], "stopped");
  EXPECT_EQ(r["results"][1]["status"], "stopped");
  EXPECT_EQ(ran_.size(), 1u);
}

TEST_F(BatchRunner, InterruptDuringThePauseEndsTheBatchWithoutAStopEvent) {
  // With no stop event, the only way out of the pause is the signal check.
  controller_->stop_event = nullptr;
  outcomes_.push_back(
      wait_outcome(JsonValue{{"status", "success"}, {"tool", "wait"}, {"duration", 30}, {"message", "waiting"}}));
  int checks = 0;
  // The third call to the signal check reports an interrupt, so three slices are slept before the
  // batch fails with it.
  set_signal_check([&]() -> std::optional<Error> {
    if (++checks < 3) return std::nullopt;
    return interrupt_error();
  });
  auto r = run_action_batch(*controller_, JsonValue::array({{{"type", "wait"}}, {{"type", "click"}}}), seams_);
  // Cleared before the assertions, because a failing ASSERT returns early and would leave this
  // global check installed for later tests.
  set_signal_check(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "KeyboardInterrupt");
  EXPECT_EQ(slept_.size(), 3u);
  EXPECT_EQ(ran_.size(), 1u);
}

// What the agent loop learns from a batch: how it ended, the trailing `wait`
// and scrape mode from the effects the tools reported, what the terminal says
// from the results, and the screenshots.
TEST_F(BatchRunner, OutcomeTellsHowTheBatchEnded) {
  using Kind = ToolEffect::Kind;
  const JsonValue done_result{{"status", "success"}, {"action", "done"}, {"tool", "done"}, {"summary", "All set"}};
  const ActionOutcome done = with_effect(done_result, ToolEffect{Kind::done, "All set"});
  const ActionOutcome wait =
      wait_outcome(JsonValue{{"status", "success"}, {"tool", "wait"}, {"duration", 2.5}, {"message", "waiting 2.5s"}});
  const ActionOutcome read = with_effect(JsonValue{{"status", "success"}, {"tool", "more"}, {"scrape_mode", true}},
                                         ToolEffect{Kind::scrape_read});
  const ActionOutcome exit =
      with_effect(JsonValue{{"status", "success"}, {"tool", "exit_scrape_mode"}}, ToolEffect{Kind::scrape_exit});
  const ActionOutcome click{ok("click"), false};
  const ActionOutcome click_failed{failed("click", "no element [9]"), false};
  // Each run first puts a "stale" entry in the shared shot slot, so every check on scrape_shots
  // shows what the batch itself handed on.
  auto batch = [&](std::vector<ActionOutcome> outcomes, JsonValue actions) {
    for (auto& o : outcomes) outcomes_.push_back(std::move(o));
    if (auto slot = scrape_shots().lock()) **slot = {"stale"};
    auto r = run_action_batch(*controller_, actions, seams_);
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(*r) : BatchOutcome{};
  };
  const JsonValue one{{"type", "x"}};
  const JsonValue two = JsonValue::array({{{"type", "x"}}, {{"type", "y"}}});

  // A lone `done` ends the run with its summary, and its result passes through unwrapped.
  BatchOutcome o = batch({done}, one);
  EXPECT_EQ(o.end, BatchEnd::done);
  EXPECT_EQ(o.summary, "All set");
  EXPECT_EQ(o.result, done_result);
  EXPECT_TRUE(o.succeeded);
  EXPECT_TRUE(o.scrape_shots.empty());  // a batch without a read hands none on, not the last batch's

  o = batch({click, done}, two);  // bundled with other actions, it still ends the run
  EXPECT_EQ(o.end, BatchEnd::done);
  EXPECT_EQ(o.result["action"], "multiple");

  // `done` runs after a false check. The later check answers true, and the end is stopped.
  stop_->answers = {false, true};
  o = batch({done}, two);  // a stop wins over a `done` that ran
  EXPECT_EQ(o.end, BatchEnd::stopped);
  // The last scripted answer sticks in `set`, so it is cleared here for the batches that follow.
  stop_->set = false;

  // A failure ends as ran, with nothing to wait for.
  o = batch({click_failed}, one);
  EXPECT_EQ(o.end, BatchEnd::ran);
  EXPECT_EQ(o.wait_seconds, 0);

  // The wait the batch ends on (or consists of) is left to the caller.
  EXPECT_EQ(batch({wait}, one).wait_seconds, 2.5);
  EXPECT_EQ(batch({click, wait}, two).wait_seconds, 2.5);
  // A wait followed by another action was already slept inside the batch, so no wait is left for
  // the caller.
  EXPECT_EQ(batch({wait, click}, two).wait_seconds, 0);
  // The failure stopped the batch before the wait ran, so no wait is reported.
  EXPECT_EQ(batch({click_failed}, JsonValue::array({{{"type", "click"}}, {{"type", "wait"}}})).wait_seconds, 0);

  o = batch({read, exit}, two);
  EXPECT_TRUE(o.scrape_read);
  EXPECT_TRUE(o.scrape_exit);
  // The same result without the scrape_read effect sets no flag, so the flags come from the
  // reported effects and not from the result's scrape_mode key.
  o = batch({ActionOutcome{read.result, false}, click_failed}, two);  // no effect reported, none seen
  EXPECT_FALSE(o.scrape_read);
  EXPECT_FALSE(o.scrape_exit);

  // What the terminal line needs: the todo change of a success, else why not.
  struct Line {
    std::vector<ActionOutcome> outcomes;
    JsonValue actions;
    bool succeeded;
    TodoChange todo;
    std::string failure;
  };
  const JsonValue todo{{"status", "success"}, {"action", "todo_created"}, {"tool", "todo_list"}};
  const JsonValue todo_done{{"status", "success"}, {"action", "todo_updated"}, {"tool", "update_todo"}};
  for (Line& c : std::vector<Line>{
           {{ActionOutcome{todo, false}}, one, true, TodoChange::created, ""},
           {{ActionOutcome{todo_done, false}}, one, true, TodoChange::updated, ""},
           {{click, ActionOutcome{todo, false}}, two, true, TodoChange::none, ""},
           {{click_failed}, one, false, TodoChange::none, "no element [9]"},
           {{click, click_failed}, two, false, TodoChange::none, "click: no element [9]"},
           {{ActionOutcome{JsonValue{{"status", "error"}, {"code", 3}}, false}}, one, false, TodoChange::none,
            "no message in the result: {\"status\":\"error\",\"code\":3}"},
       }) {
    o = batch(std::move(c.outcomes), c.actions);
    EXPECT_EQ(o.succeeded, c.succeeded) << o.result;
    EXPECT_EQ(o.todo, c.todo) << o.result;
    EXPECT_EQ(o.failure, c.failure);
  }

  // The screenshots a read of this batch took travel in the outcome.
  seams_.run_one = [&](Controller&, const JsonValue&) -> Result<ActionOutcome> {
    if (auto slot = scrape_shots().lock()) **slot = {"shot-1", "shot-2"};
    return read;
  };
  o = batch({}, one);
  EXPECT_TRUE(o.scrape_read);
  EXPECT_EQ(o.scrape_shots, (std::vector<std::string>{"shot-1", "shot-2"}));
  // The batch moves the shots into its outcome and leaves the shared slot empty.
  EXPECT_TRUE((**scrape_shots().lock()).empty());
}

// settle_after_action itself: the settle wait runs (and, in DevTools mode,
// marks the network events to be kept) only after an action the step runner
// marked as settling (a successful page-changing tool) that the user did not
// stop.
TEST(SettleAfterAction, OnlySettlingActionsSettleUnlessStopped) {
  install_interrupt_test();
  test::TempDir tmp;
  // A real scanner state, so keep_network_events can show whether the settle ran.
  auto scanner = ScannerInner::create(std::filesystem::path(tmp.path()) / "web" / "browser", 1, std::nullopt, false);
  auto stop = std::make_shared<FakeStop>();
  auto controller = *Controller::create(tmp.path(), std::nullopt, false, scanner, stop);
  auto action = [](bool settles) {
    ActionOutcome out{ok("click"), false};
    out.settles = settles;
    return out;
  };
  // Clears the flag, settles, and returns whether the flag was set again, which is the sign that
  // the settle wait ran.
  auto settles = [&](const ActionOutcome& outcome) {
    (**lock_scanner_state(scanner)).keep_network_events = false;
    EXPECT_TRUE(settle_after_action(*controller, outcome).ok());
    return (**lock_scanner_state(scanner)).keep_network_events;
  };
  EXPECT_TRUE(settles(action(true)));
  EXPECT_FALSE(settles(action(false)));

  // With the stop set, even a settling action does not settle.
  stop->set = true;
  EXPECT_FALSE(settles(action(true)));
  // An ordinary failure of the stop event is dropped and the settle runs; an
  // interrupt ends it with the error.
  stop->raise = host_failure("ValueError");
  EXPECT_TRUE(settles(action(true)));
  stop->raise = interrupt_error();
  auto r = settle_after_action(*controller, action(true));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_interrupt(r.error()));
}

// A lone action skips the batch's stop checks (see the first test), but its settle still asks the
// stop event, and an interrupt there becomes the batch's error.
TEST(SettleAfterAction, AnInterruptFromTheStopEventEndsASingleAction) {
  install_interrupt_test();
  test::TempDir tmp;
  auto stop = std::make_shared<FakeStop>();
  stop->raise = interrupt_error();
  auto controller = *Controller::create(tmp.path(), std::nullopt, false, nullptr, stop);
  BatchSeams seams;
  seams.run_one = [](Controller&, const JsonValue&) -> Result<ActionOutcome> {
    ActionOutcome out{ok("click"), false};
    out.settles = true;
    return out;
  };
  auto r = run_action_batch(*controller, JsonValue{{"type", "click"}}, seams);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_interrupt(r.error()));
}

TEST(ControllerCreate, FoldersArePrivateAndSessionNamesArePlain) {
  test::TempDir tmp;
  // The third argument turns on single_tab. The session name becomes a folder under scratchpad.
  auto made = Controller::create(tmp.path(), std::string("run-1"), true, nullptr, nullptr);
  ASSERT_TRUE(made.ok()) << made.error().message;
  const auto base = std::filesystem::path(tmp.path()) / "scratchpad" / "run-1";
  EXPECT_EQ((*made)->todo_path, base / "todo" / "todo.md");
  EXPECT_EQ((*made)->milestone_path, base / "milestone" / "milestone.md");
  EXPECT_FALSE(std::filesystem::exists((*made)->todo_path));
  EXPECT_EQ(std::filesystem::status(base / "todo").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_TRUE((*made)->single_tab);
  EXPECT_EQ(*(*made)->element_mapping(), JsonValue::object());

  // Absolute paths, names with a slash, dot names, the empty name and an embedded NUL are all
  // refused.
  for (const std::string& bad : std::vector<std::string>{"/etc", "a/b", "..", ".", "", std::string("a\0b", 3)}) {
    auto r = Controller::create(tmp.path() + "/other", bad, false, nullptr, nullptr);
    EXPECT_FALSE(r.ok()) << bad;
  }
  // A refused name leaves no trace; even the root folder is not created.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/other"));

  // A file where a folder must go: the system's error.
  std::ofstream(tmp.path() + "/blocked").put('x');
  // The root is a regular file, so creating its folders fails, and the system's message is passed
  // through.
  auto r = Controller::create(tmp.path() + "/blocked", std::nullopt, false, nullptr, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("Not a directory"), std::string::npos) << r.error().message;
}

}  // namespace
