// Inside of BridgeConnection, shared by the connection and the admission that
// creates it. Each connection runs its own I/O context on the caller's thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>

#include "browser/bridge/connection.hpp"

namespace agent::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

struct BridgeConnection::Impl {
  // Declared first: destroyed last, after every operation that refers to it.
  asio::io_context io;
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buffer;
  bool reading = false;    // an async read is pending (possibly across calls)
  bool read_done = false;  // ... and has completed
  boost::system::error_code read_ec;
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(2);

  Impl() : ws(io) {}
};

// Runs the context on this thread until `done` turns true or the deadline
// passes. With `poll_only`, runs only what is ready without waiting.
// Returns `done`.
bool run_io_until(asio::io_context& io, const bool& done,
                  std::chrono::steady_clock::time_point deadline, bool poll_only = false);

}  // namespace agent::bridge
