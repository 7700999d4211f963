// The request/reply exchange, events, notices, dialog reports and connection
// loss against a scripted peer on a real loopback WebSocket.
//
// The peer answers each request by sending the texts listed in the request's
// own "frames" field, with $ID replaced by the request id and $PREV by the id
// before it; "CLOSE" closes the connection, "HUGE" sends a 65 MiB message and
// "BIN:" sends a binary frame.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "browser/bridge/bridge_inner.hpp"
#include "bridge_support.hpp"
#include "common/host_hooks.hpp"

using namespace agent::bridge;
using agent::JsonValue;
using namespace std::chrono_literals;

namespace {

// Searching resumes after the inserted text, so a replacement that contains `from` cannot loop;
// "$ID" with "3" turns "{\"id\":$ID}" into "{\"id\":3}".
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// Dials the bridge on its own thread, sends the `opening` texts, then answers each request with
// the frames it lists, recording every text it receives.
class ScriptedPeer {
 public:
  // If the dial is refused, the thread ends without serving.
  void start(uint16_t port, const std::string& target, const std::string& origin) {
    thread_ = std::thread([=, this] {
      if (peer_.dial(port, target, origin)) return;
      serve();
    });
  }
  // `shutdown` comes before the join so a read blocked in `serve` returns and the thread can end.
  ~ScriptedPeer() {
    peer_.shutdown();
    join();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Returns a copy taken under the lock, since the peer thread keeps appending.
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lk(mu_);
    return received_;
  }
  // Texts to send on connecting, before any request.
  std::vector<std::string> opening;

 private:
  void serve() {
    // Opening texts have no request to answer, so $ID and $PREV become "0".
    for (auto& f : opening) send_frame(f, "0", "0");
    for (;;) {
      auto text = peer_.read();
      // A failed read means the connection ended, so serving stops.
      if (!text) return;
      {
        std::lock_guard<std::mutex> lk(mu_);
        received_.push_back(*text);
      }
      auto msg = agent::parse_json(*text);
      // Texts that are not objects with a "frames" field are recorded but get no answer.
      if (!msg || !msg->is_object() || !msg->contains("frames")) continue;
      // `dump` keeps the id as JSON text, so a request with id 4 gives $ID "4" and $PREV "3".
      std::string id = (*msg)["id"].dump();
      std::string prev = std::to_string((*msg)["id"].get<uint64_t>() - 1);
      for (const auto& f : (*msg)["frames"]) {
        // A failed send or a "CLOSE" frame ends serving.
        if (!send_frame(f.get<std::string>(), id, prev)) return;
      }
    }
  }
  bool send_frame(const std::string& f, const std::string& id, const std::string& prev) {
    if (f == "CLOSE") {
      peer_.close();
      return false;
    }
    // 65 << 20 is 68,157,440 bytes, 65 MiB, just over the 64 MiB message cap.
    if (f == "HUGE") return peer_.send(std::string((65u << 20), 'x'));
    if (f.rfind("BIN:", 0) == 0) return peer_.send_binary(f.substr(4));
    return peer_.send(replace_all(replace_all(f, "$ID", id), "$PREV", prev));
  }

  bridge_test::Peer peer_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> received_;
};

// An open bridge on a fixture extension, locked for the test's duration.
struct OpenBridge {
  // The lock guard is held for the whole test, so the test reaches the bridge state through it.
  bridge_test::TempDir tmp;
  BridgeHandle handle;
  std::optional<BridgeState::Guard> guard;

  OpenBridge() {
    auto opened = BridgeInner::open(bridge_test::make_extension_source(tmp.path()), tmp / "staged");
    EXPECT_TRUE(opened.ok()) << opened.error().message;
    handle = *opened;
    auto g = lock_bridge_state(handle);
    guard.emplace(std::move(*g));
  }
  ~OpenBridge() {
    // Existing comment aside, the guard may be empty after a test resets it, hence the check.
    if (guard) (*guard)->connection.reset();  // ends the peer's read loop
  }
  BridgeInner& operator*() { return **guard; }
  BridgeInner* operator->() { return &**guard; }

  // Starts the peer with the bridge's own token and origin and requires the dial-in to arrive
  // within 10 s.
  void connect(ScriptedPeer& peer) {
    auto& b = **guard;
    peer.start(b.port(), "/bridge?token=" + b.token(), b.origin());
    auto ok = b.wait_for_dial_in(10s);
    ASSERT_TRUE(ok.ok());
    ASSERT_TRUE(*ok);
  }
};

// An empty type leaves "type" out, which is how the untyped request below is built.
JsonValue frames_request(const std::string& type, std::vector<std::string> frames) {
  JsonValue p = JsonValue::object();
  if (!type.empty()) p["type"] = type;
  p["frames"] = frames;
  return p;
}

}  // namespace

TEST(BridgeProtocol, RequestGoesOutCompactWithTheNextId) {
  OpenBridge bridge;
  ScriptedPeer peer;
  bridge.connect(peer);

  // The reply carries a non-ASCII title to show the text comes back unchanged.
  JsonValue tabs = {{"type", "tabs"}, {"frames", {"{\"id\":$ID,\"result\":[{\"id\":5,\"title\":\"é\"}]}"}}};
  auto r = bridge->request(tabs, 5s);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, JsonValue::parse("[{\"id\":5,\"title\":\"é\"}]"));

  // An "id" the caller put in keeps its place; the value is the bridge's.
  JsonValue with_id = {{"type", "t"}, {"id", 7}, {"frames", {"{\"id\":$ID}"}}};
  ASSERT_TRUE(bridge->request(with_id, 5s).ok());
  // Without a string "type" nothing is added, and messages say "request".
  auto untyped = bridge->request(frames_request("", {}), 0s);
  ASSERT_FALSE(untyped.ok());
  EXPECT_EQ(untyped.error().message, "request: no answer from VorneskBridge in 0s");
  // A payload that cannot carry an id fails without using one.
  auto bad = bridge->request(JsonValue::array({1, 2}), 5s);
  ASSERT_FALSE(bad.ok());
  // Ids run 1 for "tabs", 2 for `with_id` and 3 for the untyped request; the array payload took
  // none, so the null payload later goes out with 4.
  EXPECT_EQ(bridge->next_id, 3u);
  // A null payload goes out as {"id":n}.
  EXPECT_FALSE(bridge->request(nullptr, 0s).ok());

  bridge->connection.reset();
  peer.join();
  auto got = peer.received();
  ASSERT_EQ(got.size(), 4u);
  // The bridge appends "id" after the caller's fields; in the next text the caller's "id" keeps
  // its place but holds 2.
  EXPECT_EQ(got[0], "{\"type\":\"tabs\",\"frames\":[\"{\\\"id\\\":$ID,\\\"result\\\":[{\\\"id\\\":5,\\\"title\\\":\\\"é\\\"}]}\"],\"id\":1}");
  EXPECT_EQ(got[1], "{\"type\":\"t\",\"id\":2,\"frames\":[\"{\\\"id\\\":$ID}\"]}");
  EXPECT_EQ(got[2], "{\"frames\":[],\"id\":3}");
  EXPECT_EQ(got[3], "{\"id\":4}");
}

// Any "error" key fails the request, even null or false, with its JSON text as the message except
// a string, which is used as is; "error" wins over "result"; a missing result gives null; other
// keys are ignored.
TEST(BridgeProtocol, ReplyOutcomes) {
  OpenBridge bridge;
  ScriptedPeer peer;
  bridge.connect(peer);
  struct Case {
    std::string reply;
    bool ok;
    std::string expected;  // result as JSON text, or the error message
  };
  const std::vector<Case> cases = {
      {"{\"id\":$ID,\"error\":null}", false, "null"},
      {"{\"id\":$ID}", true, "null"},
      {"{\"id\":$ID,\"result\":1,\"error\":\"boom\"}", false, "boom"},
      {"{\"id\":$ID,\"error\":{\"a\":[1,\"é\"]}}", false, "{\"a\":[1,\"é\"]}"},
      {"{\"id\":$ID,\"error\":false}", false, "false"},
      {"{\"type\":\"x\",\"id\":$ID,\"result\":3}", true, "3"},
      {"{\"result\":{\"k\":true},\"id\":$ID,\"extra\":0}", true, "{\"k\":true}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto r = bridge->request(frames_request("t", {c.reply}), 5s);
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(c.ok ? r->dump() : r.error().message, c.expected);
  }
}

TEST(BridgeProtocol, LateDuplicateAndMismatchedRepliesAreDropped) {
  OpenBridge bridge;
  ScriptedPeer peer;
  bridge.connect(peer);

  // The silent request takes id 1 and times out after 0.3 s.
  auto silent = bridge->request(frames_request("t", {}), 300ms);
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().message, "t: no answer from VorneskBridge in 0.3s");

  // With id 2, the late reply for id 1 is dropped, "mine" ends the request, and the duplicate
  // "again" must not be taken as the answer to the next request.
  auto second = bridge->request(frames_request("t", {"{\"id\":$PREV,\"result\":\"late\"}",
                                                     "{\"id\":$ID,\"result\":\"mine\"}",
                                                     "{\"id\":$ID,\"result\":\"again\"}"}),
                                5s);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "mine");
  // Getting "third" and not "again" shows the leftover duplicate was dropped.
  auto third = bridge->request(frames_request("t", {"{\"id\":$ID,\"result\":\"third\"}"}), 5s);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, "third");

  // Ids that are a string, a float or negative do not end the request.
  auto mismatched = bridge->request(
      frames_request("t", {"{\"id\":\"$ID\",\"result\":1}", "{\"id\":$ID.0,\"result\":1}", "{\"id\":-1}"}), 500ms);
  ASSERT_FALSE(mismatched.ok());
  EXPECT_EQ(mismatched.error().message, "t: no answer from VorneskBridge in 0.5s");
  EXPECT_TRUE(bridge->extension_requests.empty());
  EXPECT_TRUE(bridge->connection != nullptr);
}

// While waiting, notices, dialogs by tab, reopen pairs and saves are recorded; keepalives, binary
// frames, non-JSON and arrays are ignored; the reply ends the request.
TEST(BridgeProtocol, EventsDuringARequestAreRecorded) {
  OpenBridge bridge;
  ScriptedPeer peer;
  bridge.connect(peer);
  auto r = bridge->request(
      frames_request("scan", {"{\"type\":\"notice\",\"text\":\"hello\"}",
                              "{\"type\":\"dialog\",\"tabId\":4,\"params\":{\"type\":\"alert\",\"message\":\"m\"}}",
                              "{\"type\":\"reopened\",\"from\":1,\"to\":2}", "{\"type\":\"keepalive\"}",
                              "{\"type\":\"save\",\"id\":\"s1\",\"data\":1}", "BIN:\x01\x02", "not json", "[1,2]",
                              "{\"id\":$ID,\"result\":\"done\"}"}),
      5s);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, "done");
  EXPECT_EQ(std::vector<std::string>(bridge->notices.begin(), bridge->notices.end()),
            std::vector<std::string>{"hello"});
  ASSERT_EQ(bridge->dialogs.count(4), 1u);
  EXPECT_EQ(bridge->dialogs[4]["message"], "m");
  EXPECT_EQ(bridge->reopened[1], 2);
  ASSERT_EQ(bridge->extension_requests.size(), 1u);
  EXPECT_EQ(bridge->extension_requests[0].dump(), "{\"type\":\"save\",\"id\":\"s1\",\"data\":1}");
}

TEST(BridgeProtocol, RoutingRules) {
  OpenBridge bridge;
  auto route = [&](const char* text) { bridge->route_message(JsonValue::parse(text)); };
  // Reopen records need an integer "from" and a "to" that fits a signed 64-bit value; a later
  // record for the same tab replaces the earlier one, so only {3, -9} remains.
  route("{\"type\":\"reopened\",\"from\":3.5,\"to\":4}");
  route("{\"type\":\"reopened\",\"from\":3,\"to\":18446744073709551615}");
  route("{\"type\":\"reopened\",\"from\":3,\"to\":4}");
  route("{\"type\":\"reopened\",\"from\":3,\"to\":-9}");
  EXPECT_EQ(bridge->reopened, (std::map<int64_t, int64_t>{{3, -9}}));

  // A string tabId is ignored; for tab 2 the last params win, and null params remove tab 3,
  // leaving tabs 1 and 2.
  route("{\"type\":\"dialog\",\"tabId\":\"1\",\"params\":{}}");
  route("{\"type\":\"dialog\",\"tabId\":1,\"params\":{}}");
  route("{\"type\":\"dialog\",\"tabId\":2,\"params\":{\"a\":1}}");
  route("{\"type\":\"dialog\",\"tabId\":2,\"params\":{\"a\":2}}");
  route("{\"type\":\"dialog\",\"tabId\":3,\"params\":{\"a\":3}}");
  route("{\"type\":\"dialog\",\"tabId\":3,\"params\":null}");
  route("{\"type\":\"dialog\",\"tabId\":2}");
  route("{\"type\":\"dialog\",\"tabId\":2,\"params\":{\"a\":4}}");
  EXPECT_EQ(JsonValue(bridge->dialogs).dump(), "[[1,{}],[2,{\"a\":4}]]");

  // A save needs a string id, a message needs a string type, arrays are ignored, and a notice
  // without string text adds nothing.
  route("{\"type\":\"save\",\"id\":7}");
  route("{\"type\":7,\"id\":\"x\"}");
  route("{\"id\":\"x\"}");
  route("[\"save\"]");
  route("{\"type\":\"notice\",\"text\":5}");
  route("{\"type\":\"notice\"}");
  route("{\"type\":\"save\",\"id\":\"ok\"}");
  ASSERT_EQ(bridge->extension_requests.size(), 1u);
  EXPECT_EQ(bridge->extension_requests[0]["id"], "ok");
  EXPECT_TRUE(bridge->notices.empty());
}

// At most eight notices are kept and the oldest goes first: pushing n1 to n9 leaves n2 to n9, and
// n5 again adds nothing because it is already there.
TEST(BridgeProtocol, NoticesKeepAtMostEightWithoutRepeats) {
  OpenBridge bridge;
  for (int i = 1; i <= 9; ++i) bridge->push_notice("n" + std::to_string(i));
  bridge->push_notice("n5");
  std::vector<std::string> expected;
  for (int i = 2; i <= 9; ++i) expected.push_back("n" + std::to_string(i));
  EXPECT_EQ(std::vector<std::string>(bridge->notices.begin(), bridge->notices.end()), expected);
  // Once the list is cleared, the same text is accepted again.
  bridge->notices.clear();
  bridge->push_notice("n5");
  EXPECT_EQ(bridge->notices.size(), 1u);
}

// kMaxExtensionRequests + 1 saves arrive during one request; the first kMaxExtensionRequests are
// kept and the last is answered with a string error.
TEST(BridgeProtocol, ExtensionRequestsBeyondTheBoundAreAnsweredWithAnError) {
  OpenBridge bridge;
  ScriptedPeer peer;
  std::vector<std::string> flood;
  for (size_t i = 0; i <= kMaxExtensionRequests; ++i) {
    flood.push_back("{\"type\":\"save\",\"id\":\"s" + std::to_string(i) + "\"}");
  }
  flood.push_back("{\"id\":$ID,\"result\":1}");
  bridge.connect(peer);
  ASSERT_TRUE(bridge->request(frames_request("t", flood), 5s).ok());
  EXPECT_EQ(bridge->extension_requests.size(), kMaxExtensionRequests);
  EXPECT_EQ(bridge->extension_requests.back()["id"], "s" + std::to_string(kMaxExtensionRequests - 1));
  // One more request, so the answer to the overflow has surely reached the peer.
  ASSERT_TRUE(bridge->request(frames_request("t", {"{\"id\":$ID}"}), 5s).ok());
  bridge->connection.reset();
  peer.join();
  auto got = peer.received();
  // The peer saw the first request, the error answer to save "s<kMaxExtensionRequests>", then the
  // second request.
  ASSERT_EQ(got.size(), 3u);
  auto answer = JsonValue::parse(got[1]);
  EXPECT_EQ(answer["id"], "s" + std::to_string(kMaxExtensionRequests));
  EXPECT_TRUE(answer["error"].is_string());
}

// After a loss the request fails and the connection is dropped, but notices and the id counter
// survive, and dialogs last until the next admission.
TEST(BridgeProtocol, LossAndRedialKeepIdsAndNotices) {
  OpenBridge bridge;
  {
    ScriptedPeer first;
    bridge.connect(first);
    bridge->push_notice("kept");
    bridge->route_message(JsonValue::parse("{\"type\":\"dialog\",\"tabId\":1,\"params\":{}}"));
    auto lost = bridge->request(frames_request("navigate", {"CLOSE"}), 5s);
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error().message, "navigate: the connection to VorneskBridge was lost");
    EXPECT_EQ(bridge->connection, nullptr);
    EXPECT_EQ(bridge->dialogs.size(), 1u);  // until the next admission
  }
  ScriptedPeer second;
  bridge.connect(second);
  EXPECT_TRUE(bridge->dialogs.empty());
  EXPECT_EQ(bridge->notices.size(), 1u);
  // The lost "navigate" used id 1, so this request gets id 2, and the peer echoes it as the
  // result.
  auto r = bridge->request(frames_request("t", {"{\"id\":$ID,\"result\":$ID}"}), 5s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2);

  // A message over the 64 MiB cap ends the connection; a large one does not.
  // The peer sends them in small frames, all of which are read before the cap
  // is met: the waits are bounds on a slow (instrumented, loaded) run, not
  // measurements.
  std::string big(1u << 20, 'y');
  // A 1 MiB message stays under the cap and comes back whole.
  auto large = bridge->request(frames_request("t", {"{\"id\":$ID,\"result\":\"" + big + "\"}"}), 10min);
  ASSERT_TRUE(large.ok());
  EXPECT_EQ(large->get<std::string>().size(), big.size());
  auto huge = bridge->request(frames_request("scan", {"HUGE"}), 10min);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message, "scan: the connection to VorneskBridge was lost");
}

// With no connection, a request fails with `kNotConnected` and uses no id; a zero-length dial-in
// wait succeeds and reports false.
TEST(BridgeProtocol, NotConnectedAfterTheDialInWait) {
  OpenBridge bridge;
  auto r = bridge->request(JsonValue{{"type", "tabs"}}, 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kNotConnected);
  EXPECT_EQ(bridge->next_id, 0u);
  auto zero = bridge->wait_for_dial_in(0s);
  ASSERT_TRUE(zero.ok());
  EXPECT_FALSE(*zero);
}

TEST(BridgeProtocol, DrainAppliesWhatArrivedBeforeAClose) {
  OpenBridge bridge;
  ScriptedPeer peer;
  peer.opening = {"{\"type\":\"notice\",\"text\":\"a\"}", "{\"type\":\"reopened\",\"from\":5,\"to\":6}",
                  "{\"type\":\"dialog\",\"tabId\":9,\"params\":{}}", "CLOSE"};
  bridge.connect(peer);
  // Up to 100 rounds of 20 ms, about 2 s, for the close to be read.
  for (int i = 0; i < 100 && bridge->connection; ++i) {
    bridge->drain();
    if (bridge->connection) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(bridge->connection, nullptr);
  // What arrived before the close is applied before the connection is dropped.
  EXPECT_EQ(bridge->notices.size(), 1u);
  EXPECT_EQ(bridge->reopened.at(5), 6);
  EXPECT_EQ(bridge->dialogs.count(9), 1u);
  bridge->drain();  // no connection: nothing happens
}

TEST(BridgeProtocol, DrainNeverWaits) {
  OpenBridge bridge;
  ScriptedPeer peer;
  peer.opening = {"{\"type\":\"notice\",\"text\":\"a\"}", "{\"type\":\"notice\",\"text\":\"b\"}"};
  bridge.connect(peer);
  // Drains until both notices are in, giving up after about 2 s.
  for (int i = 0; i < 100 && bridge->notices.size() < 2; ++i) {
    bridge->drain();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(bridge->notices.size(), 2u);
  // Drain returned even though nothing more was queued.
  EXPECT_NE(bridge->connection, nullptr);  // nothing more to read is not a loss
}

TEST(BridgeProtocol, PendingSignalEndsWaits) {
  OpenBridge bridge;
  ScriptedPeer peer;
  bridge.connect(peer);
  // The check reports a pending signal, so both waits end with its message; it is cleared before
  // the asserts so a failure cannot leave it set for other tests.
  agent::set_signal_check([] { return std::optional<agent::Error>(agent::Error("KeyboardInterrupt")); });
  auto r = bridge->request(frames_request("t", {}), 5s);
  bridge->connection.reset();
  auto w = bridge->wait_for_dial_in(5s);
  agent::set_signal_check(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "KeyboardInterrupt");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message, "KeyboardInterrupt");
  // The interrupted request still used id 1.
  EXPECT_EQ(bridge->next_id, 1u);
}

TEST(BridgeProtocol, PoisonedStateIsReported) {
  OpenBridge bridge;
  // The guard is dropped first, because the lock is taken again below.
  bridge.guard.reset();
  bridge.handle->poison_for_test();
  auto g = lock_bridge_state(bridge.handle);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().message, "bridge state poisoned by an earlier panic");
}

TEST(BridgeProtocol, AnswerWaitByType) {
  // Waits in seconds by type: scan 40, frame and settle 3, input and blank_page 15, run_script 20,
  // navigate and wait_load 35, anything else 10; click adds a numeric hold_s to 10 (2.5 gives
  // 12.5, -50 gives -40, shown as 0), and a string hold_s is ignored.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"type\":\"scan\"}", "40"},
      {"{\"type\":\"frame\"}", "3"},
      {"{\"type\":\"settle\"}", "3"},
      {"{\"type\":\"input\"}", "15"},
      {"{\"type\":\"blank_page\"}", "15"},
      {"{\"type\":\"run_script\"}", "20"},
      {"{\"type\":\"click\",\"hold_s\":2.5}", "12.5"},
      {"{\"type\":\"click\",\"hold_s\":\"2\"}", "10"},
      {"{\"type\":\"click\"}", "10"},
      {"{\"type\":\"click\",\"hold_s\":-50}", "0"},
      {"{\"type\":\"navigate\"}", "35"},
      {"{\"type\":\"wait_load\"}", "35"},
      {"{\"type\":\"tabs\"}", "10"},
      {"{\"type\":5}", "10"},
      {"null", "10"},
  };
  for (const auto& [payload, secs] : cases) {
    EXPECT_EQ(seconds_text(request_timeout_for(JsonValue::parse(payload))), secs) << payload;
  }
  // Trailing zeros are dropped: 1 ms gives "0.001" and 1500 ms gives "1.5".
  EXPECT_EQ(seconds_text(1ms), "0.001");
  EXPECT_EQ(seconds_text(1500ms), "1.5");
}

TEST(BridgeProtocol, TokenIsFreshHex) {
  auto a = new_bridge_token();
  auto b = new_bridge_token();
  ASSERT_TRUE(a.ok() && b.ok());
  // 48 lower-case hex characters, and two calls give different tokens.
  EXPECT_EQ(a->size(), 48u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}
