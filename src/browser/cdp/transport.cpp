#include "browser/cdp/transport.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "browser/cdp/frame_socket.hpp"
#include "browser/cdp/http.hpp"
#include "browser/cdp/message.hpp"
#include "browser/cdp/tcp.hpp"
#include "common/url.hpp"

namespace agent {

namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {
// DevTools frames (DOM snapshots, full-page screenshots) can be tens of MB.
constexpr uint64_t kMaxMessage = uint64_t{256} << 20;
// After a large reply the read buffer is let go rather than kept.
constexpr size_t kKeepBuffer = size_t{4} << 20;
// A message is taken in pieces of at most this many bytes, and the reader's
// stop check is asked each time this much more has come in.
constexpr size_t kReadPiece = size_t{1} << 20;

std::string joined(std::string_view a, std::string_view b) {
  std::string s(a);
  s += b;
  return s;
}

// The address the browser names for its WebSocket, checked: "ws:", a dotted
// loopback IPv4 host and the debugging port itself.
struct WsAddress {
  in_addr host{};
  uint16_t port = 0;
  std::string authority;  // host:port, for the handshake's Host header
  std::string target;     // path and query
};

// The port text of a ws:// address: what follows the first ":" of the
// authority (the text up to the first "/"); none without a ":".
std::optional<std::string_view> ws_port_text(std::string_view url) {
  std::string_view authority = url.substr(5);
  authority = authority.substr(0, authority.find('/'));
  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return authority.substr(colon + 1);
}

// An optional "+" and one or more ASCII digits, at most 65535.
bool port_text_reads(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

Result<WsAddress> ws_address(const std::string& url, uint16_t debugging_port) {
  if (url.rfind("ws://", 0) != 0) return Error("unexpected ws url: " + url);
  // The port is judged on its own text first, so that a port the URL parser
  // refuses (out of range, not digits) is named as the port's fault.
  const auto port_text = ws_port_text(url);
  if (port_text && !port_text_reads(*port_text)) return Error("bad ws port in " + url);
  auto parsed = Url::parse(url);
  if (!parsed) return Error("unexpected ws url: " + url);
  WsAddress a;
  const std::string host = parsed->hostname();
  if (::inet_pton(AF_INET, host.c_str(), &a.host) != 1) return Error("bad ws host in " + url);
  a.port = parsed->port_or_default().value_or(80);
  // The debugging port speaks for the browser we launched or chose; a
  // WebSocket address elsewhere would hand full control of it to another
  // machine or process, so only this port on loopback is dialled.
  if ((ntohl(a.host.s_addr) >> 24) != 127)
    return Error("refusing ws url " + url + ": " + host + " is not a loopback address");
  if (a.port != debugging_port)
    return Error("refusing ws url " + url + ": port " + std::to_string(a.port) + " is not the debugging port " +
                 std::to_string(debugging_port));
  a.authority = parsed->host();
  a.target = parsed->pathname() + parsed->search();
  return a;
}
}  // namespace

std::string cdp_dial_error(std::string_view system_error) { return joined("CDP dial failed: ", system_error); }
std::string cdp_handshake_error(std::string_view handshake_error) {
  return joined("CDP handshake refused: ", handshake_error);
}

struct CdpTransport::Wire {
  explicit Wire(SocketFd fd) : ws(std::move(fd)) {}
  FrameSocket& socket() { return ws.next_layer(); }
  websocket::stream<FrameSocket> ws;
  boost::beast::flat_buffer buffer;
};

CdpTransport::CdpTransport() = default;
CdpTransport::~CdpTransport() = default;

bool CdpTransport::is_open() const { return wire_ != nullptr; }

Result<void> CdpTransport::open(uint16_t port) {
  if (wire_) return {};
  auto version = devtools_http_get(port, "/json/version");
  if (!version) return std::move(version).error();
  const std::string* url = text_member(*version, "webSocketDebuggerUrl");
  if (!url) return Error("no webSocketDebuggerUrl");
  auto address = ws_address(*url, port);
  if (!address) return std::move(address).error();

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(address->port);
  sa.sin_addr = address->host;
  auto fd = tcp_connect(sa, 5000ms);
  if (!fd) return Error(cdp_dial_error(fd.error().message));

  // Commands are small and each waits for its answer: send them at once.
  int one = 1;
  ::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto wire = std::make_unique<Wire>(std::move(*fd));
  wire->socket().set_stall_limit(5000ms);
  wire->ws.read_message_max(kMaxMessage);
  wire->ws.auto_fragment(false);
  boost::system::error_code ec;
  wire->ws.handshake(address->authority, address->target, ec);
  if (ec) return Error(cdp_handshake_error(ec.message()));
  wire->socket().set_framed(true);
  wire->socket().set_stall_limit(30000ms);
  wire->ws.text(true);
  wire_ = std::move(wire);
  return {};
}

void CdpTransport::close() {
  if (wire_) wire_->socket().close();
  wire_.reset();
  text_ = {};
  partial_ = false;
}

bool CdpTransport::send(std::string_view text) {
  if (!wire_) return false;
  boost::system::error_code ec;
  wire_->ws.write(boost::asio::buffer(text.data(), text.size()), ec);
  return !ec;
}

CdpTransport::Read CdpTransport::read(Clock::duration limit, const std::function<bool()>& stop) {
  text_ = {};
  is_text_ = false;
  if (!wire_) return Read::kFailed;
  auto& buf = wire_->buffer;
  if (!partial_) {
    buf.consume(buf.size());
    if (buf.capacity() > kKeepBuffer) buf.shrink_to_fit();
    int ready = wire_->socket().wait_message(limit);
    if (ready == 0) return Read::kTimeout;
    if (ready < 0) return Read::kFailed;
  }
  // Tens of MB take a while to come in and to be checked on a busy machine:
  // the reader may stop between pieces, and the next read goes on with the
  // same message where this one left it.
  size_t asked_at = buf.size();
  for (;;) {
    boost::system::error_code ec;
    wire_->ws.read_some(buf, kReadPiece, ec);
    if (ec) {
      partial_ = false;
      return ec == websocket::error::closed ? Read::kClosed : Read::kFailed;
    }
    if (wire_->ws.is_message_done()) break;
    if (!partial_) {
      // The buffer is made once at the size of the frame begun (with the
      // padding), rather than grown a piece at a time: growing moves what
      // came in so far at each step and ends past the size that is kept.
      const uint64_t frame = wire_->socket().frame_size();
      if (frame <= kMaxMessage) buf.reserve(buf.size() + static_cast<size_t>(frame) + kTextPadding);
    }
    partial_ = true;
    if (stop && buf.size() - asked_at >= kReadPiece) {
      if (stop()) return Read::kTimeout;
      asked_at = buf.size();
    }
  }
  partial_ = false;
  is_text_ = wire_->ws.got_text();
  if (is_text_) {
    // The padding lets the JSON reader parse the text where it lies.
    auto padding = buf.prepare(kTextPadding);
    std::memset(padding.data(), 0, padding.size());
    text_ = std::string_view(static_cast<const char*>(buf.data().data()), buf.size());
  }
  return Read::kMessage;
}

std::shared_ptr<const void> CdpTransport::release_text() {
  if (!wire_ || partial_ || text_.data() == nullptr) return nullptr;
  auto held = std::make_shared<const boost::beast::flat_buffer>(std::move(wire_->buffer));
  wire_->buffer = boost::beast::flat_buffer();
  text_ = {};
  is_text_ = false;
  return held;
}

}  // namespace agent
