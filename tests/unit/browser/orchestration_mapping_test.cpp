// What a scan stores: the pruned tree, the element mapping with rectangles,
// the page rectangle, the Web Store replacement, the extension's reply read
// key by key, and the recovery's reopen list and notices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/recovery/recovery.hpp"
#include "browser/scanner/element_mapping.hpp"
#include "common/codec.hpp"
#include "session_support.hpp"

using namespace agent;

namespace {

struct PruneCase {
  const char* name;
  std::string tree;
  std::string expected;
};

// prune_tree trims the text, drops trailing carriage returns, and drops a bare landmark line
// unless an element line "[n] ..." lies deeper below it. A named or self-closing line is always
// kept.
TEST(OrchestrationPrune, KeepsOnlyLandmarksWithElementsBelow) {
  // Traces: a sibling landmark at the same depth ends nav's search, so nav is dropped. Deeper
  // lines and shallower <frame> lines are passed over. "<element>" ends the search. In "climb
  // back", [5] sits at nav's own depth, so nav is dropped.
  const std::vector<PruneCase> cases = {
      {"landmark over a deeper element", "[1] <page>\n    <nav>\n      [4] <a>x</a>",
       "[1] <page>\n    <nav>\n      [4] <a>x</a>"},
      {"landmark followed by a sibling landmark", "[1] <page>\n    <nav>\n    <main>\n      [4] <a>x</a>",
       "[1] <page>\n    <main>\n      [4] <a>x</a>"},
      {"landmark as the last line", "[1] <page>\n    <nav>", "[1] <page>"},
      {"frame line passed over", "[1] <page>\n    <nav>\n  <frame>\n      [4] <a>x</a>",
       "[1] <page>\n    <nav>\n  <frame>\n      [4] <a>x</a>"},
      {"the whole text is trimmed first", "    <nav>\n    <main>\n      [4] <a>x</a>",
       "<nav>\n    <main>\n      [4] <a>x</a>"},
      {"element wrapper stops the search", "[1] <page>\n    <nav>\n<element>\n      [4] <a>x</a>",
       "[1] <page>\n<element>\n      [4] <a>x</a>"},
      {"named landmark always kept", "[1] <page>\n    <nav>Site menu</nav>", "[1] <page>\n    <nav>Site menu</nav>"},
      {"self-closing line always kept", "[1] <page>\n    <hr/>", "[1] <page>\n    <hr/>"},
      {"deeper text lines passed over", "[1] <page>\n  <nav>\n    some text\n    [5] <b>y</b>",
       "[1] <page>\n  <nav>\n    some text\n    [5] <b>y</b>"},
      {"deeper text then climb back", "[1] <page>\n  <nav>\n    some text\n  [5] <b>y</b>",
       "[1] <page>\n    some text\n  [5] <b>y</b>"},
      {"carriage returns and outer space trimmed", "\n  [1] <page>\r\n  <aside>\r\n",
       "[1] <page>"},
      {"a lone < is a bare landmark", "<\n[2] <a>z</a>", "[2] <a>z</a>"},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(prune_tree(c.tree), c.expected) << c.name;
}

// build_mapping makes one record per line that opens with "[digits]". Plain text lines and wrapper
// lines make none.
TEST(OrchestrationMapping, RecordsFromElementLines) {
  std::string tree =
      "<element>\n"
      "  [1] <page scrollable>the whole page</page>\n"
      "    [12] <button>  Next page </button>\n"
      "    [13] <div role=\"tab\" id=x>Tab one</div>\n"
      "    [7] <input type=text/>\n"
      "    [007] <b>zeros</b>\n"
      "    plain text line\n"
      "    [99999999999999999999] <i>huge</i>\n"
      "    [13] <span>again</span>\n"
      "</element>";
  JsonValue m = build_mapping(tree);
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  // Keys are the digits exactly as written, in order of first appearance. "13" keeps its second
  // place even though it appears again later.
  EXPECT_EQ(keys, (std::vector<std::string>{"1", "12", "13", "7", "007", "99999999999999999999"}));
  // The name is the trimmed inner text. The line is stored without its indentation.
  EXPECT_EQ(m["12"], (JsonValue{{"index", 12}, {"tag", "button"}, {"role", ""}, {"name", "Next page"},
                                {"line", "[12] <button>  Next page </button>"}}));
  // A repeated id replaces the record in its first place.
  EXPECT_EQ(m["13"]["name"], "again");
  EXPECT_EQ(m["13"]["tag"], "span");
  EXPECT_EQ(m["7"]["name"], "");
  // "007" keeps its own key while its index parses to 7.
  EXPECT_EQ(m["007"]["index"], 7);
  // An id too large for a number gets index 0.
  EXPECT_EQ(m["99999999999999999999"]["index"], 0);
  EXPECT_EQ(build_mapping("[3] <div role=\"tab\">T</div>")["3"]["role"], "tab");

  // Hits are (id, x, y, w, h) divided by dpr. Hit 12 [100,50,20,10] becomes rect [50,25,10,5],
  // with centre point 50+5=55, 25+2.5=27.5. A hit with no record, like 42, adds nothing.
  add_hit_rects(m, {{12, 100, 50, 20, 10}, {7, 0, 0, 4, 4}, {42, 1, 1, 1, 1}}, 2.0);
  EXPECT_EQ(m["12"]["rect"], JsonValue::array({50.0, 25.0, 10.0, 5.0}));
  EXPECT_EQ(m["12"]["point"], JsonValue::array({55.0, 27.5}));
  EXPECT_FALSE(m["007"].contains("rect"));  // hit 7 belongs to "7" only
  EXPECT_FALSE(m.contains("42"));
  // Record "1" has no rect yet, so there is no page rect.
  EXPECT_FALSE(m["1"].contains("rect"));
  EXPECT_FALSE(mapping_page_rect(m));

  add_hit_rects(m, {{1, 0, 0, 1280, 800}}, 1.0);
  auto rect = mapping_page_rect(m);
  ASSERT_TRUE(rect);
  EXPECT_EQ(*rect, (std::array<double, 4>{0, 0, 1280, 800}));
  // A null width in the page rect leaves no page rect, and so does an empty mapping.
  m["1"]["rect"][2] = nullptr;
  EXPECT_FALSE(mapping_page_rect(m));
  EXPECT_FALSE(mapping_page_rect(JsonValue::object()));
}

// A Web Store address replaces the tree and keeps only hit 1. It empties both screenshots and
// zeroes occluded and noise, but keeps sessions.
TEST(OrchestrationMapping, WebStorePageIsReplaced) {
  ScanResult r;
  r.url = "https://chromewebstore.google.com/detail/x";
  r.tree = "[1] <page>store</page>\n  [2] <button>Add</button>";
  r.hits = {{1, 0, 0, 10, 10}, {2, 1, 1, 1, 1}};
  r.count = 9;
  r.occluded = 2;
  r.noise = 3;
  r.sessions = 4;
  r.screenshot = "jpeg";
  r.screenshot_plain = "jpeg";
  apply_web_store_guard(r);
  EXPECT_EQ(r.tree, web_store_tree(r.url));
  EXPECT_EQ(r.hits, (std::vector<Hit>{{1, 0, 0, 10, 10}}));
  EXPECT_TRUE(r.screenshot.empty() && r.screenshot_plain.empty());
  // The summary shows 1 interactive where count was 9, and 0 ms because settled_ms was never set.
  EXPECT_EQ(scan_summary(r), "1 interactive, 0 ms settle, 4 sessions, 0 frames skipped, 0 occluded, 0 noise");
  JsonValue m = build_mapping(prune_tree(r.tree));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m["1"]["tag"], "page");
  EXPECT_EQ(m["1"]["name"], "the whole page");
  EXPECT_EQ(m["1"]["role"], "");
}

// A hit is kept only as [integer id at least 0, four numbers]. A three-number rect, id -1, id 2.0,
// a string and a string coordinate are all rejected. The one kept hit comes from [5,[1,2,3,4],9],
// whose trailing 9 is ignored.
TEST(OrchestrationReply, ReadsTheExtensionsScanReplyKeyByKey) {
  JsonValue reply = JsonValue::parse(R"({
    "tree": "[1] <page>p</page>", "url": "https://a.test/",
    "hits": [[5, [1, 2, 3]], [5, [1, 2, 3, 4], 9], [-1, [1, 2, 3, 4]], [2.0, [1, 2, 3, 4]], "x", [6, [1, 2, "3", 4]]],
    "count": 3.0, "sessions": 2, "skipped": -1, "occluded": 1, "noise": "4",
    "settled_ms": 12.5, "screenshot": "not base64!", "screenshot_plain": "/9j/",
    "dpr": 2
  })");
  ScanResult r = read_scan_reply(reply);
  EXPECT_EQ(r.hits, (std::vector<Hit>{{5, 1, 2, 3, 4}}));
  // Counters need non-negative integers: 3.0, -1 and "4" all read as 0. settled_ms 12.5 rounds to
  // 13, and -4 gives 0.
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.sessions, 2u);
  EXPECT_EQ(r.skipped, 0u);
  EXPECT_EQ(r.occluded, 1u);
  EXPECT_EQ(r.noise, 0u);
  EXPECT_EQ(r.settled_ms, 13u);
  // Screenshots are base64-decoded. Text that does not decode leaves the field empty.
  EXPECT_TRUE(r.screenshot.empty());
  EXPECT_EQ(r.screenshot_plain, std::string("\xff\xd8\xff", 3));
  EXPECT_EQ(r.dpr, 2.0);
  EXPECT_EQ(read_scan_reply(JsonValue{{"settled_ms", -4}}).settled_ms, 0u);
  // A reply that is not an object yields defaults: dpr 1, an empty tree and no hits.
  ScanResult empty = read_scan_reply(JsonValue::array({1, 2}));
  EXPECT_EQ(empty.dpr, 1.0);
  EXPECT_TRUE(empty.tree.empty() && empty.hits.empty());

  JsonValue req = extension_scan_request(JsonValue{{"a", 1}}, false);
  // Keys come in a fixed order, with screenshot always true. The request itself carries no tabId.
  EXPECT_EQ(req.dump(), R"({"type":"scan","overlay":{"a":1},"marks":false,"screenshot":true})");
}

class RecoveryPieces : public ::testing::Test {
 protected:
  bridge_test::TempDir tmp_;
  ScannerHandle handle_ = ScannerInner::create(session_test::make_web(tmp_.path(), ""), 1, std::nullopt, false);
  ScannerInner& s() { return **state_; }
  // Declared after handle_, so the guard locks a scanner that already exists.
  std::optional<ScannerState::Guard> state_{lock_scanner_state(handle_).value()};
};

TEST_F(RecoveryPieces, ReopenListTakesTheAgentsLastAddresses) {
  // With no tabs seen, the list is a single blank tab.
  EXPECT_EQ(reopen_list(s()), (std::vector<std::string>{"about:blank"}));
  s().last_seen_tabs = {{"A", "https://a.test/"}, {"B", "about:blank"}, {"C", ""}};
  s().agent_urls = {{"B", "https://b.test/"}, {"A", "https://elsewhere.test/"}};
  // A's seen address wins over its agent address. Only B's about:blank is replaced, by its agent
  // address. C's empty address stays. The agent addresses are cleared afterwards.
  EXPECT_EQ(reopen_list(s()), (std::vector<std::string>{"https://a.test/", "https://b.test/", ""}));
  EXPECT_TRUE(s().agent_urls.empty());
}

// Ready once every id whose target is a real address appears in the tab list on a non-blank
// address, not necessarily the same one. Blank or empty targets need nothing.
TEST_F(RecoveryPieces, ReopenedTabsAreReadyWhenEveryRealPageShowsItsAddress) {
  std::vector<std::string> ids = {"n1", "n2"};
  std::vector<std::string> urls = {"https://a.test/", "about:blank"};
  EXPECT_FALSE(reopened_tabs_ready({}, ids, urls));
  EXPECT_TRUE(reopened_tabs_ready({}, ids, {"about:blank", ""}));
  EXPECT_FALSE(reopened_tabs_ready({JsonValue{{"id", "n1"}, {"url", "about:blank"}}}, ids, urls));
  EXPECT_TRUE(reopened_tabs_ready({JsonValue{{"id", "n1"}, {"url", "https://a.test/x"}}}, ids, urls));
}

TEST(RecoveryNotices, ReplacementTexts) {
  EXPECT_EQ(replacement_notice("https://x.test/", "crashed", true, false),
            "the page on https://x.test/ crashed (its renderer died), so its tab was closed and the same page "
            "opened again in a new tab in its place: anything typed into it and not submitted is gone, and so "
            "is its back and forward history");
  // The second flag gives the "again after it was opened again" text and a blank tab.
  EXPECT_EQ(replacement_notice("https://x.test/", "crashed", false, true),
            "the page on https://x.test/ crashed (its renderer died) again after it was opened again, so its "
            "tab was closed and a blank tab opened in its place");
  // An empty address drops the "on <address>" part.
  EXPECT_EQ(replacement_notice("", "froze", false, false),
            "the page stopped answering for 5 s (it froze), so its tab was closed and a blank tab opened in "
            "its place");
  // The scheme is the lowercased text before the first colon. There is none when no colon is found
  // or nothing precedes it.
  EXPECT_EQ(address_scheme("HTTPS://x.test/"), "https");
  EXPECT_EQ(address_scheme("chrome://settings"), "chrome");
  EXPECT_EQ(address_scheme("no-colon"), "");
  EXPECT_EQ(address_scheme(":x"), "");
}

}  // namespace
