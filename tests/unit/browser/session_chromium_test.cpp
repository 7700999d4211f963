// The session services against a real headless Chromium on pages served from
// 127.0.0.1: the open-tabs text and tab numbers, the logo page painted only
// into blank tabs, pictures of tabs, and the popup view of real dialogs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "browser/cdp/http.hpp"
#include "browser/launch/window.hpp"
#include "browser/session/scanner_inner.hpp"
#include "browser/support/chromium.hpp"
#include "browser/support/page_server.hpp"
#include "session_support.hpp"

using namespace agent;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Every test shares one headless Chromium and one page server built for the suite, but gets its
// own scanner state, held locked through guard_ for the whole test, and starts from a single blank
// tab.
class SessionChromium : public ::testing::Test {
 protected:
  // Runs once for all tests in the suite; TearDownTestSuite deletes both objects, the browser
  // first.
  static void SetUpTestSuite() {
    pages_ = new test::PageServer();
    pages_->route("/alpha", "<!doctype html><title>Alpha</title><p id=t>alpha page</p>");
    pages_->route("/beta", "<!doctype html><title>Beta</title><p>beta page</p>");
    browser_ = new test::HeadlessChromium();
  }
  static void TearDownTestSuite() {
    delete browser_;
    delete pages_;
  }

  void SetUp() override {
    // The logo's line break and indentation come back as one space ("Vornesk logo" in the logo
    // test), so show_blank_page collapses whitespace before painting.
    handle_ = ScannerInner::create(session_test::make_web(tmp_.path(), "<html>\n <body>\n  <p id=logo>Vornesk\n logo</p>\n </body>\n</html>\n"),
                                   browser_->port(), std::nullopt, false);
    // The guard keeps the scanner state locked until the fixture is destroyed; s() dereferences
    // it, so each helper below runs under that lock.
    guard_.emplace(lock_scanner_state(handle_).value());
    // Every test starts on one blank tab, listed with the title Chrome gives
    // a blank page (it has none at first).
    auto blank = open_tab(port(), "about:blank");
    ASSERT_TRUE(blank.ok()) << blank.error().message;
    blank_ = *blank;
    // Every page target but the new blank one is closed, so tab [1] in each test is that blank
    // tab.
    for (const auto& t : list_page_targets(port()))
      if (t.value("id", "") != blank_) (void)close_target(port(), t.value("id", ""));
    // The listing wait converts to false on timeout, and its `seen` text is printed so the failure
    // shows what the list held instead.
    auto listed = test::wait_tab_listed(port(), blank_, "about:blank", "about:blank");
    ASSERT_TRUE(listed) << listed.seen;
  }

  ScannerInner& s() { return **guard_; }
  uint16_t port() const { return browser_->port(); }

  // Opens a tab and waits until the page list shows its title.
  std::string open(const std::string& path, const std::string& title) {
    // open_tab answers before the page has loaded; waiting for the title keeps the tab text that
    // later tests compare deterministic.
    auto id = open_tab(port(), pages_->url(path));
    if (!id.ok()) {
      ADD_FAILURE() << id.error().message;
      return {};
    }
    // A listing timeout records a failure but still returns the id, so the test goes on with it.
    auto listed = test::wait_tab_listed(port(), *id, pages_->url(path), title);
    EXPECT_TRUE(listed) << listed.seen;
    return *id;
  }

  JsonValue evaluate(const std::string& tab, const std::string& expression) {
    // Each call attaches afresh and uses that session for one evaluation; returnByValue makes the
    // result carry the value itself, and a failed call answers a null JsonValue so the caller's
    // comparison fails.
    auto session = s().cdp.attach(tab);
    EXPECT_TRUE(session.ok());
    auto r = s().cdp.call("Runtime.evaluate", JsonValue{{"expression", expression}, {"returnByValue", true}},
                          *session, 20.0);
    EXPECT_TRUE(r.ok()) << expression << ": " << r.error().message;
    return r.ok() ? (*r)["result"].value("value", JsonValue()) : JsonValue();
  }

  std::string first_tab() const { return blank_; }

  static test::HeadlessChromium* browser_;
  static test::PageServer* pages_;
  bridge_test::TempDir tmp_;
  ScannerHandle handle_;
  std::string blank_;
  std::optional<ScannerState::Guard> guard_;
};

test::HeadlessChromium* SessionChromium::browser_ = nullptr;
test::PageServer* SessionChromium::pages_ = nullptr;

}  // namespace

TEST_F(SessionChromium, OpenTabsTextAndTabNumbers) {
  const std::string blank = first_tab();
  const std::string alpha = open("/alpha", "Alpha");
  const std::string beta = open("/beta", "Beta");
  s().bound_tab = alpha;

  // all_tabs_text also fills listed_tabs, the numbering that tab_for_number resolves against until
  // the next call.
  std::string first = s().all_tabs_text();
  ASSERT_EQ(s().listed_tabs.size(), 3u) << first;
  // Numbered oldest first: the blank tab, then the tabs in the order they
  // were opened.
  EXPECT_EQ(s().listed_tabs, (std::vector<std::string>{blank, alpha, beta}));
  EXPECT_EQ(first, "[1] about:blank - about:blank\n[2] (current) " + pages_->url("/alpha") + " - Alpha\n[3] " +
                       pages_->url("/beta") + " - Beta");

  // Activating tabs reorders "/json/list"; the numbers stay.
  for (const auto& tab : {blank, beta, alpha}) {
    ASSERT_TRUE(s().cdp.call("Target.activateTarget", JsonValue{{"targetId", tab}}, std::nullopt, 10.0).ok());
    EXPECT_EQ(s().all_tabs_text(), first);
  }

  // The numbers still come from the list made before the close, so [1] names the closed blank tab
  // and fails, while [3] still maps to beta and [0] is rejected.
  ASSERT_TRUE(close_target(port(), blank).ok());
  auto closed = s().tab_for_number(1);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message,
            "tab [1] has been closed since that list was made - read the fresh <all_tabs> in the next input "
            "before acting on a tab");
  EXPECT_EQ(*s().tab_for_number(3), beta);
  EXPECT_EQ(s().tab_for_number(0).error().message, "tab numbers start at [1] - there is no tab [0]");

  // A fresh text renumbers the two tabs left from 1: alpha becomes [1], and [3] is now past the
  // end of a two-tab list.
  EXPECT_EQ(s().all_tabs_text(),
            "[1] (current) " + pages_->url("/alpha") + " - Alpha\n[2] " + pages_->url("/beta") + " - Beta");
  EXPECT_EQ(*s().tab_for_number(1), alpha);
  EXPECT_EQ(s().tab_for_number(3).error().message, "no tab [3] - the tab list has 2 tab(s)");
  EXPECT_EQ(s().bound_tab_url(), pages_->url("/alpha"));

  // Without a bridge a new tab is an about:blank tab over DevTools.
  auto fresh = ScannerInner::bridge_new_tab(nullptr, port());
  ASSERT_TRUE(fresh.ok()) << fresh.error().message;
  EXPECT_TRUE(ScannerInner::tab_is_open(nullptr, port(), *fresh));
}

TEST_F(SessionChromium, LogoIsPaintedOnlyIntoBlankTabs) {
  // Nothing is painted before a tab is bound; on the blank tab the logo is written into the page,
  // on a loaded page the page stays as it was.
  EXPECT_EQ(s().show_blank_page().error().message, "no tab bound yet");

  const std::string blank = first_tab();
  s().bound_tab = blank;
  ASSERT_TRUE(s().show_blank_page().ok());
  EXPECT_EQ(evaluate(blank, "document.getElementById('logo').textContent"), "Vornesk logo");
  EXPECT_EQ(evaluate(blank, "location.href"), "about:blank");  // painted, not navigated

  const std::string alpha = open("/alpha", "Alpha");
  s().bound_tab = alpha;
  ASSERT_TRUE(s().show_blank_page().ok());
  EXPECT_EQ(evaluate(alpha, "document.getElementById('logo') === null && document.title"), "Alpha");

  // A tab that went away: the attach's own message.
  s().bound_tab = "0123456789ABCDEF0123456789ABCDEF";
  auto gone = s().show_blank_page();
  ASSERT_FALSE(gone.ok());
  EXPECT_FALSE(gone.error().message.empty());
}

TEST_F(SessionChromium, PicturesOfTabs) {
  const std::string alpha = open("/alpha", "Alpha");
  // scrape_frame answers an optional base64 JPEG; once the tab is closed it answers nothing.
  auto frame = s().scrape_frame(alpha);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->rfind("/9j/", 0), 0u);  // base64 of a JPEG's first bytes
  ASSERT_TRUE(close_target(port(), alpha).ok());
  EXPECT_FALSE(s().scrape_frame(alpha));
}

TEST_F(SessionChromium, PopupViewOfRealDialogs) {
  const std::string alpha = open("/alpha", "Alpha");
  s().bound_tab = alpha;
  auto session = s().cdp.attach(alpha);
  ASSERT_TRUE(session.ok());
  const std::string head =
      "A popup is open on this tab: the page is frozen and cannot be scanned until it is answered. "
      "Answer it with `dialog`.\n";
  // Each dialog opens from a zero-delay timer so the evaluate call returns before the page is
  // held; the view trims the alert text ('  Saved  ' to "Saved"), turns the confirm's newline into
  // a space, and trims the prompt's default (' Ann ' to "Ann").
  struct Case {
    const char* script;
    std::string view;
  } cases[] = {
      {"setTimeout(() => alert('  Saved  '), 0)", head + "alert: \"Saved\"\n[1] OK"},
      {"setTimeout(() => confirm('Leave this page?\\n[1] OK'), 0)",
       head + "confirm: \"Leave this page? [1] OK\"\n[1] OK\n[2] Cancel"},
      {"setTimeout(() => prompt('Your name?', ' Ann '), 0)",
       head + "prompt: \"Your name?\"\na text box holding \"Ann\": `dialog`'s value is typed into it before OK\n"
              "[1] OK\n[2] Cancel"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(s().pending_dialog());
    evaluate(alpha, c.script);
    std::optional<JsonValue> dialog;
    // The dialog opens asynchronously, so pending_dialog is polled every 20 ms for up to 30 s.
    for (auto deadline = Clock::now() + 30s; !dialog && Clock::now() < deadline;) {
      dialog = s().pending_dialog();
      if (!dialog) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(dialog) << c.script;
    std::string type = (*dialog)["type"].get<std::string>();
    // render_dialog answers the one-line note and also fills dialog_view and all_tabs_text_value,
    // which the next two checks read.
    EXPECT_EQ(render_dialog(s(), *dialog),
              "a JavaScript " + type + " holds the page: the popup is shown in place of the scan");
    EXPECT_EQ(s().dialog_view, c.view);
    EXPECT_EQ(s().all_tabs_text_value, "[1] about:blank - about:blank\n[2] (current) " + pages_->url("/alpha") + " - Alpha");

    // The dialog is accepted and the connection drained until none is pending, so the next case
    // starts from the empty state that its first check asserts.
    ASSERT_TRUE(s().cdp.call("Page.handleJavaScriptDialog", JsonValue{{"accept", true}}, *session, 10.0).ok());
    for (auto deadline = Clock::now() + 10s; s().pending_dialog() && Clock::now() < deadline;)
      s().cdp.drain(100);
  }
}
