#include "browser/support/fake_devtools.hpp"

#include <sys/socket.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace agent::test {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// read collects one whole message into a fresh buffer and throws when the peer closes or the
// connection fails.
JsonValue ws_read_json(WsStream& ws) {
  boost::beast::flat_buffer buf;
  ws.read(buf);
  return JsonValue::parse(boost::beast::buffers_to_string(buf.data()));
}

void ws_send_text(WsStream& ws, const std::string& text) {
  // Frames are marked as text before the write, so scripts can never send binary frames.
  ws.text(true);
  ws.write(boost::asio::buffer(text));
}

void ws_send_json(WsStream& ws, const JsonValue& value) { ws_send_text(ws, value.dump()); }

// Content-Length is the dumped body's byte count, so a client reads exactly the body and no more.
std::string FakeDevtools::json_response(const JsonValue& body) {
  std::string b = body.dump();
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(b.size()) + "\r\n\r\n" + b;
}

std::string FakeDevtools::version_response(const std::string& ws_url) {
  return json_response(JsonValue{{"Browser", "Fake/1.0"}, {"webSocketDebuggerUrl", ws_url}});
}

struct FakeDevtools::Impl {
  HttpHandler http_handler;
  WsHandler ws_handler;
  boost::asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  std::mutex mu;
  std::set<std::shared_ptr<tcp::socket>> open;
  std::set<int> ws_fds;  // WebSocket sessions own their socket; shut down by descriptor
  std::vector<std::thread> workers;
  bool stopping = false;

  void serve(std::shared_ptr<tcp::socket> sock) {
    boost::system::error_code ec;
    try {
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(*sock, buf, req);
      if (websocket::is_upgrade(req) && ws_handler) {
        // The descriptor is taken before the move, because the socket is empty once moved into the
        // stream; the destructor shuts sessions down through this number.
        int fd = sock->native_handle();
        WsStream ws(std::move(*sock));
        {
          std::lock_guard<std::mutex> lk(mu);
          // The destructor's shutdown pass has already run once stopping is set, so a session
          // registered now would never be shut; it is not started.
          if (stopping) return;
          ws_fds.insert(fd);
        }
        // 512 << 20 bytes is 512 MiB, so large scripted messages are not refused by the default
        // limit.
        ws.read_message_max(uint64_t{512} << 20);
        ws.accept(req);
        // Exceptions from the script are swallowed, for example ws_read_json throwing when the
        // peer left, so the session still closes its socket.
        try {
          ws_handler(ws);
        } catch (const std::exception&) {
        }
        {
          // The descriptor leaves the set before the close below, so the destructor never shuts a
          // number the close has freed.
          std::lock_guard<std::mutex> lk(mu);
          ws_fds.erase(fd);
        }
        ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        ws.next_layer().close(ec);
      } else {
        // The handler sees the full target, query included, and its bytes go out verbatim with no
        // framing added.
        std::string raw = http_handler(std::string(req.target()));
        boost::asio::write(*sock, boost::asio::buffer(raw), ec);
        sock->shutdown(tcp::socket::shutdown_both, ec);
      }
    } catch (const std::exception&) {
    }
    std::lock_guard<std::mutex> lk(mu);
    open.erase(sock);
  }
};

FakeDevtools::FakeDevtools(HttpHandler http, WsHandler ws) : impl_(std::make_unique<Impl>()) {
  auto& im = *impl_;
  im.http_handler = std::move(http);
  im.ws_handler = std::move(ws);
  im.acceptor.open(tcp::v4());
  im.acceptor.set_option(tcp::acceptor::reuse_address(true));
  im.acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  im.acceptor.listen();
  im.accept_thread = std::thread([&im] {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(im.io);
      boost::system::error_code ec;
      im.acceptor.accept(*sock, ec);
      std::lock_guard<std::mutex> lk(im.mu);
      // The destructor's poke connection wakes accept, and the return here ends the loop; that
      // poke socket is never served.
      if (im.stopping) return;
      // A failed accept is retried with a fresh socket.
      if (ec) continue;
      im.open.insert(sock);
      im.workers.emplace_back([&im, sock] { im.serve(sock); });
    }
  });
}

FakeDevtools::~FakeDevtools() {
  auto& im = *impl_;
  {
    std::lock_guard<std::mutex> lk(im.mu);
    im.stopping = true;
    boost::system::error_code ec;
    for (auto& s : im.open) s->shutdown(tcp::socket::shutdown_both, ec);
    for (int fd : im.ws_fds) ::shutdown(fd, SHUT_RDWR);
  }
  {
    boost::system::error_code ec;
    tcp::socket poke(im.io);
    // Connecting to the acceptor's own endpoint unblocks the accept thread so it can see stopping.
    poke.connect(im.acceptor.local_endpoint(ec), ec);
  }
  im.accept_thread.join();
  // The workers are joined outside the lock because each serve takes mu before it returns.
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lk(im.mu);
    workers.swap(im.workers);
  }
  for (auto& t : workers) t.join();
}

// The port is read from the bound endpoint, since binding port 0 lets the system choose it.
uint16_t FakeDevtools::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace agent::test
