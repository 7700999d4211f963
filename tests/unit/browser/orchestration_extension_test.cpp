// Scans and tab replacement in extension mode, against a scripted extension
// on a real bridge: the scan request, the reply stored as a scan, a reply
// that reports a dialog, a tab that closes while it is read, and a crashed
// tab reopened through "new_tab".
#include <gtest/gtest.h>

#include <mutex>

#include "browser/recovery/recovery.hpp"
#include "browser/scanner/scan.hpp"
#include "common/codec.hpp"
#include "session_support.hpp"

using namespace agent;

namespace {

// Fixture with a scripted extension on a connected bridge and a scanner whose state guard is held
// for the whole test. The scanner is bound to tab "7", the only tab in tabs_.
class OrchestrationExtension : public ::testing::Test {
 protected:
  // Members are built in declaration order, so tabs_, mu_ and the other answer() inputs exist
  // before peer_ can call back into answer(). bridge_ is built only after the peer it connects.
  OrchestrationExtension()
      : peer_([this](const JsonValue& r) { return std::vector<std::string>{answer(r)}; }), bridge_(peer_) {
    handle_ = ScannerInner::create(session_test::make_web(tmp_.path(), ""), 0, std::nullopt, false);
    // The guard stays in state_ until the destructor, so s() reaches the locked state in every
    // test.
    state_.emplace(lock_scanner_state(handle_).value());
    s().set_bridge(bridge_.handle);
    s().bound_tab = "7";
  }
  // Resetting here releases the guard in the destructor body, before any member is torn down.
  ~OrchestrationExtension() override { state_.reset(); }

  // Replies to each request by its "type". mu_ covers tabs_, scan_reply_ and close_on_scan_, which
  // tests also change under the same lock.
  std::string answer(const JsonValue& r) {
    std::string type = r.value("type", "");
    std::lock_guard<std::mutex> lk(mu_);
    if (type == "tabs") return session_test::ExtensionPeer::reply(r, tabs_);
    if (type == "scan") {
      // Only a scan of tab 7 fails, and only while the flag is set. A later scan of the
      // replacement tab 8 gets scan_reply_.
      if (close_on_scan_ && r.value("tabId", JsonValue()) == 7) {
        // The tab closes itself while it is read: it leaves the list, and the
        // read of it fails.
        tabs_ = JsonValue::array();
        // The error reply repeats the request's id so the bridge can pair it with its request.
        return JsonValue{{"id", r["id"]}, {"error", "No tab with id: 7."}}.dump();
      }
      return session_test::ExtensionPeer::reply(r, scan_reply_);
    }
    if (type == "new_tab") {
      // Every new tab gets id 8, on the requested url or about:blank, and joins the list that
      // later "tabs" requests return.
      tabs_.push_back(JsonValue{{"id", 8}, {"url", r.value("url", "about:blank")}, {"title", ""}});
      return session_test::ExtensionPeer::reply(r, JsonValue{{"id", 8}});
    }
    if (type == "close_tab") return session_test::ExtensionPeer::reply(r, JsonValue{{"closed", true}});
    return session_test::ExtensionPeer::reply(r, nullptr);
  }
  void set_scan_reply(JsonValue reply) {
    std::lock_guard<std::mutex> lk(mu_);
    scan_reply_ = std::move(reply);
  }
  // Picks, in arrival order, the requests the peer received that have the given type.
  std::vector<JsonValue> requests(const std::string& type) {
    std::vector<JsonValue> out;
    for (auto& r : peer_.received())
      if (r.value("type", "") == type) out.push_back(r);
    return out;
  }
  ScannerInner& s() { return **state_; }

  bridge_test::TempDir tmp_;
  std::mutex mu_;
  JsonValue tabs_ = JsonValue::array({JsonValue{{"id", 7}, {"url", "https://a.test/"}, {"title", "A"}}});
  JsonValue scan_reply_;
  bool close_on_scan_ = false;
  session_test::ExtensionPeer peer_;
  session_test::ConnectedBridge bridge_;
  ScannerHandle handle_;
  std::optional<ScannerState::Guard> state_;
};

// One full reply, checked three ways: the summary text, the shape of the scan request, and what
// the scanner stores.
TEST_F(OrchestrationExtension, ReplyIsStoredAsTheScan) {
  set_scan_reply(JsonValue::parse(R"({
    "tree": "[1] <page>A</page>\n  <nav>\n  [2] <button>Go</button>", "url": "https://a.test/",
    "hits": [[1, [0, 0, 200, 100]], [2, [20, 10, 40, 20]]], "count": 1, "sessions": 1,
    "settled_ms": 7, "screenshot": "/9j/", "dpr": 2, "dialog": null
  })"));
  s().marks = false;
  auto text = scan_with_recovery(s());
  ASSERT_TRUE(text.ok()) << text.error().message;
  // The reply gives count 1, settled_ms 7 and sessions 1. Skipped, occluded and noise are absent,
  // so they read as 0.
  EXPECT_EQ(*text, "1 interactive, 7 ms settle, 1 sessions, 0 frames skipped, 0 occluded, 0 noise");

  auto scans = requests("scan");
  ASSERT_EQ(scans.size(), 1u);
  std::vector<std::string> keys;
  // The request's keys are read in their stored order. Only the first four are pinned, so tabId
  // may follow them.
  for (auto it = scans[0].begin(); it != scans[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
            (std::vector<std::string>{"type", "overlay", "marks", "screenshot"}));
  EXPECT_EQ(scans[0]["overlay"], s().element_config);
  EXPECT_EQ(scans[0]["marks"], false);
  EXPECT_EQ(scans[0]["tabId"], 7);

  // The pruned tree no longer holds the bare "<nav>": no element line lies below it.
  EXPECT_EQ(s().tree_text, "[1] <page>A</page>\n  [2] <button>Go</button>");
  EXPECT_EQ(s().url, "https://a.test/");
  EXPECT_EQ(s().screenshot, std::optional<std::string>("/9j/"));
  EXPECT_FALSE(s().screenshot_plain);
  EXPECT_EQ(s().dpr, 2.0);
  // Rects are divided by dpr 2. Hit 2 [20,10,40,20] becomes [10,5,20,10], and hit 1 [0,0,200,100]
  // becomes [0,0,100,50].
  EXPECT_EQ(s().mapping["2"]["rect"], JsonValue::array({10.0, 5.0, 20.0, 10.0}));
  EXPECT_EQ(s().mapping["1"]["rect"], JsonValue::array({0.0, 0.0, 100.0, 50.0}));
  // The tabs text lists the address of tab 7 from the "tabs" reply.
  EXPECT_NE(s().all_tabs_text_value.find("https://a.test/"), std::string::npos);
  EXPECT_FALSE(s().dialog_view);
}

// The first reply has no dialog field and succeeds. The second carries "dialog": false and is
// still taken as a popup holding the tab.
TEST_F(OrchestrationExtension, DialogInTheReplyFailsWithoutRepeating) {
  set_scan_reply(JsonValue{{"tree", "[1] <page>A</page>"}, {"url", "https://a.test/"}});
  ASSERT_TRUE(scan_with_recovery(s()).ok());
  set_scan_reply(JsonValue{{"tree", "[1] <page>B</page>"}, {"url", "https://b.test/"}, {"dialog", false}});
  auto failed = scan_with_recovery(s());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, kPopupHoldsTab);
  EXPECT_EQ(requests("scan").size(), 2u);  // no repeat: no recovery step applies
  // The last good scan stays.
  EXPECT_EQ(s().url, "https://a.test/");
  EXPECT_EQ(s().tree_text, "[1] <page>A</page>");
}

TEST_F(OrchestrationExtension, TabClosedDuringTheReadIsReplacedInTheSameScan) {
  set_scan_reply(JsonValue{{"tree", "[1] <page>New</page>"}, {"url", "about:blank"}});
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Set under mu_ because answer() reads it under the same lock.
    close_on_scan_ = true;
  }
  // The scan of 7 fails and the tab list is then empty. A tab is opened through new_tab, bound,
  // and scanned a second time.
  auto text = scan_with_recovery(s());
  ASSERT_TRUE(text.ok()) << text.error().message;
  // No blank tab was left, so a new one was opened, bound and read.
  EXPECT_EQ(s().bound_tab, std::optional<std::string>("8"));
  auto scans = requests("scan");
  ASSERT_EQ(scans.size(), 2u);
  EXPECT_EQ(scans[1]["tabId"], 8);
  EXPECT_EQ(s().tree_text, "[1] <page>New</page>");
  // Tab 7 was already gone, so nothing was closed, and no notice was recorded.
  EXPECT_TRUE(requests("close_tab").empty());
  EXPECT_TRUE(s().cdp.notices().empty());
}

TEST_F(OrchestrationExtension, CrashedTabIsReopenedThroughTheExtension) {
  ASSERT_TRUE(replace_dead_tab(s(), "crashed").ok());
  EXPECT_EQ(s().bound_tab, std::optional<std::string>("8"));
  auto opened = requests("new_tab");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["url"], "https://a.test/");
  ASSERT_EQ(requests("close_tab").size(), 1u);
  EXPECT_EQ(requests("close_tab")[0]["tabId"], 7);
  EXPECT_TRUE(s().replaced_tabs.count("8"));
  ASSERT_FALSE(s().cdp.notices().empty());
  // The flags true and false select the "same page opened again" text.
  EXPECT_EQ(s().cdp.notices().back(), replacement_notice("https://a.test/", "crashed", true, false));
}

}  // namespace
