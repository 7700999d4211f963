// Scrape reads against a real headless Chromium: a records page read screen
// by screen with `more` to its end, records kept once, a page shorter than
// the viewport, a read too long for one answer, a script error on the second
// screen, and the page's own querySelectorAll left as it was.
#include <gtest/gtest.h>

#include <algorithm>

#include "controller/scrape/scrape_state.hpp"
#include "controller/script_support.hpp"
#include "controller/tools.hpp"

namespace agent {
namespace {

// The body has no margin and each row is 100px tall, so row i's top lies at y = 100*i. The fixed
// overlay holds a .row of its own, and the test expects it never to appear in results. The script
// swaps in a flagged querySelectorAll, which must survive each read.
std::string records_page(int rows) {
  std::string html =
      "<!doctype html><title>records</title><style>body{margin:0} .row{height:100px}</style>"
      "<div data-Vornesk=\"overlay\" id=ov style=\"position:fixed;top:0\"><p class=row>agent</p></div>"
      "<script>const own = function (s) { return Document.prototype.querySelectorAll.call(this, s); };"
      "own.mine = true; document.querySelectorAll = own;</script>";
  for (int i = 0; i < rows; ++i) html += "<div class=row>row " + std::to_string(i) + "</div>";
  return html;
}

// Every screen returns the visible row texts plus a constant string and a null. The tests expect
// the constant to be kept once per read and the null to be dropped from the records.
constexpr const char* kRowsScript =
    "return [...document.querySelectorAll('.row')].map(e => e.textContent).concat(['on every "
    "screen', null])";

class ScrapeReads : public test::ScriptBrowser {
 protected:
  // Scrape state and screenshots outlive each test, so they are cleared first. Without this, one
  // test's scrape mode or shot count would leak into the next.
  void SetUp() override {
    ScriptBrowser::SetUp();
    pages_->page("/long", records_page(60));
    pages_->page("/short", records_page(2));
    if (auto g = scrape_state().lock()) **g = std::nullopt;
    if (auto g = scrape_shots().lock()) (*g)->clear();
  }

  ToolOutcome fresh(int64_t tab, const std::string& script) {
    return run_script_scrape(*controller_, JsonValue{{"id", tab}, {"value", script}}, nullptr);
  }

  // Continues the current scrape from its saved next_y, with the same target and script. A missing
  // state fails the test.
  ToolOutcome more(int64_t tab) {
    auto st = **scrape_state().lock();
    EXPECT_TRUE(st.has_value());
    return scrape_read(scanner_, ScrapeRead{tab, st->target_id, st->script, st->next_y, "more"});
  }

  size_t shots() { return (*scrape_shots().lock())->size(); }

  // The page's own querySelectorAll must be back, and the overlay's inline visibility must be
  // empty again.
  void expect_page_restored() {
    EXPECT_EQ(page("document.querySelectorAll.mine === true"), true);
    EXPECT_EQ(page("document.getElementById('ov').style.visibility"), "");
  }
};

TEST_F(ScrapeReads, LongPageReadToItsEnd) {
  const int64_t tab = open_bound("/long");
  const double h = page("window.innerHeight").get<double>();
  // Rows whose top lies above a document y.
  auto rows_above = [](double y) {
    // Counts the rows whose top is above y. For example, with y = 600 the tops 0 to 500 qualify,
    // giving 6.
    int n = 0;
    while (n < 60 && n * 100 < y) ++n;
    return n;
  };
  // A three-screen read covers document y from 0 up to 3h, so these counts give the expected
  // positions and record totals.
  const int first_screen = rows_above(h);
  const int three_screens = rows_above(3 * h);

  auto first = fresh(tab, kRowsScript);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ((*first)["tool"], "run_script");
  EXPECT_EQ((*first)["id"], tab);
  EXPECT_EQ((*first)["read"]["screens"], 3);
  EXPECT_EQ((*first)["read"]["more_below"], true);
  // Records are every row seen in three screens plus the constant once. The null is not counted.
  EXPECT_EQ((*first)["read"]["records"], three_screens + 1);
  EXPECT_EQ((*first)["result"][0], "row 0");
  EXPECT_EQ((*first)["result"][1], "row 1");
  EXPECT_EQ((*first)["result"][first_screen], "on every screen");  // once, at its first place
  EXPECT_EQ((*first)["scrape_mode"], true);
  EXPECT_EQ((*first)["message"],
            "read 3 screen(s) of tab [" + std::to_string(tab) + "]: " +
                std::to_string(three_screens + 1) +
                " record(s) - scrape mode is on: a clean screenshot of each screen comes with the "
                "next input; `index` this chunk, then `more` for the next 3 screens");
  // One screenshot is taken per screen read.
  EXPECT_EQ(shots(), 3u);
  {
    // The saved state resumes at 3h, and the glow has moved to the read tab.
    auto st = **scrape_state().lock();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->next_y, 3 * h);
    EXPECT_FALSE(st->at_end);
    EXPECT_EQ((**scanner_->lock()).glow_tab, tab_id_);
  }
  expect_page_restored();

  // Rows from every read are gathered in order, leaving out the constant.
  std::vector<std::string> rows;
  for (const auto& r : (*first)["result"])
    if (r != "on every screen") rows.push_back(r.get<std::string>());
  JsonValue last;
  // At most ten further reads, stopping at the first one that reports nothing below.
  for (int reads = 0; reads < 10; ++reads) {
    auto next = more(tab);
    ASSERT_TRUE(next.ok()) << next.error().message;
    EXPECT_EQ((*next)["tool"], "more");
    for (const auto& r : (*next)["result"])
      if (r != "on every screen") rows.push_back(r.get<std::string>());
    last = *next;
    if (!(*next)["read"]["more_below"].get<bool>()) break;
  }
  // Every row in page order. A read repeats no record; the last `more`
  // starts where the page could still scroll to, so its first screen may
  // show again rows the read before it returned.
  std::vector<std::string> distinct;
  // Keeps each row's first occurrence, so rows repeated by the last read do not disturb the order
  // check.
  for (const auto& r : rows)
    if (std::find(distinct.begin(), distinct.end(), r) == distinct.end()) distinct.push_back(r);
  ASSERT_EQ(distinct.size(), 60u);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(distinct[i], "row " + std::to_string(i));
  const std::string message = last["message"].get<std::string>();
  EXPECT_NE(message.find(", and the page ends there - scrape mode is on"), std::string::npos) << message;
  EXPECT_NE(message.find("the page ends here: `index` this chunk, then exit_scrape_mode"),
            std::string::npos);
  // The final read marks the state as at its end, and every audited read succeeded.
  EXPECT_TRUE((**scrape_state().lock())->at_end);
  expect_page_restored();
  for (const auto& line : audit()) EXPECT_EQ(line["outcome"], "ok");
}

TEST_F(ScrapeReads, ShortPageAndNothingMatched) {
  const int64_t tab = open_bound("/short");
  const std::string n = std::to_string(tab);
  // An empty result does not turn scrape mode on. The message instead points at the selector.
  auto none = fresh(tab, "return [...document.querySelectorAll('.absent')]");
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_EQ((*none)["result"], JsonValue::array());
  EXPECT_FALSE(none->contains("scrape_mode"));
  EXPECT_EQ((*none)["message"], "read 1 screen(s) of tab [" + n +
                                    "]: nothing matched there - check the selector against the "
                                    "screenshots that come with the next input");
  EXPECT_FALSE(**scrape_state().lock());  // a fresh read with no records sets nothing

  // Both rows fit on one screen, so a single screen is read and more_below is false.
  auto rows = fresh(tab, kRowsScript);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ((*rows)["result"], JsonValue::parse(R"(["row 0", "row 1", "on every screen"])"));
  EXPECT_EQ((*rows)["read"], JsonValue::parse(R"({"screens": 1, "records": 3, "more_below": false})"));
  EXPECT_EQ((*rows)["message"],
            "read 1 screen(s) of tab [" + n +
                "]: 3 record(s), and the page ends there - scrape mode is on: a clean screenshot "
                "of each screen comes with the next input; the page ends here: `index` this "
                "chunk, then exit_scrape_mode");
  EXPECT_EQ(shots(), 1u);

  // Tab 0 and tab -1 are numbers that are not on the list. A word fails as an invalid number.
  for (const auto& [id, error] : std::vector<std::pair<JsonValue, std::string>>{
           {0, "tab [0] is not on the tab list - read the fresh <all_tabs> before acting on a tab"},
           {-1, "tab [-1] is not on the tab list - read the fresh <all_tabs> before acting on a tab"},
           {"word", "'word' is not a valid tab number"}}) {
    auto r = run_script_scrape(*controller_, JsonValue{{"id", id}, {"value", "1"}}, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, error);
  }
}

TEST_F(ScrapeReads, TooLongIsScrolledBack) {
  const int64_t tab = open_bound("/long");
  // The page is scrolled first, so the test can check that the read returns to this spot.
  page("window.scrollTo(0, 250)");
  // Each of the 60 rows gains 3000 characters, which makes the whole result too long to deliver.
  auto r = fresh(tab,
                 "return [...document.querySelectorAll('.row')].map(e => e.textContent + "
                 "'x'.repeat(3000))");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("result too long: about ", 0), 0u) << r.error().message;
  EXPECT_NE(r.error().message.find("Nothing was delivered and the page is back where this read began"),
            std::string::npos);
  EXPECT_EQ(page("window.scrollY"), 250);
  EXPECT_FALSE(**scrape_state().lock());
  const auto lines = audit();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["outcome"], "too long");
  // The dropped count equals the full result size, so nothing was delivered.
  EXPECT_EQ(lines[0]["dropped"], lines[0]["result_chars"]);
  expect_page_restored();
}

TEST_F(ScrapeReads, ErrorOnTheSecondScreen) {
  const int64_t tab = open_bound("/long");
  // The script succeeds at scrollY 0 and throws once scrolled. Screen 1 is therefore read, screen
  // 2 fails, and both screens got a screenshot.
  auto r = fresh(tab, "if (window.scrollY > 0) throw new Error('boom'); return ['a']");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "script error on screen 2: Error: boom");
  EXPECT_EQ(shots(), 2u);
  // A failed read leaves no scrape state, and the page is restored as after a successful one.
  EXPECT_FALSE(**scrape_state().lock());
  const auto lines = audit();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["outcome"], "error");
  EXPECT_EQ(lines[0]["message"], "Error: boom");
  expect_page_restored();
}

}  // namespace
}  // namespace agent
