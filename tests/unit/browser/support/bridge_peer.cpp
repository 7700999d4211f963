// The sockets of the bridge tests' scripted peers (bridge_support.hpp).
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "browser/bridge_support.hpp"

namespace bridge_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// The stream is used by the thread that dials, reads and writes; another
// thread may only wake it (shutdown). That thread never touches the stream,
// whose socket the dialling thread may be closing meanwhile: it shuts down
// a second descriptor of the same socket, made when the socket connected
// and closed only with the peer, so it can never name another file.
struct Peer::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  std::mutex wake_mu;
  int wake_fd = -1;       // a dup of the connected socket, or -1
  bool woken = false;     // shutdown() came before the socket connected
  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

Peer::Peer() : impl_(std::make_unique<Impl>()) {}
Peer::~Peer() = default;

std::error_code Peer::dial(uint16_t port, const std::string& target,
                           const std::optional<std::string>& origin) {
  if (auto ec = connect(port)) return ec;
  return handshake(target, origin);
}

std::error_code Peer::connect(uint16_t port) {
  auto& ws = impl_->ws;
  boost::system::error_code ec;
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return ec;
  std::lock_guard<std::mutex> lk(impl_->wake_mu);
  const int fd = beast::get_lowest_layer(ws).native_handle();
  if (impl_->wake_fd < 0) impl_->wake_fd = ::dup(fd);
  if (impl_->woken) ::shutdown(fd, SHUT_RDWR);
  return {};
}

std::error_code Peer::handshake(const std::string& target, const std::optional<std::string>& origin) {
  auto& ws = impl_->ws;
  boost::system::error_code ec;
  ws.read_message_max(0);
  ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (origin) req.set(beast::http::field::origin, *origin);
  }));
  ws.handshake("127.0.0.1", target, ec);
  return ec;
}

bool Peer::send(const std::string& text) {
  boost::system::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ec);
  return !ec;
}

bool Peer::send_binary(const std::string& bytes) {
  boost::system::error_code ec;
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes), ec);
  impl_->ws.text(true);
  return !ec;
}

void Peer::shutdown() {
  std::lock_guard<std::mutex> lk(impl_->wake_mu);
  impl_->woken = true;
  if (impl_->wake_fd >= 0) ::shutdown(impl_->wake_fd, SHUT_RDWR);
}

std::optional<std::string> Peer::read() {
  beast::flat_buffer buf;
  boost::system::error_code ec;
  impl_->ws.read(buf, ec);
  if (ec) return std::nullopt;
  return beast::buffers_to_string(buf.data());
}

void Peer::close() {
  boost::system::error_code ec;
  impl_->ws.close(websocket::close_code::normal, ec);
}

void Peer::drop() {
  // The wake descriptor keeps the socket open past a close: shutting it
  // down is what ends the connection for the other side.
  boost::system::error_code ec;
  beast::get_lowest_layer(impl_->ws).shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(impl_->ws).close(ec);
}

struct RawClient::Impl {
  asio::io_context io;
  tcp::socket sock{io};
};

RawClient::RawClient() : impl_(std::make_unique<Impl>()) {}
RawClient::~RawClient() = default;

bool RawClient::connect(uint16_t port) {
  boost::system::error_code ec;
  impl_->sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

void RawClient::send(const std::string& bytes) {
  boost::system::error_code ec;
  asio::write(impl_->sock, asio::buffer(bytes), ec);
}

std::string RawClient::read_all() {
  std::string out;
  char buf[4096];
  boost::system::error_code ec;
  for (;;) {
    size_t n = impl_->sock.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace bridge_test
