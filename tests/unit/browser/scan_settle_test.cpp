// The network settle: the in-flight bookkeeping on a hand-filled event queue,
// and the waits against a real headless Chromium on pages served from
// 127.0.0.1 (a quiet page, a delayed fetch, a request that never ends, a long
// poll and a stream already under way when the scan starts).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "browser/cdp/connection.hpp"
#include "browser/scan/network_settle.hpp"
#include "browser/support/page_server.hpp"
#include "browser/scan_support.hpp"
#include "browser/support/chromium.hpp"

namespace agent {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::HeadlessChromium;
using test::PageServer;

JsonValue net_event(const std::string& method, const JsonValue& session, JsonValue params) {
  JsonValue e{{"method", method}, {"params", std::move(params)}};
  if (!session.is_null()) e["sessionId"] = session;
  return e;
}
JsonValue started(const char* id, const char* type = "Fetch", const char* session = "S") {
  return net_event("Network.requestWillBeSent", session, JsonValue{{"requestId", id}, {"type", type}});
}
JsonValue finished(const char* id, const char* session = "S") {
  return net_event("Network.loadingFinished", session, JsonValue{{"requestId", id}});
}
JsonValue failed(const char* id, const char* session = "S") {
  return net_event("Network.loadingFailed", session, JsonValue{{"requestId", id}});
}
// The connection's queue holds exactly `events`, as if they had arrived.
void queue(CdpConnection& conn, std::initializer_list<JsonValue> events) {
  conn.clear_events();
  for (const JsonValue& e : events) conn.dispatch_event(e);
}

TEST(ScanSettleTracking, InFlightSetFollowsTheSessionsEvents) {
  struct Case {
    const char* name;
    std::vector<JsonValue> queue;
    bool skip_background;
    std::set<std::string> want;
    bool want_any;
  };
  const std::vector<Case> cases = {
      {"nothing queued", {}, false, {}, false},
      {"start then finish in one call", {started("1"), finished("1")}, false, {}, true},
      // Finishes are applied after every start, whatever the queue order.
      {"finish queued before its start", {finished("1"), started("1")}, false, {}, true},
      {"redirect repeats the id", {started("1"), started("1"), finished("1")}, false, {}, true},
      {"loading failed removes", {started("1"), started("2"), failed("2")}, false, {"1"}, true},
      {"unknown finish", {finished("9")}, false, {}, true},
      {"background skipped in the first pass",
       {started("m", "Media"), started("e", "EventSource"), started("p", "Ping"),
        started("d", "Document"), started("f", "Prefetch"), started("x", "XHR")},
       true,
       {"x"},
       true},
      {"background counted later", {started("m", "Media"), started("e", "EventSource")}, false, {"m", "e"}, true},
      {"other sessions do not count", {started("1", "Fetch", "T"), finished("2", "T")}, false, {}, false},
      {"malformed events",
       {net_event("Network.requestWillBeSent", "S", JsonValue{{"requestId", 7}}),
        net_event("Network.requestWillBeSent", "S", JsonValue()),
        net_event("Network.requestWillBeSent", "S", JsonValue{{"type", "Fetch"}})},
       false,
       {},
       true},
  };
  for (const Case& c : cases) {
    CdpConnection conn(0);
    for (const auto& e : c.queue) conn.dispatch_event(e);
    std::unordered_set<std::string> inflight;
    bool any = track_inflight_requests(conn, "S", inflight, c.skip_background);
    EXPECT_EQ(any, c.want_any) << c.name;
    EXPECT_EQ(std::set<std::string>(inflight.begin(), inflight.end()), c.want) << c.name;
  }
}

TEST(ScanSettleTracking, OtherEventsStayQueuedInOrder) {
  CdpConnection conn(0);
  JsonValue load = net_event("Page.loadEventFired", "S", JsonValue::object());
  queue(conn, {started("a", "Fetch", "T"), started("1"), load,
               net_event("Network.loadingFinished", JsonValue(), JsonValue{{"requestId", "1"}}), finished("b", "T")});
  std::unordered_set<std::string> inflight;
  EXPECT_TRUE(track_inflight_requests(conn, "S", inflight, false));
  EXPECT_EQ(inflight, (std::unordered_set<std::string>{"1"}));  // the finish without a session is not ours
  const auto& left = CdpConnection::TestHook::queued_events(conn);
  ASSERT_EQ(left.size(), 4u);
  EXPECT_EQ(left[0], started("a", "Fetch", "T"));
  EXPECT_EQ(left[1], load);
  EXPECT_EQ(left[3], finished("b", "T"));
}

// Time that moves only by the wait's own slices and sleeps: the waits are
// counted in slices, whatever a loaded machine does to the wall clock. A
// drain reads the connection for real; with `until` set, the first one goes
// on reading until it holds (the page's request has shown), so a request
// the page starts as the wait begins is always seen within the wait.
struct SliceClock {
  Clock::time_point t{};
  std::function<bool(CdpConnection&)> until;
  SettleClock settle() {
    return {[this] { return t; },
            [this](CdpConnection& c, uint64_t ms) {
              const auto limit = Clock::now() + 20s;
              do c.drain(ms);
              while (until && !until(c) && Clock::now() < limit);
              until = nullptr;
              if (c.connected()) t += std::chrono::milliseconds(ms);
            },
            [this](Clock::duration d) { t += d; }};
  }
};

// Without a connection nothing new arrives: only what the queue held decides.
TEST(ScanSettleOffline, QueuedRequestsDecideTheWait) {
  {  // nothing known: quiet at once
    CdpConnection conn(0);
    SliceClock clock;
    queue(conn, {started("o", "Fetch", "T")});
    EXPECT_EQ(settle_network(conn, "S", clock.settle()), 0u);
    EXPECT_TRUE((CdpConnection::TestHook::queued_events(conn).empty()));  // every session's events are dropped
  }
  {  // a background stream already under way does not hold the wait
    CdpConnection conn(0);
    SliceClock clock;
    queue(conn, {started("e", "EventSource")});
    EXPECT_EQ(settle_network(conn, "S", clock.settle()), 0u);
  }
  {  // a request under way when the wait began holds it until the release
    CdpConnection conn(0);
    SliceClock clock;
    queue(conn, {started("1"), started("o", "Fetch", "T")});
    EXPECT_EQ(settle_network(conn, "S", clock.settle()), 1500u);
    EXPECT_TRUE((CdpConnection::TestHook::queued_events(conn).empty()));
  }
}

// --- live -----------------------------------------------------------------

const char* kQuiet = "<!doctype html><title>quiet</title><p>nothing moves here</p>";
const char* kPoll = "<!doctype html><title>poll</title><script>fetch('/hang?poll')</script>";
const char* kStream = "<!doctype html><title>stream</title><script>new EventSource('/hang?stream')</script>";

class ScanSettleLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PageServer();
    server_->page("/quiet", kQuiet);
    server_->page("/poll", kPoll);
    server_->page("/stream", kStream);
    server_->route("/delay", {"done", "text/plain", 400, false});
    server_->route("/hang", {"", "text/event-stream", 0, true});
    browser_ = new HeadlessChromium();
  }
  static void TearDownTestSuite() {
    delete browser_;
    browser_ = nullptr;
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    conn_ = std::make_unique<CdpConnection>(browser_->port());
    auto r = conn_->connect();
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  void TearDown() override {
    for (auto& t : tabs_) test::close_scan_tab(*conn_, t);
  }
  test::ScanTab open(const std::string& path) {
    tabs_.push_back(test::open_scan_tab(*conn_, server_->url(path)));
    return tabs_.back();
  }

  // Starts `expression` in the page without waiting and settles at once, so
  // that what it starts begins during the wait; the wait's first slice lasts
  // until the page's request has shown. Answers the wait in slice time.
  uint64_t settle_while(const test::ScanTab& tab, const std::string& expression) {
    test::trim_queue_for_scan(*conn_, false);
    auto sent = conn_->send_and_forget("Runtime.evaluate", JsonValue{{"expression", expression}}, tab.session);
    EXPECT_TRUE(sent.ok());
    SliceClock clock;
    clock.until = [&](CdpConnection& c) { return request_seen(c, tab.session, "/"); };
    return settle_network(*conn_, tab.session, clock.settle());
  }

  // Whether the queue holds the start of a request of the session to a URL
  // containing `part`.
  static bool request_seen(CdpConnection& c, const std::string& session, const std::string& part) {
    for (const auto& e : CdpConnection::TestHook::queued_events(c)) {
      if (e.value("method", "") == "Network.requestWillBeSent" && e.value("sessionId", "") == session &&
          e["params"]["request"].value("url", "").find(part) != std::string::npos)
        return true;
    }
    return false;
  }

  static PageServer* server_;
  static HeadlessChromium* browser_;
  std::unique_ptr<CdpConnection> conn_;
  std::vector<test::ScanTab> tabs_;
};
PageServer* ScanSettleLive::server_ = nullptr;
HeadlessChromium* ScanSettleLive::browser_ = nullptr;

// The waits below are counted in 60 ms slices (SliceClock): the deadline is
// 3000, the release of requests already under way 1500.

TEST_F(ScanSettleLive, QuietPageSettlesBeforeTheDeadline) {
  auto tab = open("/quiet");
  test::trim_queue_for_scan(*conn_, false);
  SliceClock clock;
  uint64_t ms = settle_network(*conn_, tab.session, clock.settle());
  EXPECT_GE(ms, 60u);    // at least one slice is read
  EXPECT_LT(ms, 3000u);  // ended by the quiet, not by the deadline
  EXPECT_TRUE((CdpConnection::TestHook::queued_events(*conn_).empty()));
}

TEST_F(ScanSettleLive, DelayedFetchHoldsTheWaitUntilQuietAfterIt) {
  auto tab = open("/quiet");
  // 400 ms in flight, then 150 ms of quiet. The body is read, as pages do: an
  // unread body keeps a fetch in flight.
  uint64_t ms = settle_while(tab, "fetch('/delay?' + Math.random()).then(r => r.text()).then(() => { window.fetched = true; })");
  EXPECT_LT(ms, 3000u);  // ended by the quiet after it, not by the deadline
  // The wait lasted until the fetch was over.
  EXPECT_EQ(test::evaluate_in(*conn_, tab.session, "window.fetched === true"), true);
}

TEST_F(ScanSettleLive, RequestThatNeverEndsRunsToTheDeadline) {
  auto tab = open("/quiet");
  EXPECT_EQ(settle_while(tab, "fetch('/hang?' + Math.random())"), 3000u);
}

// The page-settle wait kept the network events: a long poll the page started
// before the scan holds the wait only until the release.
TEST_F(ScanSettleLive, LongPollStartedBeforeTheScanIsReleased) {
  // fetch() is counted and released; an EventSource already under way is not
  // counted at all.
  for (const char* path : {"/poll", "/stream"}) {
    auto tab = open(path);
    auto deadline = Clock::now() + 20s;
    while (!request_seen(*conn_, tab.session, "/hang") && Clock::now() < deadline) conn_->drain(60);
    ASSERT_TRUE(request_seen(*conn_, tab.session, "/hang")) << path << ": the page's request never showed";
    test::trim_queue_for_scan(*conn_, true);
    SliceClock clock;
    uint64_t ms = settle_network(*conn_, tab.session, clock.settle());
    if (std::string(path) == "/poll") {
      EXPECT_GE(ms, 1500u);
      EXPECT_LT(ms, 3000u);
    } else {
      EXPECT_LT(ms, 1500u);
    }
  }
}

}  // namespace
}  // namespace agent
