// The sockets of the bridge tests' scripted peers (bridge_support.hpp).
#include <sys/socket.h>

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

struct Peer::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
};

Peer::Peer() : impl_(std::make_unique<Impl>()) {}
Peer::~Peer() = default;

std::error_code Peer::dial(uint16_t port, const std::string& target,
                           const std::optional<std::string>& origin) {
  auto& ws = impl_->ws;
  boost::system::error_code ec;
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return ec;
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

void Peer::shutdown() { ::shutdown(beast::get_lowest_layer(impl_->ws).native_handle(), SHUT_RDWR); }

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
  boost::system::error_code ec;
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
