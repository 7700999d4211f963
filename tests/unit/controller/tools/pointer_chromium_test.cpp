// click, hold_click and keyboard on a real headless Chromium, on fixture
// pages whose listeners log what reached them: click counts, clicks inside
// same-site and cross-site frames, a timed hold, and keys that submit, move
// focus, type and edit.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "browser/cdp/http.hpp"
#include "browser/launch/window.hpp"
#include "browser/support/chromium.hpp"
#include "browser/support/page_server.hpp"
#include "controller/tools.hpp"
#include "controller/pointer_support.hpp"

namespace agent {
namespace {

using namespace std::chrono_literals;
using pointer_test::element;
using pointer_test::mapping_of;

// Every page starts an empty log and sets the ready flag that open() waits for.
constexpr const char* kLog = "<script>window.log = []; window.ready = true;</script>";

// One headless Chromium and one page server serve the whole suite; each test builds its own
// controller fixture and opens its own tab.
class PointerChromium : public ::testing::Test {
 protected:
  // Routes must be registered before any test opens a page.
  static void SetUpTestSuite() {
    pages_ = new test::PageServer();
    const std::string box = "position:absolute;left:20px;top:20px;width:120px;height:40px";
    // Each click and dblclick is logged with the event's detail, its click count. The button's box
    // is the rectangle kButton describes.
    pages_->route("/clicks", std::string("<!doctype html>") + kLog + "<button id=b style='" + box +
                                 "'>Go</button><script>for (const t of ['click', 'dblclick']) "
                                 "b.addEventListener(t, e => log.push(t + ':' + e.detail));</script>");
    // The hold is measured between mousedown and mouseup on the page's own event timestamps.
    pages_->route("/hold", std::string("<!doctype html>") + kLog + "<button id=b style='" + box +
                               "'>Hold</button><script>let t0 = 0;"
                               "b.addEventListener('mousedown', e => { t0 = e.timeStamp; log.push('down'); });"
                               "b.addEventListener('mouseup', e => log.push('held:' + Math.round(e.timeStamp - t0)));"
                               "</script>");
    // The framed page reports its clicks to the page around it, and says when
    // it has painted: a frame in another process takes input only from then.
    pages_->route("/inner", "<!doctype html><body style='margin:0'><button id=i style='position:absolute;left:10px;"
                            "top:10px;width:100px;height:30px' onclick=\"parent.postMessage('inner click', '*')\">In"
                            "</button><script>requestAnimationFrame(() => requestAnimationFrame(() => "
                            "parent.postMessage('painted', '*')))</script>");
    // A click on the button and Enter in the field each open an alert, which blocks the page until
    // dismissed.
    pages_->route("/alerts", std::string("<!doctype html>") + kLog + "<button id=b style='" + box +
                                 "' onclick=\"alert('clicked')\">Alert</button><input id=f onkeydown=\"if (event.key "
                                 "=== 'Enter') alert('entered')\">");
    // Every keydown reaching the document is logged; the form's submit is logged and cancelled so
    // the page stays put.
    pages_->route("/keys", std::string("<!doctype html>") + kLog +
                               "<form id=form onsubmit=\"log.push('submit'); event.preventDefault()\">"
                               "<input id=a><input id=b><input id=c><button>Send</button></form>"
                               "<script>document.addEventListener('keydown', e => log.push('down:' + e.key));"
                               "</script>");
    browser_ = new test::HeadlessChromium();
  }
  static void TearDownTestSuite() {
    delete browser_;
    delete pages_;
  }

  // The fixture is built without a tab; open() binds one. Built here, fresh for each test.
  void SetUp() override { fixture_.emplace(browser_->port()); }
  // Tests that close their own tab clear tab_, so nothing is closed twice; the close result is
  // ignored.
  void TearDown() override {
    if (!tab_.empty()) (void)close_target(browser_->port(), tab_);
  }

  Controller& controller() { return *fixture_->controller; }

  // Opens the page in a new bound tab and waits for its script to have run
  // (and for `also`, when given).
  void open(const std::string& url, const std::string& also = "true") {
    // The new tab is bound by writing it into the scanner's state, which the tools read to find
    // their target.
    auto id = open_tab(browser_->port(), url);
    ASSERT_TRUE(id.ok()) << id.error().message;
    tab_ = *id;
    lock_scanner_state(fixture_->scanner).value()->bound_tab = tab_;
    // Polls every 20 ms for up to 30 s until the page's script has run, the document has loaded
    // and `also` holds.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (evaluate("window.ready === true && document.readyState === 'complete' && (" + also + ")") == true) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "the page never became ready: " << url;
  }

  // The scanner lock is held for the whole call. Any attach or call failure yields a null JSON so
  // that comparisons fail instead of throwing; returnByValue brings back plain values.
  JsonValue evaluate(const std::string& expression) {
    auto g = lock_scanner_state(fixture_->scanner);
    ScannerInner& s = **g;
    auto session = s.cdp.attach(tab_);
    if (!session) return JsonValue();
    auto r = s.cdp.call("Runtime.evaluate", JsonValue{{"expression", expression}, {"returnByValue", true}},
                        *session, 10.0);
    if (!r) return JsonValue();
    return (*r)["result"].value("value", JsonValue());
  }

  // Waits until the page's log holds `n` entries, then answers it.
  JsonValue log_of(size_t n) {
    // Polls for up to 10 s and returns whatever log it last saw, even a short one, so a failed
    // comparison shows what did arrive.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    JsonValue log;
    while (std::chrono::steady_clock::now() < deadline) {
      log = evaluate("window.log");
      if (log.is_array() && log.size() >= n) break;
      std::this_thread::sleep_for(20ms);
    }
    return log;
  }

  // Keyboard presses need no element mapping, so an empty one is passed.
  ToolOutcome press(const std::string& value) {
    return keyboard_tool(controller(), JsonValue{{"type", "keyboard"}, {"value", value}}, mapping_of({}));
  }

  // The session's pending dialog message, dismissing it; empty when none.
  std::string take_dialog() {
    // The connection is pumped first so a dialog opened by the last input has been seen; accepting
    // it unblocks the page for later calls.
    auto g = lock_scanner_state(fixture_->scanner);
    ScannerInner& s = **g;
    auto session = s.cdp.attach(tab_);
    if (!session) return "";
    s.cdp.pump(100);
    const std::optional<JsonValue> dialog = s.cdp.open_dialog_of_target(tab_);
    if (!dialog) return "";
    std::string message = dialog->value("message", "");
    (void)s.cdp.call("Page.handleJavaScriptDialog", JsonValue{{"accept", true}}, *session, 5.0);
    return message;
  }

  static test::PageServer* pages_;
  static test::HeadlessChromium* browser_;
  std::optional<pointer_test::ControllerFixture> fixture_;
  std::string tab_;
};
// The suite's shared pointers start null until SetUpTestSuite fills them.
test::PageServer* PointerChromium::pages_ = nullptr;
test::HeadlessChromium* PointerChromium::browser_ = nullptr;

// Element 2 covers the fixture button, 120 by 40 at (20, 20), so a click lands at its centre (80,
// 40).
const JsonValue kButton{{"2", element({20, 20, 120, 40}, "Go")}};

// A single click has detail 1; a double click gives two clicks numbered 1 and 2, then a dblclick
// of 2.
TEST_F(PointerChromium, ClickAndDoubleClickFireOnceAndTwice) {
  open(pages_->url("/clicks"));
  auto once = click_tool(controller(), JsonValue{{"type", "click"}, {"id", 2}}, mapping_of(kButton));
  ASSERT_TRUE(once.ok()) << once.error().message;
  EXPECT_EQ((*once)["message"], "clicked [2] (Go)");
  EXPECT_EQ(log_of(1), JsonValue::array({"click:1"}));

  // The log is cleared so the second check sees only the double click.
  evaluate("window.log = []");
  auto twice = click_tool(controller(), JsonValue{{"type", "click"}, {"id", 2}, {"times", 2}}, mapping_of(kButton));
  ASSERT_TRUE(twice.ok()) << twice.error().message;
  EXPECT_EQ(log_of(3), JsonValue::array({"click:1", "click:2", "dblclick:2"}));
}

TEST_F(PointerChromium, ClicksLandInsideSameSiteAndCrossSiteFrames) {
  // Each host in turn serves the frame while the page keeps its own host, so one pass frames a
  // same-site page and the other a cross-site one; each pass gets its own route.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const std::string page = std::string("<!doctype html>") + kLog +
                             "<script>addEventListener('message', e => e.data === 'painted' ? "
                             "(window.framed = true) : log.push(e.data));</script>"
                             "<iframe src='" + pages_->url("/inner", host) +
                             "' style='position:absolute;left:200px;top:100px;"
                             "width:300px;height:200px;border:0'></iframe>";
    pages_->route("/framed-" + host, page);
    // Opening waits for the frame's "painted" message, which sets window.framed.
    open(pages_->url("/framed-" + host), "window.framed === true");
    // The frame's button at (10, 10) inside the frame at (200, 100).
    auto r = click_tool(controller(), JsonValue{{"id", 5}}, mapping_of(JsonValue{{"5", element({210, 110, 100, 30})}}));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(log_of(1), JsonValue::array({"inner click"}));
    (void)close_target(browser_->port(), tab_);
    tab_.clear();
  }
}

// A 0.6 s hold must keep the button down at least 550 ms by the page's clock.
TEST_F(PointerChromium, HoldClickKeepsTheButtonDownForTheHold) {
  open(pages_->url("/hold"));
  auto r = hold_click_tool(controller(), JsonValue{{"id", 2}, {"time", 0.6}}, mapping_of(kButton));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ((*r)["message"], "held [2] (Go) for 0.6s");
  JsonValue log = log_of(2);
  ASSERT_EQ(log.size(), 2u) << log.dump();
  EXPECT_EQ(log[0], "down");
  const std::string held = log[1].get<std::string>();
  ASSERT_EQ(held.rfind("held:", 0), 0u) << held;
  EXPECT_GE(std::stoi(held.substr(5)), 550) << held;  // the page's own clock, not ours
}

// Tab moves focus from a to b and Shift+Tab back. The log shows Shift's own keydown before its
// Tab, and Enter in a field submits the form after its keydown.
TEST_F(PointerChromium, KeysSubmitEscapeAndMoveFocus) {
  open(pages_->url("/keys"));
  evaluate("a.focus()");
  ASSERT_TRUE(press("tab").ok());
  EXPECT_EQ(evaluate("document.activeElement.id"), "b");
  ASSERT_TRUE(press("shift+tab").ok());
  EXPECT_EQ(evaluate("document.activeElement.id"), "a");
  ASSERT_TRUE(press("esc").ok());
  auto enter = press("enter");
  ASSERT_TRUE(enter.ok()) << enter.error().message;
  EXPECT_EQ(log_of(6), JsonValue::array({"down:Tab", "down:Shift", "down:Tab", "down:Escape", "down:Enter", "submit"}));
}

// Shift+a types "A", "!" types itself, and "space" types a space, giving "A!b 1".
TEST_F(PointerChromium, KeysTypeCharactersAndEditOnce) {
  open(pages_->url("/keys"));
  evaluate("a.focus()");
  for (const char* key : {"shift+a", "!", "b", "space", "1"}) ASSERT_TRUE(press(key).ok()) << key;
  EXPECT_EQ(evaluate("a.value"), "A!b 1");

  // Each editing shortcut acts once: select all, copy, paste at the end
  // doubles the text exactly once; undo takes the paste back.
  evaluate("b.value = 'hello world'; b.focus(); b.setSelectionRange(11, 11)");
  ASSERT_TRUE(press("ctrl+a").ok());
  EXPECT_EQ(evaluate("[b.selectionStart, b.selectionEnd]"), JsonValue::array({0, 11}));
  ASSERT_TRUE(press("ctrl+c").ok());
  ASSERT_TRUE(press("end").ok());
  ASSERT_TRUE(press("ctrl+v").ok());
  EXPECT_EQ(evaluate("b.value"), "hello worldhello world");
  ASSERT_TRUE(press("ctrl+z").ok());
  EXPECT_EQ(evaluate("b.value"), "hello world");
}

// The click and Enter must still come back ok although the alert they open blocks the page.
TEST_F(PointerChromium, AClickOrEnterThatOpensAnAlertStillReleases) {
  open(pages_->url("/alerts"));
  auto click = click_tool(controller(), JsonValue{{"id", 2}}, mapping_of(kButton));
  ASSERT_TRUE(click.ok()) << click.error().message;
  EXPECT_EQ(take_dialog(), "clicked");

  evaluate("f.focus()");
  auto enter = press("enter");
  ASSERT_TRUE(enter.ok()) << enter.error().message;
  EXPECT_EQ(take_dialog(), "entered");
  // The page answers again once the popup is gone.
  EXPECT_EQ(evaluate("1 + 1"), 2);
}

}  // namespace
}  // namespace agent
