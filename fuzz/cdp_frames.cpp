// The DevTools frame reader: the bytes a browser sends after the WebSocket
// opening handshake, written raw by a scripted peer on 127.0.0.1 that then
// ends its side of the stream. Input: a selector byte (bit 0: the reply is
// read as a document or as a JsonValue), then the stream. The connection
// sends one command and reads until its reply, an error or the end; then
// whatever is still waiting is pumped through the event rules.
#include <sys/socket.h>

#include <csignal>
#include <string>

#include <boost/asio/write.hpp>

#include "browser/cdp/connection.hpp"
#include "browser/support/fake_devtools.hpp"
#include "common/json_doc.hpp"
#include "support.hpp"

using namespace agent;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool as_doc = data[0] & 1;
  const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string url;
  test::FakeDevtools peer([&](const std::string&) { return test::FakeDevtools::version_response(url); },
                          [&](test::WsStream& ws) {
                            boost::system::error_code ec;
                            boost::asio::write(ws.next_layer(), boost::asio::buffer(stream), ec);
                            ws.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
                            // Read what the connection sends until it goes, so
                            // that nothing it wrote is left unread at close.
                            char sink[4096];
                            while (!ec) ws.next_layer().read_some(boost::asio::buffer(sink), ec);
                          });
  url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/devtools/browser/fuzz";
  {
    CdpConnection conn(peer.port());
    if (!conn.connect()) return 0;
    if (as_doc) {
      auto reply = conn.call_doc("Fuzz.probe", JsonValue::object(), std::nullopt, 5.0);
      if (reply) (void)to_json_value(reply->root());
      else FUZZ_CHECK(!reply.error().message.empty());
    } else {
      auto reply = conn.call("Fuzz.probe", JsonValue::object(), "S", 5.0);
      if (!reply) FUZZ_CHECK(!reply.error().message.empty());
    }
    conn.pump(10000);
  }
  return 0;
}
