// The bridge's frame reader: what the extension sends on its WebSocket. A
// client on 127.0.0.1 writes the input and ends its side of the stream; the
// bridge admits the socket and reads messages until the stream ends. Input: a
// selector byte, then the stream; with bit 0 clear a valid opening handshake
// is sent first (so the input is frames, masked as a client's are), with it
// set the input carries its own handshake. Every text message read is parsed
// as the bridge parses it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "browser/bridge/admission.hpp"
#include "common/json.hpp"
#include "support.hpp"

using namespace agent;

namespace {

const std::string kToken(48, 'a');
const std::string kOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";

// A connected pair of loopback TCP sockets: {client, server}.
bool socket_pair(int& client, int& server) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(listener >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  client = ok ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  ok = ok && client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  server = ok ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ::close(listener);
  if (server >= 0) return true;
  if (client >= 0) ::close(client);
  return false;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string stream;
  if (!(data[0] & 1)) {
    stream = "GET /bridge?token=" + kToken +
             " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: " +
             kOrigin + "\r\n\r\n";
  }
  stream.append(reinterpret_cast<const char*>(data + 1), size - 1);
  int client = -1, server = -1;
  if (!socket_pair(client, server)) return 0;
  // The input fits the socket buffers (it is at most 64 KiB), so one thread
  // writes it all before the bridge starts reading.
  write_all(client, stream);
  ::shutdown(client, SHUT_WR);
  auto conn = bridge::accept_bridge_socket(server, kToken, kOrigin);
  if (conn) {
    conn->set_read_timeout(std::chrono::milliseconds(200));
    for (int i = 0; i < 10000; ++i) {
      bridge::BridgeConnection::Message m = (i % 2) ? conn->read() : conn->read_now();
      using Kind = bridge::BridgeConnection::Kind;
      if (m.kind == Kind::Text) {
        FUZZ_CHECK(m.text.size() <= bridge::kMaxMessageBytes);
        (void)parse_json(m.text);
        continue;
      }
      if (m.kind == Kind::Binary) continue;
      if (m.kind == Kind::Failed) FUZZ_CHECK(!m.error.empty());
      if (m.kind != Kind::TimedOut || i % 2) break;
    }
    conn.reset();
  }
  ::close(client);
  return 0;
}
