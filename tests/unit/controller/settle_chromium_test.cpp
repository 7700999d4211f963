// The settle wait in a real headless Chromium: a quiet page, one that keeps
// changing, endless and finite animations, changes inside the agent's
// overlay (each page on a clock of its own, so that a loaded machine does not
// change the answers), an evaluation that runs out of time, and no bound tab.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "controller/audit_test_support.hpp"
#include "browser/cdp/http.hpp"
#include "browser/launch/window.hpp"
#include "browser/support/chromium.hpp"
#include "browser/support/page_server.hpp"
#include "controller/controller.hpp"

using namespace agent;
using namespace std::chrono_literals;

namespace {

// The page's own clock, which the settle script reads (performance.now,
// setTimeout, requestAnimationFrame), replaced by one that moves only from
// timer to timer: each timer runs, in the order of its due time, as soon as
// the ones before it have, and the clock then reads its due time; a frame is
// a timer 16 ms ahead. So what the script answers, and after how many of the
// page's milliseconds, does not depend on how late a loaded machine runs the
// page. With `touch`, #n changes just before every timer callback, the
// script's own checks included, and the callback runs only after mutation
// observers have seen the change: the script meets a change at every look.
// The page takes its title last, once its clock is in place: the title is
// what the test waits for before it settles.
std::string clocked_page(const std::string& title, const std::string& body, bool touch = false) {
  return "<!doctype html>" + body +
         "<script>(function () {"
         "  var now = 0, due = [], count = 0, pumping = false, plain = window.setTimeout;"
         "  var touch = " + std::string(touch ? "true" : "false") + ";"
         "  function pump() {"
         "    pumping = false;"
         "    if (!due.length) return;"
         "    due.sort(function (a, b) { return a.at - b.at || a.id - b.id; });"
         "    var next = due.shift();"
         "    now = Math.max(now, next.at);"
         "    if (touch) { var n = document.getElementById('n'); n.textContent = +n.textContent + 1; }"
         "    queueMicrotask(function () { next.fn.apply(null, next.args); });"
         "    wake();"
         "  }"
         "  function wake() { if (!pumping && due.length) { pumping = true; plain(pump, 0); } }"
         "  performance.now = function () { return now; };"
         "  window.setTimeout = function (fn, ms) {"
         "    var t = {id: ++count, at: now + Math.max(0, +ms || 0), fn: fn,"
         "             args: Array.prototype.slice.call(arguments, 2)};"
         "    due.push(t);"
         "    wake();"
         "    return t.id;"
         "  };"
         "  window.clearTimeout = function (id) { due = due.filter(function (t) { return t.id !== id; }); };"
         "  window.requestAnimationFrame = function (fn) {"
         "    return window.setTimeout(function () { fn(now); }, 16);"
         "  };"
         "  document.title = '" + title + "';"
         "})();</script>";
}

// A bound on the wait for the page's answer; a failure guard, not a
// measurement.
constexpr double kPageAnswerLimit = 120;

class SettleChromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pages_ = new test::PageServer();
    pages_->route("/quiet", clocked_page("quiet", "<p>nothing moves here</p>"));
    pages_->route("/mutating", clocked_page("mutating", "<p id=n>0</p>", true));
    pages_->route("/spinner",
                  clocked_page("spinner",
                               "<style>@keyframes spin { to { transform: rotate(360deg); } }"
                               "#s { width: 20px; height: 20px; background: red; animation: spin 1s linear "
                               "infinite; }</style><div id=s></div>"));
    // Runs far longer than any test, on the browser's own clock.
    pages_->route("/long-animation",
                  clocked_page("long-animation",
                               "<style>@keyframes grow { to { width: 300px; } }"
                               "#s { width: 20px; height: 20px; background: red; animation: grow 3600s linear 1; "
                               "}</style><div id=s></div>"));
    pages_->route("/overlay-busy",
                  clocked_page("overlay-busy", "<div data-Vornesk=overlay><p id=n>0</p></div>", true));
    // On the browser's own clock: the script cannot answer before its 80 ms
    // of quiet have passed.
    pages_->route("/real-clock", "<!doctype html><title>real-clock</title><p>nothing moves here</p>");
    browser_ = new test::HeadlessChromium();
  }
  static void TearDownTestSuite() {
    delete browser_;
    delete pages_;
  }

  void SetUp() override {
    handle_ = ScannerInner::create(std::filesystem::path(tmp_.path()) / "web" / "browser", browser_->port(),
                                   std::nullopt, false);
  }

  // Binds a new tab showing the page once the page list shows its title.
  void bind(const std::string& path) {
    auto id = open_tab(browser_->port(), pages_->url(path));
    ASSERT_TRUE(id.ok()) << id.error().message;
    auto listed = test::wait_tab_listed(browser_->port(), *id, pages_->url(path), path.substr(1));
    ASSERT_TRUE(listed) << path << ": " << listed.seen;
    auto state = lock_scanner_state(handle_);
    (**state).bound_tab = *id;
    // Attached here, so that a failed attach is reported as one.
    auto session = (**state).cdp.attach(*id);
    ASSERT_TRUE(session.ok()) << session.error().message;
  }

  static test::HeadlessChromium* browser_;
  static test::PageServer* pages_;
  test::TempDir tmp_;
  ScannerHandle handle_;
};

test::HeadlessChromium* SettleChromium::browser_ = nullptr;
test::PageServer* SettleChromium::pages_ = nullptr;

// On the page's clock the answers are exact: the first frame at 16 ms, then
// 80 ms of quiet; a page that keeps changing meets the 650 ms fallback before
// its next check; an animation holds the checks 30 ms apart until the first
// one past the 600 ms cap.
TEST_F(SettleChromium, AnswersByWhatThePageDoes) {
  struct Case {
    const char* path;
    const char* answer;
  };
  for (const Case& c : {Case{"/quiet", "quiet 96ms"}, Case{"/mutating", "cap 650ms"},
                        Case{"/spinner", "quiet 96ms"}, Case{"/long-animation", "cap 616ms"},
                        Case{"/overlay-busy", "quiet 96ms"}}) {
    bind(c.path);
    EXPECT_EQ(wait_page_settled_within(handle_, kPageAnswerLimit), std::optional<std::string>(c.answer)) << c.path;
    auto state = lock_scanner_state(handle_);
    EXPECT_TRUE((**state).keep_network_events);
    (**state).keep_network_events = false;
  }
}

// An evaluation that runs out of time answers none, and the next wait on the
// same page is answered: the late reply of the first is not taken for it.
TEST_F(SettleChromium, EvaluationThatRunsOutOfTimeAnswersNone) {
  bind("/real-clock");
  EXPECT_EQ(wait_page_settled_within(handle_, 0.05), std::nullopt);
  auto answer = wait_page_settled_within(handle_, kPageAnswerLimit);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("quiet ") || answer->starts_with("cap ")) << *answer;
}

TEST_F(SettleChromium, NoBoundTabAnswersNoneButKeepsTheNetworkEvents) {
  EXPECT_EQ(wait_page_settled(handle_), std::nullopt);
  EXPECT_TRUE((**lock_scanner_state(handle_)).keep_network_events);
  EXPECT_EQ(wait_page_settled(nullptr), std::nullopt);
}

}  // namespace
