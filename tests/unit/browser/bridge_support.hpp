// Shared pieces of the bridge tests: temporary folders, a fixture extension
// source, and a scripted WebSocket peer that plays the extension's side (or
// a hostile local program's) over real loopback sockets. The sockets live in
// the test support library, so that only it compiles Boost.Beast.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

namespace bridge_test {

namespace fs = std::filesystem;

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
  Peer();
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Dials ws://127.0.0.1:port<target> with the given Origin (none: no header):
  // connect, then handshake.
  std::error_code dial(uint16_t port, const std::string& target, const std::optional<std::string>& origin);
  // The TCP connection alone: once it returns, the dial waits in the
  // server's listening queue. The same thread may then hand the peer to
  // another for the handshake.
  std::error_code connect(uint16_t port);
  // The WebSocket opening on the connected socket; it completes only once the
  // server admits it.
  std::error_code handshake(const std::string& target, const std::optional<std::string>& origin);
  bool send(const std::string& text);
  bool send_binary(const std::string& bytes);
  // Wakes a read blocked in another thread.
  void shutdown();
  // One message, or nullopt when the connection ended.
  std::optional<std::string> read();
  void close();
  void drop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A raw TCP client: sends bytes, reads everything until the server closes.
class RawClient {
 public:
  RawClient();
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connect(uint16_t port);
  void send(const std::string& bytes);
  std::string read_all();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

inline std::string upgrade_request(const std::string& target, const std::string& extra_headers) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extra_headers + "\r\n";
}

}  // namespace bridge_test
