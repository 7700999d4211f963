/*
 * Vets one accepted TCP socket before it becomes a bridge connection. accept_bridge_socket wraps
 * the descriptor in the connection's WebSocket stream and reads the HTTP upgrade request under a
 * per-read timeout and an overall deadline. It then checks the request's form, and compares the
 * request target with the token-bearing path and the Origin with the expected value. Only when
 * both match does it run the WebSocket accept and hand the Impl to a new BridgeConnection; every
 * failure closes the socket and returns null.
 */
#include "browser/bridge/admission.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "browser/bridge/connection_impl.hpp"

namespace agent::bridge {

namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// Accepts only a GET of HTTP/1.1 or later that asks for a WebSocket upgrade with protocol version
// 13 and a non-empty key of at most 24 characters, the length of a base64-encoded 16-byte key.
bool is_valid_upgrade(const http::request<http::empty_body>& req) {
  if (req.method() != http::verb::get || req.version() < 11) return false;
  if (!websocket::is_upgrade(req)) return false;
  if (req[http::field::sec_websocket_version] != "13") return false;
  auto key = req[http::field::sec_websocket_key];
  return !key.empty() && key.size() <= 24;
}

// The first Origin header's value, when there is one.
std::optional<std::string> origin_of(const http::request<http::empty_body>& req) {
  // find yields the first Origin field, so later duplicates are ignored; a missing header gives
  // nullopt, which the caller refuses.
  auto it = req.find(http::field::origin);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

bool visible_ascii(const std::string& s) {
  for (unsigned char c : s) {
    // Any control character, DEL or byte above 0x7e, including every UTF-8 byte, makes the text
    // unacceptable.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

std::string target_path_and_query(const std::string& target) {
  if (!target.empty() && target.front() == '/') return target;
  auto scheme = target.find("://");
  if (scheme == std::string::npos) return target;
  auto rest = target.find_first_of("/?#", scheme + 3);
  if (rest == std::string::npos) return "/";
  std::string tail = target.substr(rest);
  if (auto hash = tail.find('#'); hash != std::string::npos) tail.resize(hash);
  if (tail.empty() || tail.front() != '/') tail.insert(tail.begin(), '/');
  return tail;
}

bool constant_time_equal(const std::string& a, const std::string& b) {
  // The length is not secret (every token has 48 characters); the contents are.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  // On a length mismatch diff is already nonzero, and the loop compares a with itself so it still
  // runs over a's full length without reading past b.
  const std::string& cmp = a.size() == b.size() ? b : a;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ cmp[i]);
  }
  return diff == 0;
}

std::unique_ptr<BridgeConnection> accept_bridge_socket(int fd, const std::string& token,
                                                       const std::string& origin) {
  // The Impl holds the io context and the WebSocket stream; the raw TCP socket is the stream's
  // next layer.
  auto impl = std::make_unique<BridgeConnection::Impl>();
  boost::system::error_code ec;
  tcp::socket& sock = impl->ws.next_layer();
  // The function takes over fd, so on a failed assign the descriptor is closed here.
  sock.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return nullptr;
  }
  const auto deadline = Clock::now() + kHandshakeDeadline;
  // Each read slice ends 2 s from now or at the overall deadline, whichever is earlier; a read
  // started 2.5 s in gets only 0.5 s.
  auto slice_end = [&] { return std::min(deadline, Clock::now() + kHandshakeReadTimeout); };

  // Read the upgrade request, each read within 2 s and the whole within 3 s.
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHandshakeHeaderLimit);
  // The header block is capped, and no body bytes are allowed.
  parser.body_limit(0);
  while (!parser.is_done()) {
    bool done = false;
    boost::system::error_code result;
    http::async_read_some(sock, buffer, parser, [&](const boost::system::error_code& e, size_t) {
      done = true;
      result = e;
    });
    // After a timeout the read is still queued. Closing the socket cancels it, and restart plus
    // poll then run its handler, so no handler that refers to these locals is left pending.
    if (!run_io_until(impl->io, done, slice_end())) {
      sock.close(ec);
      impl->io.restart();
      impl->io.poll();
      return nullptr;
    }
    // A parse or read error ends admission without any answer.
    if (result) {
      sock.close(ec);
      return nullptr;
    }
  }
  http::request<http::empty_body> req = parser.release();
  if (!is_valid_upgrade(req)) {
    sock.close(ec);
    return nullptr;
  }

  // The target and the Origin must both match exactly. The Origin is looked at only once the
  // target has passed.
  const std::string expected_target = "/bridge?token=" + token;
  bool target_ok = constant_time_equal(target_path_and_query(std::string(req.target())), expected_target);
  bool origin_ok = false;
  if (target_ok) {
    auto got = origin_of(req);
    origin_ok = got && visible_ascii(*got) && *got == origin;
  }
  if (!target_ok || !origin_ok) {
    // The refusal gets what is left of the overall deadline, and its result is ignored. The socket
    // is shut down either way, and the io context is then drained as after a timeout.
    static const std::string refusal = "HTTP/1.1 403 Forbidden\r\n\r\nforbidden";
    bool done = false;
    asio::async_write(sock, asio::buffer(refusal),
                      [&](const boost::system::error_code&, size_t) { done = true; });
    run_io_until(impl->io, done, deadline);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    impl->io.restart();
    impl->io.poll();
    return nullptr;
  }

  // These limits are set before the accept, so they govern every later read; with auto_fragment
  // off, each outgoing message goes out as a single frame.
  impl->ws.read_message_max(kMaxMessageBytes);
  impl->ws.auto_fragment(false);
  bool done = false;
  boost::system::error_code result;
  impl->ws.async_accept(req, [&](const boost::system::error_code& e) {
    done = true;
    result = e;
  });
  // The accept writes the 101 response within what remains of the overall deadline.
  if (!run_io_until(impl->io, done, deadline) || result) {
    sock.close(ec);
    impl->io.restart();
    impl->io.poll();
    return nullptr;
  }
  return std::make_unique<BridgeConnection>(std::move(impl));
}

}  // namespace agent::bridge
