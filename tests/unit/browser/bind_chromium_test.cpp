// Binding, bringing to front, preparing and closing tabs against a real
// headless Chromium on pages served from 127.0.0.1. Each test opens its tabs
// in a window of its own, so that the next-tab shortcut walks only them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "browser/cdp/http.hpp"
#include "browser/session/bind.hpp"
#include "overlay_support.hpp"

namespace agent {
namespace {

using namespace overlay_test;

class BindChromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pages_ = new test::PageServer();
    for (const char* name : {"a", "b", "c", "d"})
      pages_->route(std::string("/") + name, std::string("<!doctype html><title>") + name + "</title><p>" + name);
    pages_->route("/icon",
                  "<!doctype html><title>icon</title><link rel=icon href='http://127.0.0.1:1/i.ico'>");
    browser_ = new test::HeadlessChromium();
  }
  static void TearDownTestSuite() {
    delete browser_;
    delete pages_;
  }
  static uint16_t port() { return browser_->port(); }
  static std::string url(const std::string& path) { return pages_->url(path); }

  // Tabs on the given paths in a new window, in tab-strip order; the last
  // one opened is in front.
  static std::vector<std::string> window_of(CdpConnection& cdp, std::initializer_list<const char*> paths) {
    std::vector<std::string> ids;
    for (const char* p : paths) ids.push_back(open_page(cdp, p[0] == '/' ? url(p) : p, ids.empty()));
    return ids;
  }

  // Activates a tab and waits until the endpoint lists it first.
  static void make_front(CdpConnection& cdp, const std::string& tab) {
    (void)cdp.call("Target.activateTarget", JsonValue{{"targetId", tab}}, std::nullopt, 10.0);
    auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      auto front = first_page_target_id(port());
      if (front && *front == tab) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "the tab never came to the front";
  }

  // Waits until the endpoint lists the tab first: an activation reorders the
  // list a moment after it answers.
  static bool comes_to_front(const std::string& tab) {
    auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      if (front() == tab) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static std::optional<std::string> front() {
    auto f = first_page_target_id(port());
    return f ? *f : std::nullopt;
  }

  static test::PageServer* pages_;
  static test::HeadlessChromium* browser_;
};

test::PageServer* BindChromium::pages_ = nullptr;
test::HeadlessChromium* BindChromium::browser_ = nullptr;

TEST_F(BindChromium, SwitchingBindsAndPreparesOrFailsWhenTheTabIsGone) {
  LockedScanner s(port());
  auto tabs = window_of(s->cdp, {"/a", "/b"});
  ASSERT_TRUE(switch_tab(*s, tabs[0], false).ok());
  EXPECT_EQ(s->bound_tab, tabs[0]);
  EXPECT_EQ(eval(s->cdp, tabs[0], "typeof window.__VorneskCursor"), "function");

  close_page(s->cdp, tabs[1]);
  auto deadline = Clock::now() + 30s;
  while (target_listed(port(), tabs[1]) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(target_listed(port(), tabs[1])) << "the closed tab is still listed";
  for (const std::string& gone : {tabs[1], std::string(), std::string("no-such-target")}) {
    auto r = switch_tab(*s, gone, false);
    ASSERT_FALSE(r.ok()) << gone;
    EXPECT_EQ(r.error().message, "that tab is no longer open");
    EXPECT_EQ(s->bound_tab, tabs[0]);
  }

  // A browser that does not answer counts as the tab being closed.
  LockedScanner nowhere(1);
  auto r = switch_tab(*nowhere, tabs[0], false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "that tab is no longer open");
  EXPECT_FALSE(nowhere->bound_tab);
}

TEST_F(BindChromium, OverlayGoesInOncePerSessionAndGenerationAndSurvivesNavigation) {
  LockedScanner s(port());
  auto tabs = window_of(s->cdp, {"/a", "/b"});
  s->bound_tab = tabs[0];
  prepare_tab(*s);
  for (const auto& tab : tabs) {
    auto session = s->cdp.attach(tab);
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(s->overlay_sessions.at(*session), tab);
    EXPECT_EQ(eval(s->cdp, tab, "typeof window.__VorneskCursor"), "function");
  }
  // Installing draws nothing: the page's document is untouched until the
  // overlay is first shown.
  EXPECT_EQ(eval(s->cdp, tabs[0], "document.querySelector('[data-Vornesk]') === null"), true);

  // Every new document of the tab gets it again.
  auto session = s->cdp.attach(tabs[0]);
  ASSERT_TRUE(s->cdp.call("Page.navigate", JsonValue{{"url", url("/c")}}, *session, 20.0).ok());
  wait_loaded(s->cdp, tabs[0], url("/c"));
  EXPECT_EQ(eval(s->cdp, tabs[0], "typeof window.__VorneskCursor"), "function");

  // Prepared sessions are not prepared twice: a page that dropped the
  // functions keeps them dropped.
  EXPECT_EQ(eval(s->cdp, tabs[0], "delete window.__VorneskCursor; typeof window.__VorneskCursor"), "undefined");
  prepare_tab(*s);
  EXPECT_EQ(eval(s->cdp, tabs[0], "typeof window.__VorneskCursor"), "undefined");

  // A new connection has new sessions: everything is installed again.
  s->cdp.disconnect();
  prepare_tab(*s);
  EXPECT_EQ(s->overlay_generation, s->cdp.generation());
  EXPECT_EQ(s->overlay_sessions.size(), s->cdp.attached_sessions().size());
  EXPECT_EQ(eval(s->cdp, tabs[0], "typeof window.__VorneskCursor"), "function");
}

TEST_F(BindChromium, SingleTabModePreparesOnlyTheBoundTab) {
  LockedScanner s(port(), /*single_tab=*/true);
  auto tabs = window_of(s->cdp, {"/a", "/b"});
  s->bound_tab = tabs[1];
  prepare_tab(*s);
  EXPECT_EQ(eval(s->cdp, tabs[1], "typeof window.__VorneskCursor"), "function");
  EXPECT_EQ(eval(s->cdp, tabs[0], "typeof window.__VorneskCursor"), "undefined");
  EXPECT_EQ(s->overlay_sessions.size(), 1u);
}

TEST_F(BindChromium, NoOverlayScriptMeansNothingIsTouched) {
  LockedScanner s(port());
  s->bound_tab = "whatever";
  prepare_devtools_tabs(*s, "");
  EXPECT_FALSE(s->cdp.connected());
  EXPECT_TRUE(s->cdp.attached_sessions().empty());
  EXPECT_TRUE(s->overlay_sessions.empty());
}

// Records every change of an attribute of the icon link as "name=value".
const char* kWatchIcon =
    "window.iconChanges = [];"
    "new MutationObserver(rs => rs.forEach(r => iconChanges.push(r.attributeName + '=' +"
    " r.target.getAttribute(r.attributeName)))).observe(document.documentElement,"
    " {attributes: true, subtree: true}); true";

TEST_F(BindChromium, FaviconOfABlankBoundTabIsRefreshed) {
  LockedScanner s(port());
  const std::string icon = "http://127.0.0.1:1/blank.ico";
  auto tabs = window_of(s->cdp, {"about:blank", "about:blank", "/icon"});
  // The two blank tabs get an icon link; the third serves its own.
  for (int i = 0; i < 2; ++i) {
    eval(s->cdp, tabs[i], "document.head.innerHTML = '<link rel=\"icon\" href=\"" + icon + "\">'; true");
  }
  auto plain = open_page(s->cdp, "about:blank");  // blank, without a link
  for (const auto& tab : {tabs[0], tabs[1], tabs[2], plain}) eval(s->cdp, tab, kWatchIcon);

  for (const auto& bound : {tabs[0], tabs[2], plain}) {
    s->bound_tab = bound;
    prepare_tab(*s);
  }
  // Only the blank bound tab with an icon link saw its href taken off and
  // put back, unchanged.
  JsonValue changes;
  auto deadline = Clock::now() + 20s;
  do {
    changes = eval(s->cdp, tabs[0], "iconChanges");
  } while (changes.size() < 2 && Clock::now() < deadline);
  EXPECT_EQ(changes, JsonValue::array({"href=null", "href=" + icon}));
  EXPECT_EQ(eval(s->cdp, tabs[1], "iconChanges"), JsonValue::array());  // blank, never bound
  EXPECT_EQ(eval(s->cdp, tabs[2], "iconChanges"), JsonValue::array());  // bound, not blank
  EXPECT_EQ(eval(s->cdp, plain, "iconChanges"), JsonValue::array());
}

TEST_F(BindChromium, BringingToFrontPressesTheShortcutUntilTheTabLeads) {
  LockedScanner s(port());
  // A, B, C in one window; C was opened last and leads.
  auto tabs = window_of(s->cdp, {"/a", "/b", "/c"});
  s->bound_tab = tabs[2];
  EXPECT_EQ(front(), tabs[2]);
  EXPECT_EQ(cycle_to_front(*s, false), 0u);  // already in front
  // Forced: once round the window of two other tabs and back.
  EXPECT_EQ(cycle_to_front(*s, true), 3u);
  EXPECT_EQ(front(), tabs[2]);

  make_front(s->cdp, tabs[0]);
  EXPECT_EQ(cycle_to_front(*s, false), 2u);  // A -> B -> C
  EXPECT_EQ(front(), tabs[2]);

  // The whole operation, in this headless browser: the tab is activated.
  make_front(s->cdp, tabs[1]);
  bring_to_front(*s, false);
  EXPECT_TRUE(comes_to_front(tabs[2]));
}

TEST_F(BindChromium, BringingToFrontLeavesSomeTabsAlone) {
  LockedScanner s(port());
  auto lone = window_of(s->cdp, {"/d"});
  auto tabs = window_of(s->cdp, {"/a", "/b"});
  s->bound_tab = lone[0];
  EXPECT_EQ(cycle_to_front(*s, true), 0u);  // alone in its window
  EXPECT_EQ(front(), tabs[1]);

  // Single-tab mode: nothing.
  s->bound_tab = tabs[0];
  s->single_tab = true;
  bring_to_front(*s, true);
  EXPECT_EQ(front(), tabs[1]);
  // A headless browser draws no frame for a tab in the back, so even one the
  // scanner launched itself gets its bound tab activated.
  s->single_tab = false;
  s->launch = LaunchSettings{std::nullopt, port(), true};
  bring_to_front(*s, false);
  EXPECT_TRUE(comes_to_front(tabs[0]));
}

TEST_F(BindChromium, KeepingInFrontActivatesABoundTabThatWentToTheBack) {
  LockedScanner s(port());
  auto tabs = window_of(s->cdp, {"/a", "/b"});
  s->bound_tab = tabs[0];
  make_front(s->cdp, tabs[1]);
  // Single-tab mode reads the tab as it is.
  s->single_tab = true;
  keep_in_front(*s, list_page_targets(port()));
  EXPECT_EQ(front(), tabs[1]);
  s->single_tab = false;
  keep_in_front(*s, list_page_targets(port()));
  EXPECT_TRUE(comes_to_front(tabs[0]));
  // In front again, it is drawn: a screenshot answers.
  auto session = s->cdp.attach(tabs[0]);
  ASSERT_TRUE(session.ok());
  auto shot = s->cdp.call("Page.captureScreenshot", JsonValue{{"format", "jpeg"}}, *session, 20.0);
  ASSERT_TRUE(shot.ok()) << shot.error().message;
}

TEST_F(BindChromium, ClosingAndAddresses) {
  LockedScanner s(port());
  auto tabs = window_of(s->cdp, {"/a", "/b"});
  EXPECT_EQ(target_url(*s, tabs[0]), url("/a"));
  EXPECT_EQ(target_url(*s, "no-such-target"), "");

  auto closed = close_tab(nullptr, port(), tabs[0]);
  ASSERT_TRUE(closed.ok()) << closed.error().message;
  EXPECT_TRUE(*closed);
  EXPECT_FALSE(target_listed(port(), tabs[0]));
  EXPECT_EQ(target_url(*s, tabs[0]), "");

  // DevTools mode has no reopened tabs to wait for.
  s->bound_tab = tabs[1];
  EXPECT_FALSE(wait_load(*s));
  EXPECT_EQ(s->bound_tab, tabs[1]);
}

}  // namespace
}  // namespace agent
