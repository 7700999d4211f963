// The DevTools connection against a scripted WebSocket peer: address checks,
// replies held by id, out-of-session replies, browser errors, close frames,
// pump and drain. The real-browser behaviour is in connection_chromium_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "browser/cdp/connection.hpp"
#include "common/host_hooks.hpp"
#include "common/json_doc.hpp"
#include "browser/support/fake_devtools.hpp"

namespace agent {
namespace {

using test::FakeDevtools;
using test::ws_read_json;
using test::ws_send_json;
using test::ws_send_text;
using test::WsStream;
using Clock = std::chrono::steady_clock;

// A peer whose "/json/version" points at itself.
struct Peer {
  explicit Peer(FakeDevtools::WsHandler ws)
      : fake([this](const std::string&) { return FakeDevtools::version_response(url); }, std::move(ws)),
        url("ws://127.0.0.1:" + std::to_string(fake.port()) + "/devtools/browser/fake") {}
  FakeDevtools fake;
  std::string url;
  uint16_t port() const { return fake.port(); }
};

JsonValue reply(uint64_t id, JsonValue result) { return JsonValue{{"id", id}, {"result", std::move(result)}}; }

// One command through `call`, or through `call_doc` with its document read
// back as a JsonValue: both must take the same frames as the answer.
Result<JsonValue> ask(CdpConnection& conn, bool as_doc, std::string_view method, JsonValue params,
                         std::optional<std::string_view> session, double limit) {
  if (!as_doc) return conn.call(method, std::move(params), session, limit);
  auto doc = conn.call_doc(method, std::move(params), session, limit);
  if (!doc) return std::move(doc).error();
  return to_json_value(doc->root());
}

TEST(CdpWire, RefusesWebSocketAddressesOffTheDebuggingPort) {
  struct Case {
    std::string url;  // "{port}" is replaced by the peer's port
    std::string message;
  };
  const std::vector<Case> cases = {
      {"wss://127.0.0.1:{port}/devtools/browser/x", "unexpected ws url: wss://127.0.0.1:{port}/devtools/browser/x"},
      {"ws://localhost:{port}/devtools/browser/x", "bad ws host in ws://localhost:{port}/devtools/browser/x"},
      {"ws://127.0.0.1:99999/devtools/browser/x", "bad ws port in ws://127.0.0.1:99999/devtools/browser/x"},
      {"ws://127.0.0.1:65536", "bad ws port in ws://127.0.0.1:65536"},
      {"ws://127.0.0.1:9x22/devtools/browser/x", "bad ws port in ws://127.0.0.1:9x22/devtools/browser/x"},
      {"ws://localhost:-1/x", "bad ws port in ws://localhost:-1/x"},
      {"ws://127.0.0.1:/x", "bad ws port in ws://127.0.0.1:/x"},
      {"ws://127.0.0.1:{port}:1/x", "bad ws port in ws://127.0.0.1:{port}:1/x"},
      {"ws://10.1.2.3:{port}/devtools/browser/x",
       "refusing ws url ws://10.1.2.3:{port}/devtools/browser/x: 10.1.2.3 is not a loopback address"},
      {"ws://127.0.0.1/devtools/browser/x",
       "refusing ws url ws://127.0.0.1/devtools/browser/x: port 80 is not the debugging port {port}"},
      {"ws://127.0.0.1:1/devtools/browser/x",
       "refusing ws url ws://127.0.0.1:1/devtools/browser/x: port 1 is not the debugging port {port}"},
  };
  auto fill = [](std::string s, uint16_t port) {
    for (size_t at; (at = s.find("{port}")) != std::string::npos;) s.replace(at, 6, std::to_string(port));
    return s;
  };
  for (const auto& c : cases) {
    uint16_t port = 0;
    FakeDevtools fake([&](const std::string&) { return FakeDevtools::version_response(fill(c.url, port)); });
    port = fake.port();
    CdpConnection conn(port);
    auto r = conn.connect();
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().message, fill(c.message, port));
    EXPECT_FALSE(conn.connected());
  }
  uint16_t port = 0;
  FakeDevtools declines([&](const std::string& path) -> std::string {
    if (path == "/json/version")
      return FakeDevtools::version_response("ws://127.0.0.1:" + std::to_string(port) + "/devtools/browser/x");
    return "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
  });
  port = declines.port();
  CdpConnection declined(port);
  auto hs = declined.connect();
  ASSERT_FALSE(hs.ok());
  EXPECT_EQ(hs.error().message.rfind("CDP handshake refused: ", 0), 0u) << hs.error().message;
  EXPECT_FALSE(declined.connected());

  FakeDevtools no_url([](const std::string&) { return FakeDevtools::json_response(JsonValue{{"Browser", "x"}}); });
  CdpConnection conn(no_url.port());
  auto r = conn.call("Browser.getVersion", JsonValue::object(), std::nullopt, 1.0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "no webSocketDebuggerUrl");
  EXPECT_TRUE(r.error().connection_lost());
}

TEST(CdpWire, RepliesForOthersAreHeldByIdAndBrowserErrorsReported) {
  for (bool as_doc : {false, true}) {
    SCOPED_TRACE(as_doc ? "call_doc" : "call");
    Peer peer([](WsStream& ws) {
      auto first = ws_read_json(ws);  // id 1
      ws_send_json(ws, reply(2, {{"n", 2}}));  // early answer to a command not sent yet
      ws_send_json(ws, JsonValue{{"id", 1}, {"sessionId", "OTHER"}, {"result", {{"wrong", true}}}});
      ws_send_json(ws, reply(first["id"], {{"n", 1}}));
      ws_read_json(ws);  // id 2: answered already
      auto third = ws_read_json(ws);
      EXPECT_EQ(third["sessionId"], "S");
      ws_send_json(ws, reply(3, {{"wrong session", true}}));  // no sessionId: not ours
      ws_send_json(ws, JsonValue{{"id", 3}, {"sessionId", "S"}, {"error", {{"code", -32000}, {"message", "x"}}}});
      ws_read_json(ws);
      ws_send_json(ws, JsonValue{{"id", 4}});
      ws_read_json(ws);
      // Half a surrogate pair, and a reply that does not start with its id.
      ws_send_text(ws, R"({"result":{"t":"a\ud83db"},"id":5})");
      ws_read_json(ws);  // wait for the client to go
    });
    CdpConnection conn(peer.port());
    auto one = ask(conn, as_doc, "A.one", JsonValue::object(), std::nullopt, 5.0);
    ASSERT_TRUE(one.ok()) << one.error().message;
    EXPECT_EQ(*one, (JsonValue{{"n", 1}}));
    EXPECT_NE(conn.router().held_reply(2), nullptr);

    auto two = ask(conn, as_doc, "A.two", JsonValue::object(), std::nullopt, 5.0);
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(*two, (JsonValue{{"n", 2}}));
    EXPECT_EQ(conn.router().held_reply(2), nullptr);

    auto three = ask(conn, as_doc, "A.three", JsonValue{{"k", 1}}, "S", 5.0);
    ASSERT_FALSE(three.ok());
    EXPECT_EQ(three.error().message, R"(A.three -> {"code":-32000,"message":"x"})");
    EXPECT_FALSE(three.error().connection_lost());

    auto four = ask(conn, as_doc, "A.four", JsonValue::object(), std::nullopt, 5.0);
    ASSERT_TRUE(four.ok());
    EXPECT_EQ(*four, JsonValue::object());

    auto five = ask(conn, as_doc, "A.five", JsonValue::object(), std::nullopt, 5.0);
    ASSERT_TRUE(five.ok()) << five.error().message;
    EXPECT_EQ(*five, (JsonValue{{"t", "a\xEF\xBF\xBD" "b"}}));
    EXPECT_EQ(conn.router().last_id(), 5u);
  }
}

// The browser answers a command on a session it does not know with an error
// that has no "sessionId": the call must fail with it, not wait out its limit.
TEST(CdpWire, UnknownSessionErrorWithoutSessionIdEndsTheCall) {
  for (bool as_doc : {false, true}) {
    Peer peer([](WsStream& ws) {
      auto cmd = ws_read_json(ws);
      ws_send_json(ws, JsonValue{{"id", cmd["id"]},
                                 {"error", {{"code", -32001}, {"message", "Session with given id not found."}}}});
      ws_read_json(ws);  // wait for the client to go
    });
    CdpConnection conn(peer.port());
    auto r = ask(conn, as_doc, "Runtime.evaluate", JsonValue{{"expression", "1"}}, "GONE", 20.0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message,
              R"(Runtime.evaluate -> {"code":-32001,"message":"Session with given id not found."})");
    EXPECT_FALSE(r.error().connection_lost());
  }
}

TEST(CdpWire, CloseFrameDuringACallLosesTheConnection) {
  Peer peer([](WsStream& ws) {
    ws_read_json(ws);
    ws_send_json(ws, JsonValue{{"method", "Page.loadEventFired"}, {"params", JsonValue::object()}});
    ws.close(boost::beast::websocket::close_code::going_away);
  });
  CdpConnection conn(peer.port());
  conn.push_notice("before");
  conn.router().remember_session("T", "S");
  auto r = conn.call("Runtime.evaluate", JsonValue{{"expression", "1"}}, std::nullopt, 5.0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Runtime.evaluate: connection lost");
  EXPECT_TRUE(r.error().connection_lost());
  EXPECT_FALSE(conn.connected());
  EXPECT_EQ(conn.router().event_count(), 0u);
  EXPECT_TRUE(conn.attached_sessions().empty());
  EXPECT_EQ(conn.generation(), 1u);
  EXPECT_EQ(conn.notices().size(), 1u);
}

TEST(CdpWire, AttachWithoutSessionIdIsAFailedCallNotALostConnection) {
  Peer peer([](WsStream& ws) {
    auto attach = ws_read_json(ws);
    EXPECT_EQ(attach["method"], "Target.attachToTarget");
    EXPECT_EQ(attach["params"], (JsonValue{{"targetId", "T"}, {"flatten", true}}));
    ws_send_json(ws, reply(attach["id"], {{"sessionId", 42}}));
    auto next = ws_read_json(ws);
    ws_send_json(ws, reply(next["id"], {{"ok", true}}));
    ws_read_json(ws);
  });
  CdpConnection conn(peer.port());
  auto s = conn.attach("T");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "attach returned no sessionId");
  EXPECT_FALSE(s.error().connection_lost());
  EXPECT_TRUE(conn.connected());
  EXPECT_TRUE(conn.attached_sessions().empty());
  auto after = conn.call("Browser.getVersion", JsonValue::object(), std::nullopt, 5.0);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(conn.generation(), 0u);
}

TEST(CdpWire, PumpDispatchesWaitingEventsAndDrainStopsWhenQuiet) {
  std::promise<void> sent;
  Peer peer([&](WsStream& ws) {
    auto first = ws_read_json(ws);
    ws_send_json(ws, reply(first["id"], JsonValue::object()));
    for (int i = 1; i <= 3; ++i) {
      ws_send_json(ws, JsonValue{{"method", "Network.requestWillBeSent"}, {"params", {{"n", i}}}});
      if (i < 3) ws_send_json(ws, reply(100 + i, JsonValue::object()));
    }
    sent.set_value();
    ws_read_json(ws);
  });
  CdpConnection conn(peer.port());
  ASSERT_TRUE(conn.call("A.go", JsonValue::object(), std::nullopt, 5.0).ok());
  sent.get_future().wait();
  conn.pump(0);
  EXPECT_TRUE((conn.router().event_count() == 0));
  // The frames reach the socket soon after the peer wrote them.
  auto deadline = Clock::now() + std::chrono::seconds(30);
  do conn.pump(20);
  while (conn.router().event_count() < 3 && Clock::now() < deadline);
  ASSERT_EQ(conn.router().event_count(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(conn.router().queued_events()[i]["params"]["n"], i + 1);
  EXPECT_TRUE((conn.router().held_reply_count() == 0));

  // Nothing more comes: the drain ends on the quiet, long before its limit.
  auto start = Clock::now();
  conn.drain(600'000);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(600));
  EXPECT_TRUE(conn.connected());
}

// Commands in flight together: each reply reaches its own caller whatever the
// order it comes in, a large one still read as a document; a dropped command's
// reply is dropped; a drain in between keeps what it reads for its caller.
TEST(CdpWire, StartedCommandsAreCollectedWhateverOrderTheRepliesCome) {
  Peer peer([](WsStream& ws) {
    std::vector<JsonValue> cmds;
    for (int i = 0; i < 4; ++i) cmds.push_back(ws_read_json(ws));
    for (int i = 3; i >= 0; --i) {
      ws_send_json(ws, JsonValue{{"id", cmds[i]["id"]}, {"sessionId", "S"}, {"result", {{"m", cmds[i]["method"]}}}});
      ws_send_json(ws, JsonValue{{"method", "Network.loadingFinished"}, {"sessionId", "S"}, {"params", {{"n", i}}}});
    }
    auto late = ws_read_json(ws);
    ws_send_json(ws, JsonValue{{"id", late["id"]}, {"sessionId", "S"}, {"result", {{"m", "late"}}}});
    ws_read_json(ws);  // wait for the client to go
  });
  CdpConnection conn(peer.port());
  auto a = conn.start("A.a", JsonValue::object(), "S", 5.0, true);
  auto b = conn.start("B.b", JsonValue::object(), "S", 5.0, true);
  auto c = conn.start("C.c", JsonValue::object(), "S", 5.0);
  {
    auto dropped = conn.start("D.d", JsonValue::object(), "S", 5.0, true);
  }
  auto ra = conn.collect_doc(a);
  ASSERT_TRUE(ra.ok()) << ra.error().message;
  EXPECT_EQ(to_json_value(ra->root()), (JsonValue{{"m", "A.a"}}));
  EXPECT_EQ(conn.router().held_reply_count(), 1u);  // C's; B's is kept as text, D's dropped
  auto rc = conn.collect(c);
  ASSERT_TRUE(rc.ok());
  EXPECT_EQ(*rc, (JsonValue{{"m", "C.c"}}));
  auto rb = conn.collect_doc(b);
  ASSERT_TRUE(rb.ok());
  EXPECT_EQ(to_json_value(rb->root()), (JsonValue{{"m", "B.b"}}));
  EXPECT_EQ(conn.router().held_reply_count(), 0u);
  EXPECT_EQ(conn.take_events("Network.loadingFinished", "S").size(), 3u);  // those before A's reply
  EXPECT_FALSE(conn.collect(c).ok());  // once only

  auto late = conn.start("E.e", JsonValue::object(), "S", 5.0, true);
  conn.drain(2000);
  auto re = conn.collect_doc(late);
  ASSERT_TRUE(re.ok()) << re.error().message;
  EXPECT_EQ(to_json_value(re->root()), (JsonValue{{"m", "late"}}));
}

// What the page did while an earlier command was awaited ends a later one as
// it would end a command sent now: a dialog refuses it though its reply came.
TEST(CdpWire, DialogSeenWhileAwaitingRefusesTheOtherStartedCommands) {
  Peer peer([](WsStream& ws) {
    ws_read_json(ws);
    auto second = ws_read_json(ws);
    ws_send_json(ws, JsonValue{{"id", second["id"]}, {"sessionId", "S"}, {"result", {{"shot", true}}}});
    ws_send_json(ws, JsonValue{{"method", "Page.javascriptDialogOpening"},
                               {"sessionId", "S"},
                               {"params", {{"type", "alert"}, {"message", "hi"}}}});
    ws_read_json(ws);
  });
  CdpConnection conn(peer.port());
  auto snapshot = conn.start("DOMSnapshot.captureSnapshot", JsonValue::object(), "S", 5.0, true);
  auto shot = conn.start("Page.captureScreenshot", JsonValue::object(), "S", 5.0, true);
  for (auto* p : {&snapshot, &shot}) {
    auto r = conn.collect_doc(*p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, std::string(p == &shot ? "Page.captureScreenshot" : "DOMSnapshot.captureSnapshot") +
                                     ": " + kDialogOpenSentence);
  }
  EXPECT_EQ(conn.router().held_reply_count(), 0u);
}

TEST(CdpWire, RefusesAnUnusableTimeLimitWithoutSending) {
  Peer peer([](WsStream& ws) { ws_read_json(ws); });
  CdpConnection conn(peer.port());
  for (double t : {-1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(), 1e300}) {
    auto r = conn.call("A.b", JsonValue::object(), std::nullopt, t);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().connection_lost());
  }
  EXPECT_EQ(conn.router().last_id(), 0u);
}

TEST(CdpWire, PendingSignalEndsAWaitAndHoldsBackLaterCommands) {
  // The peer never answers; only the host's signal check can end the waits.
  Peer peer([](WsStream& ws) {
    for (;;) ws_read_json(ws);
  });
  CdpConnection conn(peer.port());
  std::atomic<int> checks{0};
  set_signal_check([&]() -> std::optional<Error> {
    if (++checks < 5) return std::nullopt;
    return Error(ErrorKind::kHost, "KeyboardInterrupt");
  });
  auto r = conn.call("Runtime.evaluate", JsonValue{{"expression", "1"}}, std::nullopt, 600.0);
  set_signal_check(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Runtime.evaluate: interrupted");
  EXPECT_FALSE(r.error().connection_lost());
  ASSERT_TRUE(conn.interrupt_pending());
  EXPECT_EQ(checks.load(), 5);

  // Until the owner takes the interrupt, nothing more is sent or waited for.
  const uint64_t before = conn.router().last_id();
  auto refused = conn.call("DOM.getDocument", JsonValue::object(), std::nullopt, 600.0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "DOM.getDocument: interrupted");
  EXPECT_EQ(conn.router().last_id(), before);
  conn.drain(60000);  // returns at once
  EXPECT_TRUE(conn.connected());
  auto taken = conn.take_interrupt();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->message, "KeyboardInterrupt");
  EXPECT_FALSE(conn.interrupt_pending());
}

// A large reply that is still coming in when Ctrl-C is pressed: the wait ends
// without the rest of it (the peer holds the rest back until the call has
// returned), and the next call reads past what is left of it to its own reply.
TEST(CdpWire, PendingSignalEndsTheReadOfALargeReplyPartWay) {
  std::atomic<bool> first_part_sent{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Peer peer([&](WsStream& ws) {
    auto cmd = ws_read_json(ws);
    const std::string text = reply(cmd["id"].get<uint64_t>(), {{"nodes", std::string(4 << 20, 'x')}}).dump();
    const size_t part = 3 << 20;
    ws.text(true);
    first_part_sent = true;
    ws.write_some(false, boost::asio::buffer(text.data(), part));
    released.wait();
    ws.write_some(true, boost::asio::buffer(text.data() + part, text.size() - part));
    auto next = ws_read_json(ws);
    ws_send_json(ws, reply(next["id"].get<uint64_t>(), {{"ok", true}}));
    ws_read_json(ws);  // wait for the client to go
  });
  CdpConnection conn(peer.port());
  set_signal_check([&]() -> std::optional<Error> {
    if (!first_part_sent) return std::nullopt;
    return Error(ErrorKind::kHost, "KeyboardInterrupt");
  });
  auto r = conn.call_doc("Accessibility.getFullAXTree", JsonValue::object(), std::nullopt, 600.0);
  set_signal_check(nullptr);
  release.set_value();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Accessibility.getFullAXTree: interrupted");
  EXPECT_TRUE(conn.connected());
  ASSERT_TRUE(conn.take_interrupt());

  auto next = conn.call("DOM.getDocument", JsonValue::object(), std::nullopt, 600.0);
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(*next, (JsonValue{{"ok", true}}));
}

// A large reply read whole and then parsed when Ctrl-C is pressed: the call
// ends while the parse goes on, on the reply's own bytes handed over with it,
// and the next call reads its reply into a buffer of its own.
TEST(CdpWire, PendingSignalEndsTheParseOfALargeReply) {
  Peer peer([&](WsStream& ws) {
    auto cmd = ws_read_json(ws);
    ws_send_json(ws, reply(cmd["id"].get<uint64_t>(), {{"nodes", std::string(4 << 20, 'x')}}));
    auto next = ws_read_json(ws);
    ws_send_json(ws, reply(next["id"].get<uint64_t>(), {{"nodes", std::string(2 << 20, 'y')}}));
    ws_read_json(ws);  // wait for the client to go
  });
  CdpConnection conn(peer.port());
  // The helper is held inside its parse until the call has returned.
  std::mutex mutex;
  std::condition_variable cv;
  bool parsing = false, released = false;
  set_watched_parse_hooks({.before_parse = [&] {
    std::unique_lock lock(mutex);
    parsing = true;
    cv.wait(lock, [&] { return released; });
  }});
  set_signal_check([&]() -> std::optional<Error> {
    std::lock_guard lock(mutex);
    if (!parsing) return std::nullopt;
    return Error(ErrorKind::kHost, "KeyboardInterrupt");
  });
  auto r = conn.call_doc("Accessibility.getFullAXTree", JsonValue::object(), std::nullopt, 600.0);
  set_signal_check(nullptr);
  {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
  set_watched_parse_hooks({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Accessibility.getFullAXTree: interrupted");
  ASSERT_TRUE(conn.take_interrupt());

  auto next = conn.call_doc("DOM.getDocument", JsonValue::object(), std::nullopt, 600.0);
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(json_string(*json_member(next->root(), "nodes")), std::string(2 << 20, 'y'));
  EXPECT_EQ(wait_for_watched_parses(std::chrono::milliseconds(60000)), 0u);
}

}  // namespace
}  // namespace agent
