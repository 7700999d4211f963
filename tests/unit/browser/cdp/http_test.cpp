// The DevTools HTTP client against a scripted peer that answers raw bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "browser/cdp/http.hpp"
#include "browser/support/ports.hpp"
#include "common/host_hooks.hpp"
#include "browser/support/fake_devtools.hpp"

namespace agent {
namespace {

using test::FakeDevtools;
using Clock = std::chrono::steady_clock;

// A port where nothing listens (bound once by us, then released).
using test::closed_port;

// Joins a head with no trailing CRLF to a body: the four bytes end the last header line and add
// the blank line that closes the header block.
std::string answer(const std::string& head, const std::string& body) { return head + "\r\n\r\n" + body; }

// Each raw reply must parse to its expected value whatever the status, so a 404 still yields its
// body. A Content-Length cuts the body short, its name matches in any case and its value may carry
// blanks and a plus sign. A blank before the colon makes the line some other header, so the body
// is read to the close. A body that is JSON inside white space is parsed, any other body stays
// text as sent, and chunked bytes are not decoded.
TEST(DevtoolsHttpGet, ReadsBodiesByTheirRules) {
  struct Case {
    const char* name;
    std::string raw;
    JsonValue expected;
  };
  const std::vector<Case> cases = {
      {"404 with a JSON body", answer("HTTP/1.1 404 Not Found\r\nContent-Length: 7", "{\"a\":1}"),
       JsonValue{{"a", 1}}},
      {"404 with plain text", answer("HTTP/1.1 404 Not Found\r\nContent-Length: 9", "not found"),
       JsonValue("not found")},
      {"length shorter than the body", answer("HTTP/1.1 200 OK\r\ncontent-length: 5", "[1,2]garbage"),
       JsonValue::parse("[1,2]")},
      {"header name in mixed case", answer("HTTP/1.1 200 OK\r\nCoNtEnT-LeNgTh:  +5 ", "[1,2]garbage"),
       JsonValue::parse("[1,2]")},
      {"blank before the colon is not the header",
       answer("HTTP/1.1 200 OK\r\nContent-Length : 5", "[1,2]garbage"), JsonValue("[1,2]garbage")},
      {"first readable length wins",
       answer("HTTP/1.1 200 OK\r\nContent-Length: x\r\nContent-Length: 3\r\nContent-Length: 5", "[1]22"),
       JsonValue::parse("[1]")},
      {"no length: until the peer closes", answer("HTTP/1.1 200 OK\r\nX: y", "  {\"k\": [true]}\n "),
       JsonValue::parse("{\"k\":[true]}")},
      {"JSON inside white space, untrimmed text otherwise", answer("HTTP/1.1 200 OK", " plain \n"),
       JsonValue(" plain \n")},
      {"invalid UTF-8 becomes U+FFFD", answer("HTTP/1.1 200 OK", "\"a\xff" "b\""),
       JsonValue("a\xEF\xBF\xBD" "b")},
      {"transfer encoding is ignored", answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "2\r\n[]\r\n0\r\n\r\n"),
       JsonValue("2\r\n[]\r\n0\r\n\r\n")},
  };
  for (const auto& c : cases) {
    // The handler ignores the path and returns this case's bytes; each case gets its own peer,
    // which ends with the iteration.
    FakeDevtools peer([&](const std::string&) { return c.raw; });
    auto got = devtools_http_get(peer.port(), "/json/version");
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

// Every failure message starts with "GET <path>: ". The 70000-byte header never reaches a blank
// line before the cap. A length of 2^64-1 is refused at once rather than waited for.
TEST(DevtoolsHttpGet, FailsOnBrokenAnswers) {
  struct Case {
    const char* name;
    std::string raw;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"closed inside the headers", "HTTP/1.1 200 OK\r\nContent-Le",
       "GET /json/list: connection closed before http headers"},
      {"closed three bytes short", answer("HTTP/1.1 200 OK\r\nContent-Length: 10", "[1,2,3"),
       "GET /json/list: connection closed before full body"},
      {"header block over the cap", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a'),
       "GET /json/list: http headers too large"},
      {"length past any buffer", answer("HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615", "[]"),
       "GET /json/list: http body too large"},
  };
  for (const auto& c : cases) {
    FakeDevtools peer([&](const std::string&) { return c.raw; });
    auto got = devtools_http_get(peer.port(), "/json/list");
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message, c.message) << c.name;
  }
}

TEST(DevtoolsHttpGet, HeaderCapAllowsExactly65536Bytes) {
  // The end of the header block found in a buffer of exactly 65536 bytes is
  // still accepted.
  std::string head = "HTTP/1.1 200 OK\r\nX: ";
  // The head is 20 bytes, so the filler is 65536 - 20 - 4 - 2 = 65510 bytes. With "\r\n\r\n" the
  // header block ends at byte 65534, and the two-byte body "[]" brings the whole reply to exactly
  // 65536.
  std::string filler(65536 - head.size() - 4 - 2, 'a');
  FakeDevtools peer([&](const std::string&) { return head + filler + "\r\n\r\n[]"; });
  auto got = devtools_http_get(peer.port(), "/json/list");
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, JsonValue::array());
}

TEST(DevtoolsHttpGet, SendsTheFixedRequestAndReportsAClosedPort) {
  // The handler echoes the requested path as a JSON string, which shows the path went out as
  // given.
  FakeDevtools peer([](const std::string& path) { return FakeDevtools::json_response(JsonValue(path)); });
  auto got = devtools_http_get(peer.port(), "/json/close/ABC");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, JsonValue("/json/close/ABC"));

  // Nothing listens here, so the error carries the system's "Connection refused" text after the
  // request prefix.
  uint16_t port = closed_port();
  auto refused = devtools_http_get(port, "/json/version");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "GET /json/version: Connection refused");
  // The failed connect leaves the closed port closed and the peer still listening.
  EXPECT_FALSE(port_open(port));
  EXPECT_TRUE(port_open(peer.port()));
}

// A peer that reads the request, sends `head` at once and then `tail` one
// byte every half second, until it is done or the client has gone.
class TricklingPeer {
 public:
  // Binding port 0 on loopback lets the system pick a free port, which port() then reports.
  TricklingPeer(std::string head, std::string tail) {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this, head = std::move(head), tail = std::move(tail)] {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket sock(io_);
      // When the destructor closes the acceptor before any client comes, accept fails and the
      // thread ends without writing.
      acceptor_.accept(sock, ec);
      if (ec) return;
      std::string request;
      char c;
      // The request is read one byte at a time up to the blank line that ends it, so no reply
      // bytes go out before the client has finished sending.
      while (request.find("\r\n\r\n") == std::string::npos &&
             boost::asio::read(sock, boost::asio::buffer(&c, 1), ec) == 1)
        request += c;
      boost::asio::write(sock, boost::asio::buffer(head), ec);
      for (char byte : tail) {
        // Checking stop_ before each sleep means the destructor waits at most about one
        // half-second sleep and a write before join returns.
        if (ec || stop_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        boost::asio::write(sock, boost::asio::buffer(&byte, 1), ec);
        // Only bytes that were written count. The counter is atomic because the test reads it from
        // its own thread.
        if (!ec) ++trickled_;
      }
    });
  }
  // stop_ is set before join so the trickle loop quits, and the acceptor is closed so a thread
  // still blocked in accept wakes.
  ~TricklingPeer() {
    stop_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int trickled() const { return trickled_; }

 private:
  // io_ must stay declared before acceptor_, which is built from it. thread_ comes last so every
  // member its lambda uses already exists when it starts.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::atomic<bool> stop_{false};
  std::atomic<int> trickled_{0};
  std::thread thread_;
};

// At 500 ms a byte, a 1200 ms deadline lets about two tail bytes through, far fewer than any tail
// here.
TEST(DevtoolsHttpGet, OneDeadlineForTheWholeRequest) {
  // Each byte comes well within any per-read limit; only a deadline for the
  // whole request ends these answers before they are complete.
  const std::string body = "[\"a slow but complete answer\"]";
  const std::string whole = answer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()), body);
  struct Case {
    const char* name;
    std::string head, tail;
    // Null means the call must fail with a timeout.
    const char* partial_body;  // no length: what arrived by the deadline is the body
  };
  const std::vector<Case> cases = {
      {"trickled headers", "", whole, nullptr},
      {"trickled body of known length", whole.substr(0, whole.size() - body.size()), body, nullptr},
      {"trickled body until close", "HTTP/1.1 200 OK\r\n\r\n\"abc", "defghijklmnopqrstuvwxyz\"",
       "\"abc"},
  };
  for (const auto& c : cases) {
    TricklingPeer peer(c.head, c.tail);
    auto got = devtools_http_get(peer.port(), "/json/version", std::chrono::milliseconds(1200));
    // This is read right after the call returns, while the peer may still be asleep before its
    // next byte.
    int trickled = peer.trickled();
    EXPECT_LT(trickled, static_cast<int>(c.tail.size())) << c.name;
    // With no length the client keeps what came by the deadline. "\"abc" is not valid JSON, so it
    // comes back as text.
    if (c.partial_body) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
      ASSERT_TRUE(got->is_string()) << c.name;
      // rfind at position 0 checks only that the text starts with the part sent at once.
      EXPECT_EQ(got->get<std::string>().rfind(c.partial_body, 0), 0u) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message, "GET /json/version: Connection timed out") << c.name;
    }
  }
}

// Only objects of type "page" survive the listing, in order, including one whose id is a number.
TEST(DevtoolsEndpoints, ReadVersionAndPageList) {
  // Atomic because the handler reads it while the test body switches it.
  std::atomic<int> list_kind{0};
  FakeDevtools peer([&](const std::string& path) {
    if (path == "/json/version") {
      return FakeDevtools::version_response("ws://127.0.0.1:1/devtools/browser/b-123");
    }
    if (list_kind == 1) return FakeDevtools::json_response(JsonValue{{"not", "a list"}});
    return FakeDevtools::json_response(JsonValue::parse(R"([
      {"type": "service_worker", "id": "sw"},
      "junk",
      {"type": "page", "id": "p1"},
      {"type": "iframe", "id": "f"},
      {"type": "page", "id": 7}
    ])"));
  });
  // Only the last path segment of webSocketDebuggerUrl comes back, not the whole URL.
  EXPECT_EQ(devtools_ws_url(peer.port()), std::optional<std::string>("b-123"));

  auto pages = list_page_targets(peer.port());
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0]["id"], "p1");
  EXPECT_EQ(pages[1]["id"], 7);
  EXPECT_EQ(first_page_target_id(peer.port()).value(), std::optional<std::string>("p1"));
  EXPECT_TRUE(target_listed(peer.port(), "p1"));
  EXPECT_FALSE(target_listed(peer.port(), "sw"));
  EXPECT_TRUE(target_listed(peer.port(), ""));  // the entry without a string id

  // From here the list path answers with an object, not a list.
  list_kind = 1;
  // The unchecked listing turns a non-list into no pages. The checked one fails and quotes the
  // JSON it got.
  EXPECT_TRUE(list_page_targets(peer.port()).empty());
  auto checked = list_targets_checked(peer.port());
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message, "/json/list on port " + std::to_string(peer.port()) +
                                         " did not answer with a list: {\"not\":\"a list\"}");
}

TEST(DevtoolsEndpoints, WsUrlNeedsANonEmptyLastSegment) {
  // A trailing slash leaves an empty last segment and gives no result. A URL with no slash at all
  // is returned whole.
  for (auto [url, want] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"ws://127.0.0.1:9222/devtools/browser/", std::nullopt},
           {"no-slash-at-all", std::string("no-slash-at-all")},
       }) {
    // A named copy: clang 14 cannot capture a structured binding.
    const std::string answer = url;
    FakeDevtools peer([&](const std::string&) { return FakeDevtools::version_response(answer); });
    EXPECT_EQ(devtools_ws_url(peer.port()), want) << url;
  }
  // An array has no webSocketDebuggerUrl member, so no URL is found.
  FakeDevtools wrong([](const std::string&) { return FakeDevtools::json_response(JsonValue::array()); });
  EXPECT_EQ(devtools_ws_url(wrong.port()), std::nullopt);
}

// Closing asks /json/close/<id> and then polls the list. The result is true once the id is absent
// and false when it is still listed after the wait.
TEST(DevtoolsEndpoints, CloseTargetWaitsForTheListToDropIt) {
  std::atomic<int> lists{0};
  FakeDevtools peer([&](const std::string& path) {
    if (path.rfind("/json/close/", 0) == 0) return FakeDevtools::json_response("Target is closing");
    ++lists;
    return FakeDevtools::json_response(JsonValue::parse(R"([{"type":"page","id":"stays"}])"));
  });
  auto gone = close_target(peer.port(), "never-listed");
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(*gone);
  EXPECT_EQ(lists, 1);  // one look at the list was enough

  auto start = Clock::now();
  auto stays = close_target(peer.port(), "stays");
  ASSERT_TRUE(stays.ok());
  EXPECT_FALSE(*stays);
  // "stays" never leaves the list, so the call returns false only after at least 1900 ms of
  // polling.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1900));

  // A transport failure is an error, not false, and its message names the close request.
  auto closed = close_target(closed_port(), "x");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message.rfind("GET /json/close/x: ", 0), 0u);
}

// The wait returns true only once the list holds a page, which here starts 300 ms after start.
TEST(DevtoolsEndpoints, WaitForEndpointWaitsForAPageAndHonoursSignals) {
  auto start = Clock::now();
  FakeDevtools peer([&](const std::string& path) {
    if (path == "/json/version") return FakeDevtools::version_response("ws://127.0.0.1:1/devtools/browser/b");
    bool page_yet = Clock::now() - start > std::chrono::milliseconds(300);
    return FakeDevtools::json_response(page_yet ? JsonValue::parse(R"([{"type":"page","id":"p"}])")
                                                : JsonValue::array());
  });
  auto ready = wait_devtools_endpoint(peer.port());
  ASSERT_TRUE(ready.ok());
  EXPECT_TRUE(*ready);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));

  // A host signal (Ctrl-C) raised during the wait ends it with that error.
  std::atomic<int> checks{0};
  // The third check raises. checks equal to 3 afterwards shows the wait stops checking once a
  // check has failed.
  set_signal_check([&]() -> std::optional<Error> {
    if (++checks < 3) return std::nullopt;
    return Error("KeyboardInterrupt");
  });
  auto interrupted = wait_devtools_endpoint(closed_port());
  set_signal_check(nullptr);
  ASSERT_FALSE(interrupted.ok());
  // The signal's error is passed through as it is, with no request prefix.
  EXPECT_EQ(interrupted.error().message, "KeyboardInterrupt");
  EXPECT_EQ(checks.load(), 3);
}

}  // namespace
}  // namespace agent
