// The dialog, tab, navigation and done tools against a real headless
// Chromium on pages served from 127.0.0.1: one browser for the binary, a
// fresh scanner state, controller and bound tab for every test.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "browser/cdp/http.hpp"
#include "browser/launch/window.hpp"
#include "browser/overlay_support.hpp"
#include "browser/session/bind.hpp"
#include "browser/session_support.hpp"
#include "browser/support/chromium.hpp"
#include "controller/tools/tabs.hpp"
#include "controller/tools.hpp"

namespace agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Tool = ToolOutcome (*)(Controller&, const JsonValue&, const MappingRef&);

const char* kLogo = "<html><body><p id=logo>Vornesk logo</p></body></html>";

// Records whether the page was shown again from the back-forward cache.
const char* kCachedPage = R"(<!doctype html><title>%s</title><script>
window.restored = false;
addEventListener('pageshow', e => { window.restored = e.persisted; });
</script><p>%s</p>)";

// Defines the cursor's page functions as recorders.
const char* kSpyPage = R"(<!doctype html><title>spy</title><script>
window.calls = [];
for (const name of ['Cursor', 'CursorPlace', 'CursorHide', 'CursorDown', 'CursorUp'])
  window['__Vornesk' + name] = () => { calls.push(name); return true; };
</script>)";

std::string cached_page(const std::string& name) {
  std::string page = kCachedPage;
  for (size_t at; (at = page.find("%s")) != std::string::npos;) page.replace(at, 2, name);
  return page;
}

class TabToolsChromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pages_ = new test::PageServer();
    for (const char* name : {"a", "b", "c"}) {
      test::PageServer::Route route{cached_page(name)};
      route.cache_control = "private, max-age=0";
      pages_->route(std::string("/") + name, route);
    }
    pages_->route("/spy", kSpyPage);
    browser_ = new test::HeadlessChromium();
  }
  static void TearDownTestSuite() {
    delete browser_;
    delete pages_;
  }

  void SetUp() override {
    scanner_ = ScannerInner::create(session_test::make_web(tmp_.path(), kLogo), port(), std::nullopt, false);
    auto made = Controller::create(tmp_.path(), std::nullopt, false, scanner_, nullptr);
    ASSERT_TRUE(made.ok()) << made.error().message;
    controller_ = *made;
    // Every test starts on one blank tab, bound and listed, with the title
    // Chrome gives a blank page (it has none at first).
    auto blank = open_tab(port(), "about:blank");
    ASSERT_TRUE(blank.ok()) << blank.error().message;
    for (const auto& t : list_page_targets(port()))
      if (t.value("id", "") != *blank) (void)close_target(port(), t.value("id", ""));
    auto listed = test::wait_tab_listed(port(), *blank, "about:blank", "about:blank");
    ASSERT_TRUE(listed) << listed.seen;
    with_state([&](ScannerInner& s) {
      ASSERT_TRUE(switch_tab(s, *blank, false).ok());
      s.all_tabs_text_value = s.all_tabs_text();
    });
  }

  static uint16_t port() { return browser_->port(); }
  static std::string url(const std::string& path) { return pages_->url(path); }

  template <class F>
  void with_state(F&& f) {
    auto locked = lock_scanner_state(scanner_);
    ASSERT_TRUE(locked.ok());
    f(**locked);
  }
  std::string bound() {
    std::string id;
    with_state([&](ScannerInner& s) { id = s.bound_id(); });
    return id;
  }
  JsonValue eval(const std::string& tab, const std::string& expression) {
    JsonValue v;
    with_state([&](ScannerInner& s) { v = overlay_test::eval(s.cdp, tab, expression); });
    return v;
  }
  void wait_loaded(const std::string& tab, const std::string& address) {
    with_state([&](ScannerInner& s) { overlay_test::wait_loaded(s.cdp, tab, address); });
  }
  size_t open_count() { return list_page_targets(port()).size(); }

  // A tool that sends the bound tab somewhere, then the page itself awaited
  // (on a busy machine a new renderer may take longer than the load wait),
  // and the browser's tab list showing it with the page's title.
  JsonValue go(Tool tool, const std::string& path) {
    JsonValue r = run(tool, {{"value", url(path)}});
    EXPECT_EQ(r["status"], "success") << r.dump();
    const std::string tab = bound();
    wait_loaded(tab, url(path));
    const JsonValue title = eval(tab, "document.title");
    auto listed = test::wait_tab_listed(port(), tab, url(path), title.is_string() ? title.get<std::string>() : "");
    EXPECT_TRUE(listed) << listed.seen;
    return r;
  }

  // The tool's result, or {"error": message}.
  JsonValue run(Tool tool, JsonValue action) {
    auto r = tool(*controller_, action, controller_->element_mapping());
    return r.ok() ? *r : JsonValue{{"error", r.error().message}};
  }

  // Runs a script in the bound tab that opens a popup once the evaluation
  // has returned, then waits until the scanner sees it.
  JsonValue open_popup(const std::string& script) {
    eval(bound(), "setTimeout(() => { " + script + " }, 0); 1");
    std::optional<JsonValue> dialog;
    auto deadline = Clock::now() + 20s;
    while (!dialog && Clock::now() < deadline) {
      with_state([&](ScannerInner& s) { dialog = s.pending_dialog(); });
      if (!dialog) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(dialog) << "the popup never opened: " << script;
    return dialog.value_or(JsonValue());
  }

  static test::HeadlessChromium* browser_;
  static test::PageServer* pages_;
  bridge_test::TempDir tmp_;
  ScannerHandle scanner_;
  std::shared_ptr<Controller> controller_;
};

test::HeadlessChromium* TabToolsChromium::browser_ = nullptr;
test::PageServer* TabToolsChromium::pages_ = nullptr;

TEST_F(TabToolsChromium, DialogsAreAnsweredAndThePageSeesTheAnswer) {
  go(update_tab_tool, "/a");
  const std::string tab = bound();
  const std::string none = "no popup is open on this tab - it closed, or the tab moved on: read the next input";
  EXPECT_EQ(run(dialog_tool, {{"id", 1}})["error"], none);

  // An alert: Cancel is refused and leaves it open; OK closes it. Its text
  // comes back on one line, cut at 500 characters.
  open_popup("alert('line one\\nline two ' + 'x'.repeat(600)); window.after = 'alert';");
  EXPECT_EQ(run(dialog_tool, {{"id", 2}})["error"], "an alert has only [1] OK");
  JsonValue ok = run(dialog_tool, {{"id", "1"}});
  ASSERT_EQ(ok["status"], "success") << ok.dump();
  const std::string text = "line one line two " + std::string(482, 'x');
  EXPECT_EQ(to_json_line(ok), R"({"status": "success", "tool": "dialog", "id": 1, "message": "pressed [1] OK on the alert \")" +
                                  text + "…\\\"\"}");
  EXPECT_EQ(eval(tab, "window.after"), "alert");
  EXPECT_EQ(run(dialog_tool, {{"id", 1}})["error"], none);

  // A confirm, pressed both ways.
  open_popup("window.r = confirm('Sure?');");
  EXPECT_EQ(run(dialog_tool, {{"id", 2.0}})["message"], "pressed [2] Cancel on the confirm \"Sure?\"");
  EXPECT_EQ(eval(tab, "window.r"), false);
  open_popup("window.r = confirm('Sure?');");
  EXPECT_EQ(run(dialog_tool, {{"id", true}, {"value", "ignored"}})["message"],
            "pressed [1] OK on the confirm \"Sure?\"");
  EXPECT_EQ(eval(tab, "window.r"), true);

  // A prompt gets the typed text as it is, not its own default.
  open_popup("window.r = prompt('Name?', 'preset');");
  EXPECT_EQ(run(dialog_tool, {{"id", 1}, {"value", " Ada "}})["message"],
            "typed \" Ada \" into the prompt \"Name?\" and pressed [1] OK");
  EXPECT_EQ(eval(tab, "window.r"), " Ada ");
  open_popup("window.r = prompt('Age?', 'preset');");
  EXPECT_EQ(run(dialog_tool, {{"id", 1}, {"value", 42}})["message"],
            "typed \"42\" into the prompt \"Age?\" and pressed [1] OK");
  EXPECT_EQ(eval(tab, "window.r"), "42");
  open_popup("window.r = prompt('Name?', 'preset');");
  EXPECT_EQ(run(dialog_tool, {{"id", 2}, {"value", "x"}})["message"], "pressed [2] Cancel on the prompt \"Name?\"");
  EXPECT_EQ(eval(tab, "window.r"), nullptr);

  // A confirm whose OK opens an alert: the answer succeeds and the alert is
  // the popup now pending.
  open_popup("if (confirm('Go on?')) alert('second');");
  EXPECT_EQ(run(dialog_tool, {{"id", 1}})["message"], "pressed [1] OK on the confirm \"Go on?\"");
  std::optional<JsonValue> next;
  auto deadline = Clock::now() + 20s;
  while (!next && Clock::now() < deadline) with_state([&](ScannerInner& s) { next = s.pending_dialog(); });
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["type"], "alert");
  EXPECT_EQ(run(dialog_tool, {{"id", 1}})["message"], "pressed [1] OK on the alert \"second\"");
}

TEST_F(TabToolsChromium, AFailedAnswerKeepsThePopupPendingUnlessNoneIsShowing) {
  go(update_tab_tool, "/a");
  const JsonValue record = open_popup("window.r = confirm('Kept?');");
  // An answer that never reached the browser leaves the popup pending.
  with_state([&](ScannerInner& s) { CdpConnection::TestHook::frozen(s.cdp, *s.cdp.attach(s.bound_id())); });
  EXPECT_EQ(run(dialog_tool, {{"id", 1}})["error"], std::string("Page.handleJavaScriptDialog: ") + kFrozenSentence);
  with_state([&](ScannerInner& s) {
    auto left = s.pending_dialog();
    ASSERT_TRUE(left);
    EXPECT_EQ((*left)["message"], "Kept?");
    (void)s.cdp.take_frozen(s.bound_id());
  });
  // The popup is answered behind the tool's back: the browser then says no
  // popup is showing, and the stale record is not put back.
  with_state([&](ScannerInner& s) {
    auto session = s.cdp.attach(s.bound_id());
    ASSERT_TRUE(session.ok());
    (void)s.cdp.take_dialog(*session);
    ASSERT_TRUE(s.cdp.call("Page.handleJavaScriptDialog", JsonValue{{"accept", true}}, *session, 5.0).ok());
    s.cdp.restore_dialog(*session, record);
  });
  JsonValue refused = run(dialog_tool, {{"id", 1}});
  EXPECT_NE(refused["error"], nullptr) << refused.dump();
  std::optional<JsonValue> left;
  with_state([&](ScannerInner& s) { left = s.pending_dialog(); });
  EXPECT_FALSE(left);
  EXPECT_EQ(eval(bound(), "window.r"), true);
}

TEST_F(TabToolsChromium, NewTabBlankPaintsTheLogo) {
  const std::string first = bound();
  EXPECT_EQ(to_json_line(run(new_tab_tool, {{"value", "   "}})),
            R"({"status": "success", "tool": "new_tab", "url": "", "message": "opened a new tab on a blank page"})");
  const std::string tab = bound();
  EXPECT_NE(tab, first);
  EXPECT_EQ(eval(tab, "document.getElementById('logo').textContent"), "Vornesk logo");
  EXPECT_EQ(eval(tab, "location.href"), "about:blank");
  with_state([&](ScannerInner& s) {
    EXPECT_EQ(s.listed_tabs, (std::vector<std::string>{first, tab}));
    EXPECT_NE(s.all_tabs_text_value.find("[2] (current) about:blank"), std::string::npos) << s.all_tabs_text_value;
  });
}

// The tool attaches to the tab it has just opened and navigates it at once:
// the renderer of a fresh tab crashed on that navigation until the tool
// awaited the focus emulation that attaching turns on.
TEST_F(TabToolsChromium, NewTabWithAnAddressIsBoundAndLoaded) {
  const std::string first = bound();
  JsonValue r = run(new_tab_tool, {{"value", " " + url("/b") + " "}});
  EXPECT_EQ(to_json_line(r), R"({"status": "success", "tool": "new_tab", "url": ")" + url("/b") +
                                 R"(", "message": "opened a new tab on )" + url("/b") + R"("})");
  const std::string tab = bound();
  EXPECT_NE(tab, first);
  // The tool returned after the load: the document is complete already.
  EXPECT_EQ(eval(tab, "document.readyState + ' ' + document.title"), "complete b");
  with_state([&](ScannerInner& s) {
    EXPECT_EQ(s.listed_tabs.size(), 2u);
    EXPECT_EQ(s.agent_urls[tab], url("/b"));
  });
}

TEST_F(TabToolsChromium, LocalFilesAndBrowserPagesAreRefusedAndNothingOpens) {
  const std::string tab = bound();
  const size_t before = open_count();
  for (const char* address : {"file:///etc/passwd", "chrome://settings", "  chrome-extension://x/y.html"}) {
    for (Tool tool : {new_tab_tool, update_tab_tool}) {
      JsonValue r = run(tool, {{"value", address}});
      EXPECT_EQ(r["error"],
                "only http and https addresses are allowed: the agent may not open local files, browser pages "
                "or other kinds of address")
          << address;
    }
  }
  EXPECT_EQ(open_count(), before);
  EXPECT_EQ(bound(), tab);
  EXPECT_EQ(eval(tab, "location.href"), "about:blank");
}

TEST_F(TabToolsChromium, UpdateTabLoadsAndAFragmentMoveNeedsNoLoad) {
  const std::string tab = bound();
  EXPECT_EQ(to_json_line(run(update_tab_tool, {{"value", url("/a")}})),
            R"({"status": "success", "tool": "update_tab", "url": ")" + url("/a") +
                R"(", "message": "navigated the current tab to )" + url("/a") + R"("})");
  EXPECT_EQ(eval(tab, "document.readyState + ' ' + document.title"), "complete a");
  EXPECT_EQ(run(update_tab_tool, {{"value", url("/a") + "#part"}})["status"], "success");
  EXPECT_EQ(eval(tab, "location.hash"), "#part");
  JsonValue failed = run(update_tab_tool, {{"value", "http://127.0.0.1:1/nothing"}});
  EXPECT_EQ(failed["error"].get<std::string>().rfind("could not load http://127.0.0.1:1/nothing: ", 0), 0u)
      << failed.dump();
}

TEST_F(TabToolsChromium, NavigateTabThroughHistory) {
  const std::string tab = bound();
  go(update_tab_tool, "/a");
  go(update_tab_tool, "/b");
  EXPECT_EQ(run(navigate_tab_tool, {{"value", "forward"}})["error"],
            "no page to go forward to - this tab is at the end of its history");

  // Back to a page the back-forward cache kept.
  JsonValue back = run(navigate_tab_tool, {{"value", " BACK "}});
  EXPECT_EQ(to_json_line(back), R"({"status": "success", "tool": "navigate_tab", "value": "back", "url": ")" +
                                    url("/b") + R"(", "message": "went back from )" + url("/b") +
                                    R"(. The tab is on a different page now — read the new element_tree before acting."})");
  EXPECT_EQ(eval(tab, "document.title + ' ' + window.restored"), "a true");
  EXPECT_EQ(run(navigate_tab_tool, {{"value", "Forward"}})["status"], "success");
  EXPECT_EQ(eval(tab, "document.title"), "b");

  // A history entry the page made itself is reached without a load.
  eval(tab, "history.pushState({}, '', '/b-pushed'); 1");
  EXPECT_EQ(run(navigate_tab_tool, {{"value", "back"}})["status"], "success");
  EXPECT_EQ(eval(tab, "location.pathname + ' ' + document.title"), "/b b");
  EXPECT_EQ(run(navigate_tab_tool, {{"value", "forward"}})["status"], "success");
  EXPECT_EQ(eval(tab, "location.pathname"), "/b-pushed");

  // The reload names the address the browser lists for the tab, which
  // follows the page's own move a moment later.
  auto listed = test::wait_tab_listed(port(), tab, url("/b-pushed"), "");
  ASSERT_TRUE(listed) << listed.seen;
  JsonValue reload = run(navigate_tab_tool, {{"value", "reload"}});
  EXPECT_EQ(to_json_line(reload), R"({"status": "success", "tool": "navigate_tab", "value": "reload", "url": ")" +
                                      url("/b-pushed") + R"(", "message": "reloaded )" + url("/b-pushed") + R"("})");
  // The reload asked the server for the pushed address, which it does not serve.
  EXPECT_EQ(eval(tab, "document.readyState + ' ' + document.body.textContent"), "complete not found");
}

// The load wait itself ends on the signal each kind of history move gives:
// a same-document move, a cache restore and a fresh load are all seen.
TEST_F(TabToolsChromium, TheHistoryWaitSeesEveryKindOfArrival) {
  const std::string tab = bound();
  go(update_tab_tool, "/a");
  go(update_tab_tool, "/c");
  eval(tab, "history.pushState({}, '', '/c-pushed'); 1");

  auto go = [&](int delta) {
    bool seen = false;
    with_state([&](ScannerInner& s) {
      auto session = s.cdp.attach(tab);
      ASSERT_TRUE(session.ok());
      auto history = s.cdp.call("Page.getNavigationHistory", JsonValue::object(), *session, 5.0);
      ASSERT_TRUE(history.ok());
      const int64_t at = (*history)["currentIndex"].get<int64_t>() + delta;
      (void)s.cdp.take_load_event(*session);
      (void)s.cdp.take_same_document_navigation(*session);
      ASSERT_TRUE(s.cdp.call("Page.navigateToHistoryEntry", JsonValue{{"entryId", (*history)["entries"][at]["id"]}},
                             *session, 10.0)
                      .ok());
      seen = wait_tab_loaded(s.cdp, *session, true);
    });
    return seen;
  };
  EXPECT_TRUE(go(-1));  // /c-pushed -> /c, same document
  EXPECT_EQ(eval(tab, "location.pathname"), "/c");
  EXPECT_TRUE(go(-1));  // /c -> /a, from the cache
  EXPECT_EQ(eval(tab, "window.restored"), true);
  with_state([&](ScannerInner& s) {
    auto session = s.cdp.attach(tab);
    ASSERT_TRUE(session.ok());
    ASSERT_TRUE(s.cdp.call("Page.reload", JsonValue::object(), *session, 10.0).ok());
    EXPECT_TRUE(wait_tab_loaded(s.cdp, *session));  // a fresh load
  });
}

TEST_F(TabToolsChromium, SwitchAndCloseTabsRenumber) {
  const std::string blank = bound();
  go(new_tab_tool, "/a");
  const std::string a = bound();
  go(new_tab_tool, "/b");
  const std::string b = bound();
  go(new_tab_tool, "/c");
  const std::string c = bound();
  with_state([&](ScannerInner& s) { EXPECT_EQ(s.listed_tabs, (std::vector<std::string>{blank, a, b, c})); });

  EXPECT_EQ(to_json_line(run(switch_tab_tool, {{"id", "2"}})),
            R"({"status": "success", "tool": "switch_tab", "id": 2, "message": "switched to tab [2]"})");
  EXPECT_EQ(bound(), a);
  EXPECT_EQ(run(switch_tab_tool, {{"id", 5}})["error"],
            "no tab [5] — <all_tabs> lists 4 tab(s), 1-4. Use the [n] from <all_tabs>, not an [id] from "
            "<element_tree>.");

  // Closing the agent's tab [2] binds the tab that was [3].
  EXPECT_EQ(to_json_line(run(close_tab_tool, {{"id", 2}})),
            R"({"status": "success", "tool": "close_tab", "id": 2, "message": "closed tab [2]. The remaining tabs are re-numbered — read the fresh <all_tabs> in the next input before any other tab action."})");
  EXPECT_EQ(bound(), b);
  with_state([&](ScannerInner& s) {
    EXPECT_EQ(s.all_tabs_text_value,
              "[1] about:blank - about:blank\n[2] (current) " + url("/b") + " - b\n[3] " + url("/c") + " - c");
  });

  // Closing another tab leaves the binding alone; the last tab stays.
  ASSERT_EQ(run(close_tab_tool, {{"id", 3}})["status"], "success");
  EXPECT_EQ(bound(), b);
  with_state([&](ScannerInner& s) {
    EXPECT_EQ(s.all_tabs_text_value, "[1] about:blank - about:blank\n[2] (current) " + url("/b") + " - b");
  });
  ASSERT_EQ(run(close_tab_tool, {{"id", 2}})["status"], "success");
  EXPECT_EQ(bound(), blank);
  EXPECT_EQ(run(close_tab_tool, {{"id", 1}})["error"], "cannot close the last tab - navigate it instead");
  EXPECT_EQ(open_count(), 1u);
}

TEST_F(TabToolsChromium, DoneHidesTheCursor) {
  go(update_tab_tool, "/spy");
  const std::string tab = bound();
  EXPECT_EQ(eval(tab, "calls.length"), 0);
  EXPECT_EQ(to_json_line(run(done_tool, {{"value", " booked "}})),
            R"({"status": "success", "action": "done", "tool": "done", "summary": "booked"})");
  EXPECT_EQ(eval(tab, "calls.join()"), "CursorHide");
}

}  // namespace
}  // namespace agent
