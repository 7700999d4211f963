// The benchmarks' reference DevTools client: Beast's synchronous WebSocket
// on its own connection, frames built by hand, a reply found by its id
// prefix and left unparsed, so its times are the browser's and the wire's.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <thread>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "browser/cdp/connection.hpp"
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

// A tab of the benchmark's own, opened on `url` through `conn`, attached, the
// given domains enabled, once the page has set its title to "ready" (or
// `wait_s` seconds have passed). Reports on standard error and gives nothing
// when the tab cannot be had.
struct Tab {
  std::string target, session;
};

inline std::optional<Tab> open_ready_tab(agent::CdpConnection& conn, const std::string& url,
                                         std::initializer_list<const char*> domains, double wait_s) {
  auto created = conn.call("Target.createTarget", agent::JsonValue{{"url", url}}, std::nullopt, wait_s);
  if (!created) {
    std::fprintf(stderr, "createTarget: %s\n", created.error().message.c_str());
    return std::nullopt;
  }
  Tab tab{(*created)["targetId"].get<std::string>(), ""};
  auto session = conn.attach(tab.target);
  if (!session) {
    std::fprintf(stderr, "attach: %s\n", session.error().message.c_str());
    return std::nullopt;
  }
  tab.session = *session;
  for (const char* m : domains) (void)conn.call(m, agent::JsonValue::object(), tab.session, wait_s);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_s);
  while (std::chrono::steady_clock::now() < end) {
    auto t = conn.call("Runtime.evaluate", agent::JsonValue{{"expression", "document.title"}, {"returnByValue", true}},
                       tab.session, wait_s);
    if (t && (*t)["result"]["value"] == "ready") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return tab;
}

}  // namespace bench
