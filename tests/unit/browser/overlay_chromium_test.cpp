// The page overlay and its drivers against a real headless Chromium: the
// repository's own glow.css/glow.js installed by tab preparation, and spy
// pages that define the page functions themselves to show exactly what the
// native side calls.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "browser/overlay/cursor.hpp"
#include "browser/session/bind.hpp"
#include "overlay_support.hpp"

namespace agent {
namespace {

using namespace overlay_test;

// Defines every overlay function as a recorder; __VorneskCursor answers
// window.answer.
const char* kSpyPage = R"(<!doctype html><title>spy</title><script>
window.calls = [];
window.answer = true;
for (const name of ['Cursor', 'CursorPlace', 'CursorHide', 'CursorDown', 'CursorUp',
                    'ScrapeGlow', 'ScrollProbe'])
  window['__Vornesk' + name] = (...args) => { calls.push([name, ...args]);
                                              return name === 'Cursor' ? window.answer
                                                   : name === 'ScrollProbe' ? [3, 4, 5] : undefined; };
</script>)";

// A page taller than the viewport with a scrollable box at its top left.
const char* kScrollPage = R"(<!doctype html><title>scroll</title>
<body style='margin:0;height:5000px'>
<div id=box style='position:fixed;left:0;top:0;width:200px;height:100px;overflow:auto'>
<div style='height:1000px;width:2000px'>inner</div></div>)";

class OverlayChromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pages_ = new test::PageServer();
    pages_->route("/spy", kSpyPage);
    pages_->route("/scroll", kScrollPage);
    pages_->route("/plain", "<!doctype html><title>plain</title><p>plain");
    pages_->route("/probe-null", "<!doctype html><title>blind</title><script>"
                                 "window.__VorneskScrollProbe = () => null;</script>");
    browser_ = new test::HeadlessChromium();
  }
  static void TearDownTestSuite() {
    delete browser_;
    delete pages_;
  }
  static uint16_t port() { return browser_->port(); }
  static std::string url(const std::string& path) { return pages_->url(path); }

  // A bound tab on `path`; with the overlay installed when asked.
  static std::string bound_page(ScannerInner& s, const std::string& path, bool overlay) {
    auto tab = open_page(s.cdp, url(path), true);
    s.bound_tab = tab;
    if (overlay) prepare_tab(s);
    return tab;
  }

  // The spy's recorded calls, once `count` have arrived (the drawing
  // operations do not wait for the page).
  static JsonValue calls(ScannerInner& s, const std::string& tab, size_t count) {
    JsonValue c;
    auto deadline = Clock::now() + 20s;
    do {
      c = eval(s.cdp, tab, "calls");
    } while (c.is_array() && c.size() < count && Clock::now() < deadline);
    return c;
  }

  static test::PageServer* pages_;
  static test::HeadlessChromium* browser_;
};

test::PageServer* OverlayChromium::pages_ = nullptr;
test::HeadlessChromium* OverlayChromium::browser_ = nullptr;

TEST_F(OverlayChromium, TheRealOverlayDrawsTheCursor) {
  LockedScanner s(port());
  auto tab = bound_page(*s, "/plain", true);
  EXPECT_TRUE(move_cursor(*s, {10, 20, 30, 40}));
  ASSERT_TRUE(s->cursor_pos);
  EXPECT_EQ(s->cursor_pos->x, 25);
  EXPECT_EQ(s->cursor_pos->y, 40);

  // One layer, marked for everyone who must ignore it, holding the cursor.
  const std::string cursor = "document.querySelector('[data-Vornesk=overlay] .vornesk-cursor')";
  EXPECT_EQ(eval(s->cdp, tab, "document.querySelectorAll('[data-Vornesk]').length"), 1);
  EXPECT_EQ(eval(s->cdp, tab, cursor + ".style.transform"), "translate(25px, 40px)");
  EXPECT_EQ(eval(s->cdp, tab, cursor + ".classList.contains('vornesk-shown')"), true);
  EXPECT_EQ(eval(s->cdp, tab, "getComputedStyle(document.querySelector('[data-Vornesk]')).pointerEvents"),
            "none");

  press_cursor(*s, true);
  EXPECT_EQ(eval(s->cdp, tab, cursor + ".classList.contains('vornesk-pressed')"), true);
  press_cursor(*s, false);
  EXPECT_EQ(eval(s->cdp, tab, cursor + ".classList.contains('vornesk-pressed')"), false);
  hide_cursor(*s);
  EXPECT_EQ(eval(s->cdp, tab, cursor + ".classList.contains('vornesk-shown')"), false);
  EXPECT_TRUE(s->cursor_pos);  // kept for the next placing

  // A new document starts without a cursor; placing draws it where it was.
  auto session = s->cdp.attach(tab);
  ASSERT_TRUE(s->cdp.call("Page.reload", JsonValue::object(), *session, 20.0).ok());
  wait_loaded(s->cdp, tab, url("/plain"));
  EXPECT_EQ(eval(s->cdp, tab, "document.querySelector('[data-Vornesk]') === null"), true);
  place_cursor(*s);
  EXPECT_EQ(eval(s->cdp, tab, cursor + ".style.transform"), "translate(25px, 40px)");

  set_scrape_glow(*s, tab, true, true);
  const std::string glow = "document.querySelector('[data-Vornesk=overlay] .vornesk-glow').classList.contains('vornesk-shown')";
  EXPECT_EQ(eval(s->cdp, tab, glow), true);
  set_scrape_glow(*s, tab, false, false);
  EXPECT_EQ(eval(s->cdp, tab, glow), false);
}

TEST_F(OverlayChromium, TheCursorCallCarriesOneDecimalAndItsAnswerIsTruthiness) {
  LockedScanner s(port());
  auto tab = bound_page(*s, "/spy", false);
  EXPECT_TRUE(move_cursor(*s, {0.1, 0.1, 0.15, 0.15}));
  EXPECT_EQ(eval(s->cdp, tab, "calls"), JsonValue::parse(R"([["Cursor", 0.2, 0.2]])"));

  struct Case {
    const char* answer;
    bool moved;
  } cases[] = {{"true", true},  {"'moved'", true}, {"1", true},     {"[0]", true},     {"''", false},
               {"0", false},    {"null", false},   {"[]", false},   {"({})", false},   {"undefined", false}};
  for (const auto& c : cases) {
    eval(s->cdp, tab, std::string("window.answer = ") + c.answer + "; true");
    EXPECT_EQ(move_cursor(*s, {1, 1, 0, 0}), c.moved) << c.answer;
  }
  // A page without the function answers false.
  eval(s->cdp, tab, "delete window.__VorneskCursor; true");
  EXPECT_FALSE(move_cursor(*s, {1, 1, 0, 0}));
  // No bound tab: false, but the point is still recorded.
  s->bound_tab.reset();
  EXPECT_FALSE(move_cursor(*s, {0, 0, 8, 8}));
  EXPECT_EQ(s->cursor_pos->x, 4);
}

TEST_F(OverlayChromium, PlacingBeforeAnyMoveAndWithTheCursorOff) {
  LockedScanner s(port());
  auto tab = bound_page(*s, "/spy", false);
  place_cursor(*s);
  EXPECT_EQ(calls(*s, tab, 1), JsonValue::parse(R"([["CursorPlace", null, null]])"));

  s->cursor_enabled = false;
  EXPECT_FALSE(move_cursor(*s, {10, 20, 30, 40}));
  EXPECT_FALSE(s->cursor_pos);
  place_cursor(*s);
  hide_cursor(*s);
  press_cursor(*s, true);
  // Probe and glow do not look at the switch.
  auto probe = scroll_probe(*s, {0, 0, 10, 10});
  set_scrape_glow(*s, tab, true, true);
  EXPECT_EQ(calls(*s, tab, 3), JsonValue::parse(R"([["CursorPlace", null, null], ["ScrollProbe", 5, 5],
                                                    ["ScrapeGlow", true]])"));
  EXPECT_TRUE(probe);
}

TEST_F(OverlayChromium, DrawingWithoutAttachedTabsSendsNothing) {
  LockedScanner s(port());
  s->bound_tab = "some-tab";
  place_cursor(*s);
  hide_cursor(*s);
  press_cursor(*s, true);
  press_cursor(*s, false);
  EXPECT_FALSE(s->cdp.connected());
  EXPECT_TRUE(s->cdp.attached_sessions().empty());
}

TEST_F(OverlayChromium, ScrollProbeAnswersFromTheOverlayOrFromLayoutMetrics) {
  LockedScanner s(port());
  auto tab = bound_page(*s, "/scroll", true);
  eval(s->cdp, tab, "box.scrollTop = 30; box.scrollLeft = 7; scrollTo(0, 50); true");
  // Over the box: its own offsets; elsewhere: no inner surface.
  EXPECT_EQ(scroll_probe(*s, {0, 0, 100, 50}), JsonValue::parse("[7, 30, 0, 50]"));
  EXPECT_EQ(scroll_probe(*s, {300, 300, 10, 10}), JsonValue::parse("[-1, -1, 0, 50]"));
  // The cursor drawn over the box does not hide it from the probe.
  ASSERT_TRUE(move_cursor(*s, {0, 0, 100, 50}));
  EXPECT_EQ(scroll_probe(*s, {0, 0, 100, 50}), JsonValue::parse("[7, 30, 0, 50]"));

  // No overlay in the page: the browser's layout metrics.
  auto bare = bound_page(*s, "/scroll", false);
  eval(s->cdp, bare, "scrollTo(0, 40); true");
  EXPECT_EQ(scroll_probe(*s, {0, 0, 100, 50}), JsonValue::parse("[-1, -1, 0, 40]"));
  // A probe of the wrong length: the same fallback.
  bound_page(*s, "/spy", false);
  EXPECT_EQ(scroll_probe(*s, {0, 0, 10, 10}), JsonValue::parse("[-1, -1, 0, 0]"));
  // The overlay cannot see under the point (a frame of another origin):
  // nothing is known, not the page's own offsets.
  bound_page(*s, "/probe-null", false);
  EXPECT_FALSE(scroll_probe(*s, {0, 0, 10, 10}));

  s->bound_tab.reset();
  EXPECT_FALSE(scroll_probe(*s, {0, 0, 10, 10}));
  s->bound_tab = "no-such-target";
  EXPECT_FALSE(scroll_probe(*s, {0, 0, 10, 10}));
}

TEST_F(OverlayChromium, SayAndFeedShowTheirText) {
  LockedScanner s(port());
  auto tab = bound_page(*s, "/plain", true);
  evaluate_in_all_tabs(*s, say_expression("looking for the \"search\" box"));
  JsonValue said;
  auto deadline = Clock::now() + 20s;
  do {
    said = eval(s->cdp, tab, "(document.querySelector('[data-Vornesk=overlay] .vornesk-bubble') || {}).textContent");
  } while (said != "looking for the \"search\" box" && Clock::now() < deadline);
  EXPECT_EQ(said, "looking for the \"search\" box");

  EXPECT_EQ(eval(s->cdp, tab, scrape_feed_expression("kept chunk")), true);
  EXPECT_EQ(eval(s->cdp, tab, "document.querySelector('[data-Vornesk=overlay] .vornesk-feed').textContent"),
            "kept chunk");
}

}  // namespace
}  // namespace agent
