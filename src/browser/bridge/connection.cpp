/*
 * Turns the asynchronous reads and writes of a Beast WebSocket into blocking calls with deadlines,
 * using the connection's own io_context on the caller's thread. run_io_until runs the context
 * until a flag set by a completion handler turns true. read_until starts at most one async_read
 * and, when time runs out, leaves it pending in Impl, so the next read or read_now picks up the
 * same operation. send_text and close need every handler to run while the stack variables it
 * captures still exist, so close drains the context after closing the socket.
 */
#include "browser/bridge/connection.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "browser/bridge/connection_impl.hpp"

namespace agent::bridge {

bool run_io_until(asio::io_context& io, const bool& done,
                  std::chrono::steady_clock::time_point deadline, bool poll_only) {
  while (!done) {
    // A context that has run out of work is stopped, and run_one_for and poll_one return at once
    // until restart is called.
    if (io.stopped()) io.restart();
    if (poll_only) {
      if (io.poll_one() == 0) {
        // Nothing was ready; give the reactor one more look before deciding
        // that nothing has arrived.
        if (io.stopped()) io.restart();
        if (io.poll_one() == 0) break;
      }
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // If no handler ran and the context is stopped, no operation is outstanding, so waiting for
    // the deadline would gain nothing.
    if (io.run_one_for(deadline - now) == 0 && io.stopped() && !done) break;  // no work left
  }
  return done;
}

BridgeConnection::BridgeConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BridgeConnection::~BridgeConnection() { close(); }

void BridgeConnection::set_read_timeout(std::chrono::nanoseconds timeout) {
  impl_->read_timeout = timeout;
}

std::chrono::nanoseconds BridgeConnection::read_timeout() const { return impl_->read_timeout; }

bool BridgeConnection::is_open() const { return impl_->ws.next_layer().is_open(); }

BridgeConnection::Message BridgeConnection::read() {
  return read_until(std::chrono::steady_clock::now() + impl_->read_timeout, false);
}

BridgeConnection::Message BridgeConnection::read_now() {
  return read_until(std::chrono::steady_clock::now(), true);
}

BridgeConnection::Message BridgeConnection::read_until(std::chrono::steady_clock::time_point deadline,
                                                       bool poll_only) {
  Impl& c = *impl_;
  // An earlier call that timed out may have left a read pending; that read is resumed here rather
  // than started again, since a Beast stream allows only one read at a time.
  if (!c.reading) {
    if (!is_open()) return {Kind::Failed, {}, "the connection is closed"};
    c.reading = true;
    c.read_done = false;
    c.ws.async_read(c.buffer, [&c](const boost::system::error_code& ec, size_t) {
      c.read_done = true;
      c.read_ec = ec;
    });
  }
  if (!run_io_until(c.io, c.read_done, deadline, poll_only)) return {Kind::TimedOut, {}, {}};
  c.reading = false;
  c.read_done = false;
  if (c.read_ec == websocket::error::closed) return {Kind::Closed, {}, {}};
  if (c.read_ec) return {Kind::Failed, {}, c.read_ec.message()};
  Message m{c.ws.got_text() ? Kind::Text : Kind::Binary, {}, {}};
  if (m.kind == Kind::Text) m.text = beast::buffers_to_string(c.buffer.data());
  // Emptying the buffer stops the next message from being appended to this one's bytes; binary
  // payloads are thrown away here as well.
  c.buffer.consume(c.buffer.size());
  return m;
}

Result<void> BridgeConnection::send_text(const std::string& text, std::chrono::nanoseconds timeout) {
  Impl& c = *impl_;
  if (!is_open() || !c.ws.is_open()) return Error("the connection is closed");
  bool done = false;
  boost::system::error_code result;
  c.ws.text(true);
  c.ws.async_write(asio::buffer(text), [&](const boost::system::error_code& ec, size_t) {
    done = true;
    result = ec;
  });
  if (!run_io_until(c.io, done, std::chrono::steady_clock::now() + timeout)) {
    close();  // runs the aborted write's handler while `done` still exists
    return Error("sending timed out");
  }
  if (result) return Error(result.message());
  return {};
}

void BridgeConnection::close() {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->ws.next_layer().close(ignored);
  // Let aborted operations finish now, while what they refer to still exists.
  impl_->io.restart();
  impl_->io.poll();
  impl_->reading = false;
  impl_->read_done = false;
}

}  // namespace agent::bridge
