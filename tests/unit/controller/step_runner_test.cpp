// The step runner's gates, notices and popup report, on a scanner state with
// no browser behind it (the dialogs arrive as DevTools events, the bound
// tab's session is set through the connection's test hook) and a scripted
// router.
#include <gtest/gtest.h>

#include "controller/audit_test_support.hpp"
#include "controller/runner.hpp"

using namespace agent;

namespace {

const std::string kReport =
    " is now open on the page, which is frozen until it is answered: the next input shows it as <dialog>, to answer "
    "with `dialog`.";

class StepRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 1: nothing listens, so every DevTools call fails at once.
    scanner_ = ScannerInner::create(std::filesystem::path(tmp_.path()) / "web" / "browser", 1, std::nullopt, false);
    controller_ = *Controller::create(tmp_.path(), std::nullopt, false, scanner_, nullptr);
    with_state([](ScannerInner& s) {
      s.bound_tab = "TAB";
      CdpConnection::TestHook::attached(s.cdp, "TAB", "S1");
    });
  }

  template <class F>
  void with_state(F&& f) {
    auto g = lock_scanner_state(scanner_);
    ASSERT_TRUE(g.ok());
    f(**g);
  }
  void open_dialog(const JsonValue& params) {
    with_state([&](ScannerInner& s) {
      s.cdp.dispatch_event(JsonValue{{"method", "Page.javascriptDialogOpening"}, {"sessionId", "S1"}, {"params", params}});
    });
  }
  void close_dialog() {
    with_state([](ScannerInner& s) {
      s.cdp.dispatch_event(JsonValue{{"method", "Page.javascriptDialogClosed"}, {"sessionId", "S1"}, {"params", JsonValue::object()}});
    });
  }

  // Runs the action with a router that answers `answer` after `during`.
  ActionOutcome run(const JsonValue& action, JsonValue answer, std::function<void()> during = nullptr) {
    routed_ = 0;
    auto r = run_one_action(*controller_, action, [&](Controller&, const JsonValue&) -> ToolOutcome {
      ++routed_;
      if (during) during();
      return answer;
    });
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : ActionOutcome{};
  }

  test::TempDir tmp_;
  ScannerHandle scanner_;
  std::shared_ptr<Controller> controller_;
  int routed_ = 0;
};

JsonValue ok(const std::string& tool, const std::string& message) {
  return JsonValue{{"status", "success"}, {"tool", tool}, {"message", message}};
}

// Which actions the settle wait follows (a success of a page-changing tool,
// by the name the action gives), and the tool's effect passed on as it came.
TEST_F(StepRunner, MarksSettlingSuccessesAndPassesTheEffectOn) {
  auto settles = [&](const std::string& type, JsonValue answer) {
    routed_ = 0;
    auto r = run_one_action(*controller_, JsonValue{{"type", type}},
                            [&](Controller&, const JsonValue&) -> ToolOutcome { return answer; });
    EXPECT_TRUE(r.ok());
    return r.ok() && r->settles;
  };
  for (const char* tool : {"click", "input", "scroll", "dialog", "keyboard", "hold_click", "run_script", " click"})
    EXPECT_TRUE(settles(tool, ok(tool, "x"))) << tool;
  for (const char* tool : {"wait", "new_tab", "scratchpad", "done", "Click", "more", "nothing"})
    EXPECT_FALSE(settles(tool, ok(tool, "x"))) << tool;
  EXPECT_FALSE(settles("click", JsonValue{{"status", "error"}, {"tool", "click"}, {"message", "x"}}));

  auto r = run_one_action(*controller_, JsonValue{{"type", "done"}}, [](Controller&, const JsonValue&) {
    return ToolOutcome(ok("done", ""), ToolEffect{ToolEffect::Kind::done, "All set"});
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->effect.kind, ToolEffect::Kind::done);
  EXPECT_EQ(r->effect.summary, "All set");
}

TEST_F(StepRunner, PopupGateRefusesPageActionsOnly) {
  open_dialog({{"type", "confirm"}, {"message", "Sure?"}});
  for (const char* name : {"more", "click", "input", "scroll", "keyboard", "hold_click", "update_tab", "navigate_tab"}) {
    ActionOutcome o = run(JsonValue{{"type", std::string(" ") + name}}, ok(name, "x"));
    EXPECT_EQ(routed_, 0) << name;
    EXPECT_FALSE(o.popup_opened);
    EXPECT_EQ(o.result.dump(), JsonValue({{"status", "error"},
                                          {"tool", name},
                                          {"message", "a popup (a JavaScript alert, confirm or prompt) is open on "
                                                      "that tab and freezes the page until it is answered: answer "
                                                      "it with `dialog` first"}})
                                   .dump());
  }
  // The others reach the router; a dialog that was open before is not
  // reported again.
  for (const char* name : {"wait", "done", "new_tab", "switch_tab", "close_tab", "run_script", "scratchpad", "Click"}) {
    ActionOutcome o = run(JsonValue{{"type", name}}, ok(name, "fine"));
    EXPECT_EQ(routed_, 1) << name;
    EXPECT_EQ(o.result, ok(name, "fine"));
    EXPECT_FALSE(o.popup_opened);
  }
}

TEST_F(StepRunner, ADialogTheActionLeftOpenIsReported) {
  auto opens = [&](JsonValue params) { return [this, params] { open_dialog(params); }; };

  ActionOutcome o = run(JsonValue{{"type", "click"}}, ok("click", "Clicked [4] (Save)"),
                        opens({{"type", "alert"}, {"message", "Saved"}}));
  EXPECT_TRUE(o.popup_opened);
  EXPECT_EQ(o.result, ok("click", "Clicked [4] (Save). A JavaScript alert saying \"Saved\"" + kReport));

  // A failed action: the Part's status and report, with the tool's own words kept.
  close_dialog();
  o = run(JsonValue{{"type", "click"}}, JsonValue{{"status", "error"}, {"tool", "click"}, {"message", "no geometry"}},
          opens({{"type", "alert"}}));
  EXPECT_TRUE(o.popup_opened);
  EXPECT_EQ(o.result.dump(),
            ok("click", "click was cut short by a popup (no geometry). A JavaScript alert saying \"\"" + kReport).dump());

  // The router's own error for an action named null.
  close_dialog();
  o = run(JsonValue{{"type", nullptr}}, JsonValue{{"status", "error"}, {"tool", ""}, {"message", ""}},
          opens({{"type", "prompt"}, {"message", "Name?"}}));
  EXPECT_EQ(o.result["message"], "None was cut short by a popup. A JavaScript prompt saying \"Name?\"" + kReport);

  // Page text stays on one line and is cut.
  close_dialog();
  o = run(JsonValue{{"type", "click"}}, ok("click", "Clicked"),
          opens({{"type", "alert"}, {"message", "line one\nline two " + std::string(600, 'x')}}));
  const std::string message = o.result["message"];
  EXPECT_EQ(message.find('\n'), std::string::npos);
  EXPECT_NE(message.find("line one line two xxx"), std::string::npos);
  EXPECT_NE(message.find("x\u2026\"" + kReport), std::string::npos);
  EXPECT_EQ(message.find(std::string(600, 'x')), std::string::npos);

  // A result that is no object still counts as a popup left open.
  close_dialog();
  o = run(JsonValue{{"type", "click"}}, JsonValue("odd"), opens({{"type", "alert"}}));
  EXPECT_TRUE(o.popup_opened);
  EXPECT_EQ(o.result, "odd");
}

TEST_F(StepRunner, DialogActionReportsOnlyANewDialogAfterSuccess) {
  open_dialog({{"type", "confirm"}, {"message", "First?"}});
  // Answered, and the page opened a second one.
  ActionOutcome o = run(JsonValue{{"type", "dialog"}, {"id", 1}}, ok("dialog", "accepted"),
                        [this] { open_dialog({{"type", "alert"}, {"message", "Second"}}); });
  EXPECT_TRUE(o.popup_opened);
  EXPECT_EQ(o.result["message"], "accepted. A JavaScript alert saying \"Second\"" + kReport);
  // Answered, nothing follows.
  o = run(JsonValue{{"type", "dialog"}}, ok("dialog", "accepted"), [this] { close_dialog(); });
  EXPECT_FALSE(o.popup_opened);
  EXPECT_EQ(o.result, ok("dialog", "accepted"));
  // A failed dialog action reports nothing.
  open_dialog({{"type", "alert"}});
  o = run(JsonValue{{"type", "dialog"}}, JsonValue{{"status", "error"}, {"tool", "dialog"}, {"message", "no"}});
  EXPECT_FALSE(o.popup_opened);
  EXPECT_EQ(o.result["message"], "no");
}

TEST_F(StepRunner, NoticesQueuedDuringTheActionJoinItsMessage) {
  auto queue = [this](std::vector<std::string> notes) {
    return [this, notes] {
      with_state([&](ScannerInner& s) {
        for (const auto& n : notes) s.cdp.push_notice(n);
      });
    };
  };
  ActionOutcome o = run(JsonValue{{"type", "wait"}}, ok("wait", " waiting 1.0s "), queue({"Tab 2 closed.", "A download started."}));
  EXPECT_EQ(o.result["message"], "waiting 1.0s Note: Tab 2 closed. A download started.");
  o = run(JsonValue{{"type", "wait"}}, ok("wait", "  "), queue({"one", "two"}));
  EXPECT_EQ(o.result["message"], "one two");
  // A result without "message" gets one, last.
  o = run(JsonValue{{"type", "done"}}, JsonValue{{"status", "success"}, {"tool", "done"}}, queue({"n"}));
  EXPECT_EQ(o.result.dump(), R"({"status":"success","tool":"done","message":"n"})");

  // Notes, then the popup report.
  o = run(JsonValue{{"type", "click"}}, ok("click", "Clicked"), [&] {
    queue({"n1"})();
    open_dialog({{"type", "alert"}, {"message", "Hi"}});
  });
  EXPECT_EQ(o.result["message"], "Clicked Note: n1. A JavaScript alert saying \"Hi\"" + kReport);

  // A refused action leaves the notices for the next one.
  queue({"kept"})();
  o = run(JsonValue{{"type", "scroll"}}, ok("scroll", "scrolled"));
  EXPECT_EQ(routed_, 0);
  close_dialog();
  o = run(JsonValue{{"type", "wait"}}, ok("wait", "w"));
  EXPECT_EQ(o.result["message"], "w Note: kept");
}

TEST_F(StepRunner, PreparesTheStateAndPassesHostErrorsOn) {
  with_state([](ScannerInner& s) {
    s.keep_network_events = true;
    s.cdp.dispatch_event(JsonValue{{"method", "Network.requestWillBeSent"}});
    s.cdp.push_notice("queued before");
  });
  Error host = host_error(std::make_shared<int>(1), "KeyboardInterrupt");
  auto r = run_one_action(*controller_, JsonValue{{"type", "wait"}},
                          [&](Controller&, const JsonValue&) -> ToolOutcome {
                            with_state([](ScannerInner& s) {
                              EXPECT_FALSE(s.keep_network_events);
                              EXPECT_TRUE(CdpConnection::TestHook::queued_events(s.cdp).empty());
                            });
                            return host;
                          });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_host());
  // After a host error nothing more is done: the notice stays queued.
  with_state([](ScannerInner& s) { EXPECT_EQ(s.cdp.notices().size(), 1u); });
}

TEST_F(StepRunner, APoisonedScannerSkipsTheGates) {
  open_dialog({{"type", "alert"}});
  scanner_->poison_for_test();
  ActionOutcome o = run(JsonValue{{"type", "click"}}, ok("click", "Clicked"));
  EXPECT_EQ(routed_, 1);
  EXPECT_FALSE(o.popup_opened);
  EXPECT_EQ(o.result, ok("click", "Clicked"));
}

}  // namespace
