// The benchmarks' reference DevTools client: Beast's synchronous WebSocket
// on its own connection, frames built by hand, a reply found by its id
// prefix and left unparsed, so its times are the browser's and the wire's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "browser/cdp/http.hpp"
#include "common/json.hpp"

namespace bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

class BareClient {
 public:
  explicit BareClient(uint16_t port) : ws_(io_) {
    auto version = agent::devtools_http_get(port, "/json/version");
    std::string url = version.value()["webSocketDebuggerUrl"].get<std::string>();
    std::string rest = url.substr(5);
    std::string host = rest.substr(0, rest.find('/'));
    std::string target = rest.substr(rest.find('/'));
    ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws_.read_message_max(uint64_t{256} << 20);
    ws_.auto_fragment(false);
    ws_.handshake(host, target);
    ws_.text(true);
  }

  uint64_t next_id() { return next_id_++; }

  // The text frame of one command (on `session` unless it is empty).
  static std::string command(uint64_t id, const char* method, const agent::JsonValue& params,
                             const std::string& session) {
    agent::JsonValue m = agent::JsonValue::object();
    m["id"] = id;
    m["method"] = method;
    m["params"] = params;
    if (!session.empty()) m["sessionId"] = session;
    return m.dump();
  }

  // Sends a prepared frame for `id` and reads until the message with that id.
  const boost::beast::flat_buffer& round_trip(uint64_t id, const std::string& frame) {
    ws_.write(boost::asio::buffer(frame));
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    for (;;) {
      buf_.consume(buf_.size());
      ws_.read(buf_);
      std::string_view head(static_cast<const char*>(buf_.data().data()), std::min<size_t>(buf_.size(), 32));
      if (head.rfind(prefix, 0) == 0) return buf_;
    }
  }

  // One command; the raw text of its reply.
  std::string call(const char* method, const agent::JsonValue& params, const std::string& session) {
    const uint64_t id = next_id();
    return boost::beast::buffers_to_string(round_trip(id, command(id, method, params, session)).data());
  }

  // The flat session of a target.
  std::string attach(const std::string& target) {
    auto reply = agent::parse_json(call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, ""));
    return reply.value()["result"]["sessionId"].get<std::string>();
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buf_;
  uint64_t next_id_ = 1;
};

}  // namespace bench
