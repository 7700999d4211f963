// A scripted stand-in for a browser's debugging port on 127.0.0.1, for the
// protocol cases a real browser will not produce on demand (malformed HTTP
// answers, chosen WebSocket addresses, replies out of order, close frames).
// Plain GETs are answered with the raw bytes that `http` returns for the
// path, after which the connection closes; a WebSocket upgrade is accepted
// and handed to `ws`. Each connection runs on its own thread; everything is
// closed and joined on destruction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include "common/json.hpp"

namespace agent::test {

using WsStream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// Helpers for WebSocket scripts.
JsonValue ws_read_json(WsStream& ws);  // throws when the peer went away
void ws_send_text(WsStream& ws, const std::string& text);
void ws_send_json(WsStream& ws, const JsonValue& value);

class FakeDevtools {
 public:
  using HttpHandler = std::function<std::string(const std::string& path)>;
  using WsHandler = std::function<void(WsStream&)>;

  FakeDevtools(HttpHandler http, WsHandler ws = nullptr);
  ~FakeDevtools();
  FakeDevtools(const FakeDevtools&) = delete;
  FakeDevtools& operator=(const FakeDevtools&) = delete;

  uint16_t port() const;
  // A complete HTTP/1.1 200 answer with a JSON body and content-length.
  static std::string json_response(const JsonValue& body);
  // "/json/version" naming the given WebSocket address.
  static std::string version_response(const std::string& ws_url);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::test
