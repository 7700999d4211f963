// Admission against raw loopback clients: who gets in, who gets the 403, who
// gets nothing, and that no dialler can hold the bridge past the deadline.
#include <gtest/gtest.h>

#include <thread>

#include "browser/bridge/admission.hpp"
#include "browser/bridge/bridge_inner.hpp"
#include "bridge_support.hpp"

using namespace agent::bridge;
using bridge_test::RawClient;
using bridge_test::upgrade_request;

namespace {

// A 48-character token, the same length `new_bridge_token` produces, so the upper-case case below
// differs from it only in letter case and not in length.
const std::string kToken(48, 'a');
const std::string kOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";
// A rejected upgrade must get exactly this text and then a close; the matrix compares it whole,
// not as a prefix.
const std::string kForbidden = "HTTP/1.1 403 Forbidden\r\n\r\nforbidden";

// `admitted` is whether `accept_bridge_socket` handed back a connection; `response` is everything
// the client read before its end of the socket saw the stream end.
struct Outcome {
  bool admitted;
  std::string response;
};

// Sends `request` from a client thread and runs one admission on it.
Outcome admit(const std::string& request) {
  // Each call opens its own listener, so every case gets a fresh port and one connection that no
  // earlier case has touched.
  auto listener = listen_loopback();
  EXPECT_TRUE(listener.ok());
  uint16_t port = (*listener)->port();
  std::string response;
  // The client thread writes `response` through the reference; it is read only after `join`, so no
  // lock is needed.
  std::thread client([&] {
    RawClient c;
    if (!c.connect(port)) return;
    c.send(request);
    response = c.read_all();
  });
  // Admission runs synchronously on this thread against the one accepted socket while the client
  // waits for its answer.
  int fd = (*listener)->accept_fd();
  auto conn = accept_bridge_socket(fd, kToken, kOrigin);
  bool admitted = conn != nullptr;
  conn.reset();  // lets the client's read end
  client.join();
  return {admitted, response};
}

}  // namespace

// Admitted requests start with a 101, requests with a bad token, path or origin get the exact 403,
// and anything that is not a well-formed WebSocket upgrade (plain GET, version 8, non-HTTP bytes,
// headers over 8 KiB) is closed with no reply.
TEST(BridgeAdmission, Matrix) {
  const std::string target = "/bridge?token=" + kToken;
  const std::string origin = "Origin: " + kOrigin + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    bool admitted;
    std::string response_prefix;  // "" = no answer at all
  };
  // Turns the 48 'a' characters into 48 'A' characters, so a case-folding comparison would wrongly
  // admit this case.
  std::string upper = kToken;
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  const std::vector<Case> cases = {
      {"right token and origin", upgrade_request(target, origin), true, "HTTP/1.1 101"},
      {"absolute-form target", upgrade_request("http://127.0.0.1:1" + target, origin), true, "HTTP/1.1 101"},
      {"origin header in lower case", upgrade_request(target, "origin: " + kOrigin + "\r\n"), true, "HTTP/1.1 101"},
      {"wrong token", upgrade_request("/bridge?token=" + std::string(48, 'b'), origin), false, kForbidden},
      {"token in upper case", upgrade_request("/bridge?token=" + upper, origin), false, kForbidden},
      {"extra query parameter", upgrade_request(target + "&x=1", origin), false, kForbidden},
      {"slash after the path", upgrade_request("/bridge/?token=" + kToken, origin), false, kForbidden},
      {"wrong path", upgrade_request("/other?token=" + kToken, origin), false, kForbidden},
      {"trailing character", upgrade_request(target + "a", origin), false, kForbidden},
      {"missing origin", upgrade_request(target, ""), false, kForbidden},
      {"another extension", upgrade_request(target, "Origin: chrome-extension://" + std::string(32, 'p') + "\r\n"),
       false, kForbidden},
      {"origin with trailing slash", upgrade_request(target, "Origin: " + kOrigin + "/\r\n"), false, kForbidden},
      {"a page's own WebSocket", upgrade_request(target, "Origin: http://127.0.0.1:8000\r\n"), false, kForbidden},
      {"origin with a byte outside ASCII", upgrade_request(target, "Origin: " + kOrigin + "\xe9\r\n"), false,
       kForbidden},
      {"second origin header does not count",
       upgrade_request(target, "Origin: http://evil\r\nOrigin: " + kOrigin + "\r\n"), false, kForbidden},
      {"plain GET", "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + origin + "\r\n", false, ""},
      {"wrong websocket version",
       "GET " + target + " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n" + origin + "\r\n",
       false, ""},
      {"not HTTP at all", "\x16\x03\x01 hello\r\n\r\n", false, ""},
      {"header block over 8 KiB", upgrade_request(target, origin + "X-Pad: " + std::string(9000, 'x') + "\r\n"),
       false, ""},
  };
  // Each case runs through its own listener and client, so one case's outcome cannot leak into the
  // next.
  for (const auto& c : cases) {
    // Labels any failure below with the case name.
    SCOPED_TRACE(c.name);
    Outcome o = admit(c.request);
    EXPECT_EQ(o.admitted, c.admitted);
    // Silence and the 403 are compared in full; a 101 is checked only for its prefix, because the
    // rest of that answer carries headers the table does not spell out.
    if (c.response_prefix.empty() || c.response_prefix == kForbidden) {
      EXPECT_EQ(o.response, c.response_prefix);
    } else {
      // `rfind(prefix, 0) == 0` holds only when the response starts with the prefix.
      EXPECT_EQ(o.response.rfind(c.response_prefix, 0), 0u) << o.response;
    }
  }
}

TEST(BridgeAdmission, TargetReductionAndComparison) {
  EXPECT_EQ(target_path_and_query("/bridge?token=x"), "/bridge?token=x");
  EXPECT_EQ(target_path_and_query("http://h:1/bridge?token=x"), "/bridge?token=x");
  EXPECT_EQ(target_path_and_query("http://h:1"), "/");
  EXPECT_EQ(target_path_and_query("http://h:1?token=x"), "/?token=x");
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(constant_time_equal("", "a"));
}

// A dialler that sends nothing, and one that trickles its request a byte at a
// time forever, are both dropped at the handshake deadline; the extension
// dialling behind them still gets in.
TEST(BridgeAdmission, StalledDiallersDoNotBlockTheNextOne) {
  bridge_test::TempDir tmp;
  auto opened = BridgeInner::open(bridge_test::make_extension_source(tmp.path()), tmp / "staged");
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  auto state = lock_bridge_state(*opened);
  ASSERT_TRUE(state.ok());
  BridgeInner& bridge = **state;
  // Both stalled clients and the extension dial this one port.
  const uint16_t port = bridge.port();

  // Set once the wait is over, so the trickle thread stops within one 300 ms sleep.
  std::atomic<bool> stop{false};
  RawClient silent, trickler;
  // The silent and trickling clients connect before the extension, so they are ahead of it when
  // the bridge accepts.
  ASSERT_TRUE(silent.connect(port));
  ASSERT_TRUE(trickler.connect(port));
  std::thread trickle([&] {
    std::string req = upgrade_request("/bridge?token=" + bridge.token(), "Origin: " + bridge.origin() + "\r\n");
    // One byte every 300 ms, never sending the last two bytes, so the request is never whole; a
    // 200-byte request would need about 60 s, twice the 30 s wait.
    for (size_t i = 0; i < req.size() - 2 && !stop; ++i) {
      trickler.send(req.substr(i, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  bridge_test::Peer peer;
  std::thread extension([&] { peer.dial(port, "/bridge?token=" + bridge.token(), bridge.origin()); });

  // The trickle alone would take well over the wait: only a handshake
  // deadline lets the extension in before the wait runs out.
  auto dialled = bridge.wait_for_dial_in(std::chrono::seconds(30));
  // Stopped before the joins so the trickle thread does not keep sending into a socket nobody
  // reads.
  stop = true;
  extension.join();
  trickle.join();
  // The wait must have succeeded and reported a dial-in within 30 s.
  ASSERT_TRUE(dialled.ok());
  EXPECT_TRUE(*dialled);
}
