// The DevTools connection against a real headless Chromium on pages served
// from 127.0.0.1. Tests that crash, freeze or kill the browser start one of
// their own; the rest share one browser and open their own tabs.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "browser/cdp/connection.hpp"
#include "browser/cdp/http.hpp"
#include "browser/support/chromium.hpp"
#include "browser/support/page_server.hpp"

namespace agent {
namespace {

using test::HeadlessChromium;
using test::PageServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Target is the id that Target.createTarget returned. Session is the id that attach returned.
// Session stays empty if attaching failed, and both stay empty if creating the tab failed.
struct Tab {
  std::string target;
  std::string session;
};

// Reads only result.value of a returnByValue evaluation. A failed call is recorded with
// ADD_FAILURE, which does not stop the test, and gives back a null JsonValue. A reply without
// result or value also yields null, so callers' comparisons fail on their own.
JsonValue evaluate(CdpConnection& c, const std::string& session, const std::string& expression,
                   double time_limit = 10.0) {
  auto r = c.call("Runtime.evaluate", JsonValue{{"expression", expression}, {"returnByValue", true}},
                  session, time_limit);
  if (!r) ADD_FAILURE() << expression << ": " << r.error().message;
  return r ? r->value("result", JsonValue::object()).value("value", JsonValue()) : JsonValue();
}

// Opens a tab on `url`, attaches to it and waits for the page to load.
Tab open_tab(CdpConnection& c, const std::string& url) {
  // Sent with no session, so the tab is created at browser level rather than inside any page.
  auto created = c.call("Target.createTarget", JsonValue{{"url", url}}, std::nullopt, 10.0);
  if (!created) {
    ADD_FAILURE() << created.error().message;
    return {};
  }
  // The session is filled in only after attach succeeds, so a failed attach hands back a tab that
  // can still be closed by target id.
  Tab tab{(*created)["targetId"].get<std::string>(), ""};
  auto s = c.attach(tab.target);
  if (!s) {
    ADD_FAILURE() << s.error().message;
    return tab;
  }
  tab.session = *s;
  // A busy machine can be slow to start the tab's renderer: single probes may
  // time out; only a tab that never loads is a failure.
  const std::string want = "complete " + url;
  // The whole wait is capped at 60 s, while each probe has its own 10 s limit. A probe that times
  // out or fails just leads to another round. The page counts as loaded only when readyState and
  // href read exactly "complete " followed by the url asked for, so a page still loading or on
  // another address keeps the loop going.
  auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    auto r = c.call("Runtime.evaluate",
                    JsonValue{{"expression", "document.readyState + ' ' + location.href"}, {"returnByValue", true}},
                    tab.session, 10.0);
    if (r && (*r)["result"].value("value", JsonValue()) == want) return tab;
    std::this_thread::sleep_for(20ms);
  }
  // The tab is returned even when it never loaded, so the caller can still close it.
  ADD_FAILURE() << "the tab never loaded " << url;
  return tab;
}

// The result is ignored: a tab that is already gone must not fail the test here.
void close_tab(CdpConnection& c, const Tab& tab) {
  (void)c.call("Target.closeTarget", JsonValue{{"targetId", tab.target}}, std::nullopt, 5.0);
}

const char* kPlainPage = "<!doctype html><title>plain</title><p>hello</p>";
// The beforeunload handler calls preventDefault and sets returnValue, so leaving the page raises a
// prompt. The body is as tall as the viewport so that the clicks at (20, 20) land inside it.
const char* kLeavePage =
    "<!doctype html><title>leave</title><body style='height:100vh'>"
    "<script>addEventListener('beforeunload', e => { e.preventDefault(); e.returnValue = ''; });</script>";

class CdpBrowser : public ::testing::Test {
 protected:
  // One page server and one browser are created before the first CdpBrowser test and shared by all
  // of them. Each test opens its own tabs on them.
  static void SetUpTestSuite() {
    pages_ = new PageServer();
    pages_->route("/plain", kPlainPage);
    pages_->route("/other", "<!doctype html><title>other</title>");
    pages_->route("/leave", kLeavePage);
    browser_ = new HeadlessChromium();
  }
  static void TearDownTestSuite() {
    // The browser is deleted before the page server. The pointers are reset so that no later use
    // reaches freed objects.
    delete browser_;
    delete pages_;
    browser_ = nullptr;
    pages_ = nullptr;
  }
  static HeadlessChromium* browser_;
  static PageServer* pages_;
};
HeadlessChromium* CdpBrowser::browser_ = nullptr;
PageServer* CdpBrowser::pages_ = nullptr;

TEST_F(CdpBrowser, RequestIdsGenerationsAndTheHttpEndpoints) {
  // The constructor takes only a port. The first call opens the socket, and that call gets request
  // id 1.
  CdpConnection conn(browser_->port());
  ASSERT_TRUE(conn.call("Browser.getVersion", JsonValue::object(), std::nullopt, 5.0).ok());
  EXPECT_EQ(conn.router().last_id(), 1u);
  auto version = conn.call("Browser.getVersion", JsonValue::object(), std::nullopt, 5.0);
  ASSERT_TRUE(version.ok());
  EXPECT_TRUE((*version)["product"].get<std::string>().find("Chrome") != std::string::npos);
  EXPECT_EQ(conn.router().last_id(), 2u);
  // Disconnecting raises the generation from 0 to 1. The next call reconnects without raising it
  // again, and ids keep counting across the reconnect (3, not 1).
  conn.disconnect();
  EXPECT_EQ(conn.generation(), 1u);
  EXPECT_FALSE(conn.connected());
  ASSERT_TRUE(conn.call("Browser.getVersion", JsonValue::object(), std::nullopt, 5.0).ok());
  EXPECT_EQ(conn.router().last_id(), 3u);
  EXPECT_EQ(conn.generation(), 1u);

  // A reply that arrives for another request while a call waits is held by
  // its id, not taken for the call's own.
  ASSERT_TRUE(conn.send_and_forget("Target.getTargets", JsonValue::object(), std::nullopt).ok());
  const uint64_t other = conn.router().last_id();
  // Settling the id makes its reply be held under that id rather than dropped, as the held_reply
  // check below shows.
  conn.router().settle(other);  // as if another reader will come back for it
  auto own = conn.call("Browser.getVersion", JsonValue::object(), std::nullopt, 5.0);
  ASSERT_TRUE(own.ok());
  EXPECT_TRUE(own->contains("product"));
  ASSERT_NE(conn.router().held_reply(other), nullptr);
  EXPECT_TRUE((*conn.router().held_reply(other))["result"].contains("targetInfos"));

  auto id = devtools_ws_url(browser_->port());
  ASSERT_TRUE(id.has_value());
  EXPECT_FALSE(id->empty());

  Tab tab = open_tab(conn, pages_->url("/plain"));
  EXPECT_TRUE(target_listed(browser_->port(), tab.target));
  // Attaching again to a target that is already attached returns the existing session rather than
  // a new one.
  auto again = conn.attach(tab.target);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, tab.session);
  for (const auto& page : list_page_targets(browser_->port())) EXPECT_EQ(page["type"], "page");
  // close_target goes through the HTTP endpoint and reports whether the target was closed, so
  // afterwards the target is no longer listed.
  auto closed = close_target(browser_->port(), tab.target);
  ASSERT_TRUE(closed.ok()) << closed.error().message;
  EXPECT_TRUE(*closed);
  EXPECT_FALSE(target_listed(browser_->port(), tab.target));

  // A protocol error is reported as the method, an arrow and the error JSON. It is not a
  // connection loss, and the socket stays open.
  auto bad = conn.attach("no-such-target");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message.rfind("Target.attachToTarget -> {", 0), 0u) << bad.error().message;
  EXPECT_FALSE(bad.error().connection_lost());
  EXPECT_TRUE(conn.connected());
}

TEST_F(CdpBrowser, TimedOutCallLeavesALateReplyThatIsDropped) {
  CdpConnection conn(browser_->port());
  Tab tab = open_tab(conn, pages_->url("/plain"));
  // The promise waits for the page's `release`, so the call runs out of time.
  auto slow = conn.call("Runtime.evaluate",
                        JsonValue{{"expression", "new Promise(r => { window.release = r; })"}, {"awaitPromise", true}},
                        tab.session, 0.05);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().message, "Runtime.evaluate timed out");
  EXPECT_FALSE(slow.error().connection_lost());
  // No command was sent after the timed-out evaluate, so the last id is that call's id.
  const uint64_t late_id = conn.router().last_id();
  EXPECT_TRUE(conn.router().is_abandoned(late_id));

  // Released, the late reply goes out before the reply to any later command.
  EXPECT_EQ(evaluate(conn, tab.session, "window.release(7); 1"), 1);
  EXPECT_EQ(evaluate(conn, tab.session, "1 + 1"), 2);
  EXPECT_FALSE(conn.router().is_abandoned(late_id));
  EXPECT_EQ(conn.router().held_reply_count(), 0u);
  close_tab(conn, tab);
}

TEST_F(CdpBrowser, HugeRepliesAndLoneSurrogatesKeepTheConnection) {
  CdpConnection conn(browser_->port());
  Tab tab = open_tab(conn, pages_->url("/plain"));
  // 32 MiB of text is read in a single reply, with a 120 s limit. size_t{32} << 20 is 33554432
  // characters.
  auto big = evaluate(conn, tab.session, "'x'.repeat(32 * 1024 * 1024)", 120.0);
  ASSERT_TRUE(big.is_string());
  EXPECT_EQ(big.get_ref<const std::string&>().size(), size_t{32} << 20);
  // The browser writes half a surrogate pair as a bare "\ud83d" escape.
  EXPECT_EQ(evaluate(conn, tab.session, "'a' + '\\ud83d\\ude00'.slice(0, 1) + 'b'"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(evaluate(conn, tab.session, "'\\ud83d\\ude00'"), "\xF0\x9F\x98\x80");
  EXPECT_TRUE(conn.connected());
  // Generation 0 shows that neither reply forced a reconnect.
  EXPECT_EQ(conn.generation(), 0u);
  close_tab(conn, tab);
}

TEST_F(CdpBrowser, DialogIsRecordedAndGatesTheSessionUntilAnswered) {
  CdpConnection conn(browser_->port());
  Tab tab = open_tab(conn, pages_->url("/plain"));

  // The dialog opens while the command is in flight: the page is frozen, so
  // the call ends on the dialog instead of waiting out its time limit.
  auto opened = conn.call("Runtime.evaluate", JsonValue{{"expression", "alert('  hello  ')"}}, tab.session, 20.0);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message, std::string("Runtime.evaluate: ") + kDialogOpenSentence);
  EXPECT_FALSE(opened.error().connection_lost());
  ASSERT_NE(conn.guards().open_dialog(tab.session), nullptr);
  EXPECT_EQ((*conn.guards().open_dialog(tab.session))["type"], "alert");
  EXPECT_EQ((*conn.guards().open_dialog(tab.session))["message"], "  hello  ");

  // While the dialog is open, keyUp and mouseReleased are answered with {} without being sent, and
  // keyDown is refused. The unchanged last id proves that none of the three reached the browser.
  const uint64_t before = conn.router().last_id();
  auto key_up = conn.call("Input.dispatchKeyEvent", JsonValue{{"type", "keyUp"}, {"key", "a"}}, tab.session, 5.0);
  ASSERT_TRUE(key_up.ok());
  EXPECT_EQ(*key_up, JsonValue::object());
  auto release = conn.call("Input.dispatchMouseEvent",
                           JsonValue{{"type", "mouseReleased"}, {"x", 5}, {"y", 5}, {"button", "left"}},
                           tab.session, 5.0);
  ASSERT_TRUE(release.ok());
  auto key_down = conn.call("Input.dispatchKeyEvent", JsonValue{{"type", "keyDown"}, {"key", "a"}}, tab.session, 5.0);
  ASSERT_FALSE(key_down.ok());
  EXPECT_EQ(key_down.error().message, std::string("Input.dispatchKeyEvent: ") + kDialogOpenSentence);
  EXPECT_EQ(conn.router().last_id(), before);  // none of these was sent

  // Answering the dialog is let through. The open dialog is cleared only once its close event is
  // drained, hence the polling loop of up to 5 s.
  auto answer = conn.call("Page.handleJavaScriptDialog", JsonValue{{"accept", true}}, tab.session, 5.0);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  auto deadline = Clock::now() + 5s;
  while (conn.guards().open_dialog(tab.session) && Clock::now() < deadline) conn.drain(100);
  EXPECT_EQ(conn.guards().open_dialog(tab.session), nullptr);
  EXPECT_EQ(evaluate(conn, tab.session, "2 + 3"), 5);
  EXPECT_EQ(conn.router().held_reply_count(), 0u);
  close_tab(conn, tab);
}

TEST_F(CdpBrowser, BeforeUnloadIsAcceptedWithANotice) {
  CdpConnection conn(browser_->port());
  Tab tab = open_tab(conn, pages_->url("/leave"));
  // A beforeunload prompt needs the page to have seen a user gesture.
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    auto r = conn.call("Input.dispatchMouseEvent",
                       JsonValue{{"type", type}, {"x", 20}, {"y", 20}, {"button", "left"}, {"clickCount", 1}},
                       tab.session, 5.0);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  auto nav = conn.call("Page.navigate", JsonValue{{"url", pages_->url("/other")}}, tab.session, 15.0);
  ASSERT_TRUE(nav.ok()) << nav.error().message;
  auto deadline = Clock::now() + 10s;
  while (conn.notices().empty() && Clock::now() < deadline) conn.drain(100);
  // There is exactly one notice and no dialog is left open: the beforeunload prompt was accepted
  // without the test answering it.
  ASSERT_EQ(conn.notices().size(), 1u);
  EXPECT_EQ(conn.notices().front(), "the page opened a JavaScript beforeunload and it was accepted");
  EXPECT_EQ(conn.guards().open_dialog_count(), 0u);
  deadline = Clock::now() + 10s;
  // The navigation is allowed to finish for up to 10 s before the path is compared.
  while (Clock::now() < deadline && evaluate(conn, tab.session, "location.pathname") != "/other")
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(evaluate(conn, tab.session, "location.pathname"), "/other");
  close_tab(conn, tab);
}

TEST_F(CdpBrowser, TabThatClosesItselfDuringACallIsNoCrash) {
  CdpConnection conn(browser_->port());
  Tab tab = open_tab(conn, pages_->url("/plain"));
  // The page closes its own window while the call waits for an answer that
  // never comes.
  auto r = conn.call("Runtime.evaluate",
                     JsonValue{{"expression", "new Promise(() => setTimeout(() => window.close(), 50))"},
                               {"awaitPromise", true}},
                     tab.session, 20.0);
  // A tab closed by its own script ends the call with the closed-while-read sentence. It is not
  // recorded as a crash. The target-to-session mapping is dropped and the connection stays up.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, std::string("Runtime.evaluate: ") + kClosedWhileReadSentence);
  EXPECT_FALSE(conn.take_crashed(tab.target));
  EXPECT_FALSE(conn.session_of(tab.target).has_value());
  EXPECT_FALSE(target_listed(browser_->port(), tab.target));
  EXPECT_TRUE(conn.connected());
}

TEST_F(CdpBrowser, NavigationIsTrackedUntilTheLoadEvent) {
  CdpConnection conn(browser_->port());
  Tab tab = open_tab(conn, pages_->url("/plain"));
  // Clearing first keeps the load event from open_tab from satisfying the wait below.
  conn.clear_events();
  auto nav = conn.call("Page.navigate", JsonValue{{"url", pages_->url("/other")}}, tab.session, 15.0);
  ASSERT_TRUE(nav.ok()) << nav.error().message;
  auto deadline = Clock::now() + 10s;
  bool loaded = false;
  while (!loaded && Clock::now() < deadline) {
    conn.drain(100);
    // take_load_event consumes the load event, so the loop stops at the first load of this
    // session.
    loaded = conn.take_load_event(tab.session);
  }
  EXPECT_TRUE(loaded);
  EXPECT_FALSE(conn.is_navigating(tab.session));
  // Taking the load event leaves the frameNavigated events of this session in the queue.
  EXPECT_TRUE(conn.take_events("Page.frameNavigated", tab.session).size() >= 1u);
  close_tab(conn, tab);
}

// This test runs its own browser and page server because it kills the browser.
TEST(CdpBrowserAlone, KillingTheBrowserMidCallLosesTheConnection) {
  PageServer pages;
  pages.route("/plain", kPlainPage);
  HeadlessChromium browser;
  CdpConnection conn(browser.port());
  Tab tab = open_tab(conn, pages.url("/plain"));
  // A notice pushed before the loss must survive it: the count is still 1 afterwards.
  conn.push_notice("seen before");
  // The browser dies once the page runs the command (it renames the tab).
  std::thread killer([&] {
    (void)test::wait_tab_listed(browser.port(), tab.target, "", "waiting");
    browser.kill();
  });
  auto r = conn.call("Runtime.evaluate",
                     JsonValue{{"expression", "new Promise(() => { document.title = 'waiting'; })"}, {"awaitPromise", true}},
                     tab.session, 30.0);
  killer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Runtime.evaluate: connection lost");
  EXPECT_TRUE(r.error().connection_lost());
  EXPECT_FALSE(conn.connected());
  // Losing the connection raises the generation and forgets every attached session.
  EXPECT_EQ(conn.generation(), 1u);
  EXPECT_TRUE(conn.attached_sessions().empty());
  EXPECT_EQ(conn.notices().size(), 1u);

  // The next call tries to reconnect through GET /json/version. The refused request is itself
  // reported as a connection loss.
  auto again = conn.call("Browser.getVersion", JsonValue::object(), std::nullopt, 5.0);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "GET /json/version: Connection refused");
  EXPECT_TRUE(again.error().connection_lost());
}

TEST(CdpBrowserAlone, BusyPageIsMarkedFrozenWithinTheProbeDeadline) {
  PageServer pages;
  pages.route("/plain", kPlainPage);
  HeadlessChromium browser;
  CdpConnection conn(browser.port());
  Tab tab = open_tab(conn, pages.url("/plain"));
  // The returned watch is kept alive for the whole test, so the session is under freeze watch for
  // every call below.
  auto watch = conn.watch_for_freeze(tab.session);

  // A healthy page answers the probe, so a slow command runs past the probe
  // deadline to its own reply.
  auto slow = conn.call("Runtime.evaluate",
                        JsonValue{{"expression", "new Promise(r => setTimeout(() => r(9), 6500))"},
                                  {"awaitPromise", true}, {"returnByValue", true}},
                        tab.session, 20.0);
  ASSERT_TRUE(slow.ok()) << slow.error().message;
  EXPECT_EQ((*slow)["result"]["value"], 9);
  EXPECT_FALSE(conn.guards().is_frozen(tab.session));

  // The endless loop is sent without waiting, which leaves the renderer busy for the calls that
  // follow.
  ASSERT_TRUE(conn.send_and_forget("Runtime.evaluate", JsonValue{{"expression", "for (;;) {}"}}, tab.session).ok());
  // The busy page is given up on by the probe, long before the call's own limit.
  auto stuck = conn.call("Runtime.evaluate", JsonValue{{"expression", "2"}}, tab.session, 30.0);
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error().message, std::string("Runtime.evaluate: ") + kFrozenSentence);
  EXPECT_FALSE(stuck.error().connection_lost());
  EXPECT_TRUE(conn.guards().is_frozen(tab.session));

  // Once the page is frozen, calls are refused without being sent, as the unchanged last id shows.
  // take_frozen reports the freeze once.
  const uint64_t before = conn.router().last_id();
  auto refused = conn.call("DOM.getDocument", JsonValue::object(), tab.session, 30.0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, std::string("DOM.getDocument: ") + kFrozenSentence);
  EXPECT_EQ(conn.router().last_id(), before);
  EXPECT_TRUE(conn.take_frozen(tab.target));
  EXPECT_FALSE(conn.take_frozen(tab.target));
  EXPECT_TRUE(conn.connected());
}

TEST(CdpBrowserAlone, RendererCrashFromASecondClientIsRecorded) {
  PageServer pages;
  pages.route("/plain", kPlainPage);
  HeadlessChromium browser;
  CdpConnection conn(browser.port());
  Tab tab = open_tab(conn, pages.url("/plain"));

  // A second client crashes the renderer. The first connection learns of it only from the events
  // it drains.
  CdpConnection other(browser.port());
  auto s2 = other.attach(tab.target);
  ASSERT_TRUE(s2.ok()) << s2.error().message;
  ASSERT_TRUE(other.send_and_forget("Page.crash", JsonValue::object(), *s2).ok());

  auto deadline = Clock::now() + 10s;
  while (!conn.guards().has_crashed(tab.target) && Clock::now() < deadline) conn.drain(100);
  ASSERT_TRUE(conn.guards().has_crashed(tab.target));
  EXPECT_TRUE(conn.guards().is_dead(tab.session));
  EXPECT_FALSE(conn.session_of(tab.target).has_value());

  auto r = conn.call("Runtime.evaluate", JsonValue{{"expression", "1"}}, tab.session, 5.0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Runtime.evaluate: the page crashed while it was being read");
  EXPECT_FALSE(r.error().connection_lost());

  // A crash seen before a disconnect is still reported, once, afterwards.
  conn.disconnect();
  ASSERT_TRUE(conn.connect().ok());
  EXPECT_TRUE(conn.take_crashed(tab.target));
  EXPECT_FALSE(conn.take_crashed(tab.target));
}

}  // namespace
}  // namespace agent
