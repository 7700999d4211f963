// Shared pieces of the bridge tests: temporary folders, a fixture extension
// source, and a scripted WebSocket peer that plays the extension's side (or
// a hostile local program's) over real loopback sockets.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace bridge_test {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "bridge-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& s) const { return path_ / s; }

 private:
  fs::path path_;
};

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A minimal extension source: <root>/web/browser/VorneskBridge with a
// manifest and a worker; the overlay and logo folders are left to the test.
inline fs::path make_extension_source(const fs::path& root) {
  fs::path src = root / "web" / "browser" / "VorneskBridge";
  write_text(src / "manifest.json",
             "{\"manifest_version\": 3, \"name\": \"t\", \"version\": \"1.0\", "
             "\"background\": {\"service_worker\": \"background.js\"}}");
  write_text(src / "background.js", "// worker\n");
  return src;
}

// The client side of the bridge, as the extension (or an impostor) dials it.
class Peer {
 public:
  // Dials ws://127.0.0.1:port<target> with the given Origin (none: no header).
  boost::system::error_code dial(uint16_t port, const std::string& target,
                                 const std::optional<std::string>& origin) {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) return ec;
    ws_.read_message_max(0);
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(beast::http::field::origin, *origin);
    }));
    ws_.handshake("127.0.0.1", target, ec);
    return ec;
  }
  bool send(const std::string& text) {
    boost::system::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
    return !ec;
  }
  bool send_binary(const std::string& bytes) {
    boost::system::error_code ec;
    ws_.binary(true);
    ws_.write(asio::buffer(bytes), ec);
    ws_.text(true);
    return !ec;
  }
  // Wakes a read blocked in another thread.
  void shutdown() { ::shutdown(beast::get_lowest_layer(ws_).native_handle(), SHUT_RDWR); }
  // One message, or nullopt when the connection ended.
  std::optional<std::string> read() {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    ws_.read(buf, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }
  void close() {
    boost::system::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  void drop() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
};

// A raw TCP client: sends bytes, reads everything until the server closes.
struct RawClient {
  asio::io_context io;
  tcp::socket sock{io};
  bool connect(uint16_t port) {
    boost::system::error_code ec;
    sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    return !ec;
  }
  void send(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(bytes), ec);
  }
  std::string read_all() {
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
      size_t n = sock.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }
};

inline std::string upgrade_request(const std::string& target, const std::string& extra_headers) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extra_headers + "\r\n";
}

}  // namespace bridge_test
