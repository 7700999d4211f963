// The readers of the tab tools, `wait` and `done`, and the checks the tools
// make before any browser work, against a scanner state with no browser
// behind it (its port answers nothing, so any page work would fail loudly).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "controller/audit_test_support.hpp"
#include "controller/scrape/scrape_state.hpp"
#include "controller/tools/tabs.hpp"
#include "controller/tools.hpp"

namespace agent {
namespace {

using test::TempDir;

TEST(NormalizeUrl, Cases) {
  struct Case {
    JsonValue value;
    const char* want;
  };
  const Case cases[] = {
      {nullptr, ""},
      {"   ", ""},
      {"  example.com/a b ", "https://example.com/a b"},
      {" http://x.test/p ", "http://x.test/p"},
      {"ftp://files.test", "ftp://files.test"},
      {"see file:///etc", "see file:///etc"},  // "://" anywhere: unchanged
      {"about:blank", "https://about:blank"},
      {42, "https://42"},
      {false, "https://False"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_url(c.value), c.want) << c.value.dump();
}

TEST(RefuseUnsafeAddress, OnlyWebAddressesPass) {
  for (const char* ok : {"https://example.com", "http://127.0.0.1:8/x", "HTTPS://EXAMPLE.COM",
                         "https://exa mple.com", "https://about:blank"})
    EXPECT_TRUE(refuse_unsafe_address(ok).ok()) << ok;
  // Each refused address, whether a browser page, a local file, another scheme or one with a tab
  // inside the scheme, gets the same single message.
  for (const char* bad : {"file:///etc/passwd", "chrome://settings", "chrome-extension://abc/x.html",
                          "devtools://devtools/bundled/inspector.html", "view-source:http://x.test",
                          "ftp://files.test", "javascript:alert(1)", "data:text/html,hi", "fi\tle:///etc"}) {
    auto r = refuse_unsafe_address(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message,
              "only http and https addresses are allowed: the agent may not open local files, browser pages "
              "or other kinds of address");
  }
}

// A falsy value (null, 0, "", false) falls back to 1.0, while the string "0" reads as 0.0. So do
// true, arrays, NaN and text that is not wholly a number, such as "2s" or "--1". Readings are
// clamped to 0-30, so 45 and "inf" give 30 and -3 and "-inf" give 0. "1e1" reads as 10.
TEST(WaitSeconds, ReadsClampsAndFallsBack) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    JsonValue value;
    double want;
  };
  const Case cases[] = {
      {nullptr, 1.0}, {0, 1.0},       {"", 1.0},       {false, 1.0},     {2, 2.0},      {"2.5", 2.5},
      {" 3 ", 3.0},   {"+4", 4.0},    {"0", 0.0},      {45, 30.0},       {-3, 0.0},     {"soon", 1.0},
      {true, 1.0},    {JsonValue::array({5}), 1.0},    {"nan", 1.0},     {nan, 1.0},    {"inf", 30.0},
      {"-inf", 0.0},  {"1e1", 10.0},  {"2s", 1.0},     {"--1", 1.0},     {"+-1", 1.0},
  };
  for (const auto& c : cases) EXPECT_EQ(wait_seconds(c.value), c.want) << c.value.dump();
}

// The scanner points at port 1, where nothing answers, so these tests only pass on paths that
// return before any page work.
class ToolChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(std::filesystem::path(tmp_.path()) / "web" / "browser");
    // Port 1: nothing answers there.
    scanner_ = ScannerInner::create(std::filesystem::path(tmp_.path()) / "web" / "browser", 1, std::nullopt,
                                    false);
    controller_ = *Controller::create(tmp_.path(), std::nullopt, false, scanner_, nullptr);
  }

  // The tool's result, or {"error": message}.
  JsonValue run(ToolOutcome (*tool)(Controller&, const JsonValue&, const MappingRef&), JsonValue action) {
    auto r = tool(*controller_, action, controller_->element_mapping());
    return r.ok() ? *r : JsonValue{{"error", r.error().message}};
  }
  // Replaces listed_tabs, the list that tab numbers are checked against; three ids accept [1] to
  // [3].
  void list_tabs(std::vector<std::string> ids) { (**lock_scanner_state(scanner_)).listed_tabs = std::move(ids); }

  TempDir tmp_;
  ScannerHandle scanner_;
  std::shared_ptr<Controller> controller_;
};

// The duration stays a float even when capped from the integer 45, and the message always shows
// one decimal.
TEST_F(ToolChecks, WaitResult) {
  EXPECT_EQ(to_json_line(run(wait_tool, JsonValue::object())),
            R"({"status": "success", "tool": "wait", "duration": 1.0, "message": "waiting 1.0s"})");
  EXPECT_EQ(run(wait_tool, {{"value", "2.5"}})["message"], "waiting 2.5s");
  JsonValue capped = run(wait_tool, {{"value", 45}});
  EXPECT_TRUE(capped["duration"].is_number_float());
  EXPECT_EQ(capped["message"], "waiting 30.0s");
}

// Falsy values give "Task completed". Text is trimmed, and 7 becomes "7".
TEST_F(ToolChecks, DoneSummaries) {
  for (JsonValue falsy : {JsonValue(), JsonValue(""), JsonValue("   "), JsonValue(false), JsonValue(0)})
    EXPECT_EQ(run(done_tool, {{"value", falsy}})["summary"], "Task completed") << falsy.dump();
  EXPECT_EQ(to_json_line(run(done_tool, {{"value", "  found it  "}})),
            R"({"status": "success", "action": "done", "tool": "done", "summary": "found it"})");
  // With the scanner state poisoned, done still returns its summary.
  scanner_->poison_for_test();
  EXPECT_EQ(run(done_tool, {{"value", 7}})["summary"], "7");
}

// With nothing listed, any number passes, even 99. Once three tabs are listed, 0, -1 and 5 are
// refused with the count and range.
TEST_F(ToolChecks, TabNumbers) {
  // No list yet: every number passes the list check.
  EXPECT_TRUE(tab_by_number(scanner_, 99).ok());
  list_tabs({"a", "b", "c"});
  EXPECT_TRUE(tab_by_number(scanner_, 3).ok());
  for (int64_t n : {5, 0, -1}) {
    auto r = tab_by_number(scanner_, n);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "no tab [" + std::to_string(n) +
                                     "] — <all_tabs> lists 3 tab(s), 1-3. Use the [n] from <all_tabs>, not an "
                                     "[id] from <element_tree>.");
  }
  // A non-numeric id is quoted as given. A missing id shows as 'None', and the string "4" reads as
  // the number 4.
  EXPECT_EQ(run(switch_tab_tool, {{"id", "two"}})["error"], "'two' is not a valid tab number");
  EXPECT_EQ(run(close_tab_tool, JsonValue::object())["error"], "'None' is not a valid tab number");
  EXPECT_EQ(run(switch_tab_tool, {{"id", "4"}})["error"],
            "no tab [4] — <all_tabs> lists 3 tab(s), 1-3. Use the [n] from <all_tabs>, not an [id] from "
            "<element_tree>.");
  // A poisoned state is reported before any number is checked.
  scanner_->poison_for_test();
  EXPECT_EQ(run(switch_tab_tool, {{"id", 1}})["error"], "scanner state poisoned by an earlier panic");
}

TEST_F(ToolChecks, RefusalsBeforeAnyBrowserWork) {
  // The blank check comes first. Store hosts are refused even without a scheme, because
  // normalize_url adds one first.
  EXPECT_EQ(run(update_tab_tool, {{"value", "  "}})["error"], "update_tab needs a url in `value`");
  const std::string store =
      "the Chrome Web Store is not allowed: the agent may not open it or install anything from it";
  EXPECT_EQ(run(new_tab_tool, {{"value", "chromewebstore.google.com/detail/x"}})["error"], store);
  EXPECT_EQ(run(update_tab_tool, {{"value", "https://chrome.google.com/webstore/x"}})["error"], store);

  JsonValue bad_move = run(navigate_tab_tool, {{"value", " up "}});
  // The move is quoted untrimmed, with its spaces kept.
  EXPECT_EQ(bad_move["error"], "' up ' is not a tab move — use one of back, forward, reload");
  EXPECT_EQ(run(navigate_tab_tool, JsonValue::object())["error"],
            "'None' is not a tab move — use one of back, forward, reload");

  // Only 1 and 2 are buttons. The message shows the number json_to_int reads, or 0 for null and
  // "x".
  for (JsonValue id : {JsonValue(), JsonValue(3), JsonValue(-1), JsonValue("x")})
    EXPECT_EQ(run(dialog_tool, {{"id", id}})["error"],
              "there is no button [" + std::to_string(json_to_int(id).value_or(0)) +
                  "] - <dialog> has [1] OK and [2] Cancel");
  // Nothing is bound: the answer needs a popup first.
  EXPECT_EQ(run(dialog_tool, {{"id", "2"}})["error"],
            "no popup is open on this tab - it closed, or the tab moved on: read the next input");
}

TEST_F(ToolChecks, ScrapeMoves) {
  // The scrape state is written under its own lock, not through the controller.
  auto set_state = [](std::optional<ScrapeState> st) { **scrape_state().lock() = std::move(st); };
  const std::string none =
      "no read is in progress: run_script with type \"scrape\" reads first, then `more` goes on";

  // When the last field is true, more refuses at once, since nothing lies below the last screen
  // read.
  set_state(ScrapeState{"T2", "return 1", 900, true});
  EXPECT_EQ(run(more_tool, JsonValue::object())["error"],
            "the page ends at the last screen read: there is nothing below it - `index` the last chunk if you "
            "have not, then exit_scrape_mode");

  set_state(ScrapeState{"T2", "return 1", 900, false});
  // Tab T2 is not in the list, so the read is refused as gone.
  list_tabs({"T1", "T3"});
  EXPECT_EQ(run(more_tool, {{"value", "ignored"}})["error"], "the tab being read is gone - exit_scrape_mode");
  // Listed again: past its own checks, the read is the scrape reader's.
  list_tabs({"T1", "T3", "T2"});
  // Once the tab's own checks pass, the read reaches the browser on port 1 and fails with some
  // other error, which is neither of these two.
  JsonValue read = run(more_tool, JsonValue::object());
  EXPECT_NE(read["error"], "the tab being read is gone - exit_scrape_mode");
  EXPECT_NE(read["error"], none);

  // exit_scrape_mode trims its value and appends it after "scrape mode left.". false appends
  // "False", and a missing value appends nothing.
  EXPECT_EQ(run(exit_scrape_mode_tool, {{"value", "  got 3 pages  "}})["message"], "scrape mode left. got 3 pages");
  EXPECT_EQ(to_json_line(run(exit_scrape_mode_tool, JsonValue::object())),
            R"({"status": "success", "tool": "exit_scrape_mode", "message": "scrape mode left."})");
  EXPECT_EQ(run(exit_scrape_mode_tool, {{"value", false}})["message"], "scrape mode left. False");
  // Leaving cleared the state, so more now finds no read in progress.
  EXPECT_EQ(run(more_tool, JsonValue::object())["error"], none);
}

}  // namespace
}  // namespace agent
