// The transport of the DevTools connection: one WebSocket to the browser's
// debugging port, and one reader of whole messages with a time limit. It knows
// nothing of commands, sessions or events.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "common/result.hpp"

namespace agent {

// "CDP dial failed: {}" and "CDP handshake refused: {}".
std::string cdp_dial_error(std::string_view system_error);
std::string cdp_handshake_error(std::string_view handshake_error);

class CdpTransport {
 public:
  enum class Read {
    kMessage,  // a whole message: `text()` (or a binary one, `is_text()` false)
    kTimeout,  // nothing arrived in time; the connection is intact
    kClosed,   // the browser closed the connection
    kFailed,   // the connection broke
  };

  CdpTransport();
  ~CdpTransport();
  CdpTransport(const CdpTransport&) = delete;
  CdpTransport& operator=(const CdpTransport&) = delete;

  bool is_open() const;
  // Reads "/json/version" from `port` and opens the WebSocket it names, which
  // must be on this machine's loopback interface and on `port` itself.
  Result<void> open(uint16_t port);
  // Closes the socket at once (no close frame).
  void close();

  // Sends one text message; false when the connection broke (it is then
  // still to be closed by the caller).
  bool send(std::string_view text);
  // Waits up to `limit` for a message and reads it whole; a zero limit reads
  // only what has already arrived. While a long message comes in, `stop`
  // (when given) is asked after every megabyte; once it says yes the read
  // ends as kTimeout and the next read finishes that message.
  Read read(std::chrono::steady_clock::duration limit, const std::function<bool()>& stop = nullptr);
  // The message of the last kMessage read, valid until the next read. A text
  // is followed by kTextPadding zero bytes in the same buffer.
  static constexpr size_t kTextPadding = 64;
  bool is_text() const { return is_text_; }
  std::string_view text() const { return text_; }
  // Hands the buffer of the last message over: its bytes stay where `text`
  // showed them for as long as the returned holder lives, and the next read
  // goes to a new buffer. Nothing when no whole message was read.
  std::shared_ptr<const void> release_text();

 private:
  struct Wire;
  std::unique_ptr<Wire> wire_;
  std::string_view text_;
  bool is_text_ = false;
  bool partial_ = false;  // a message has been read in part
};

}  // namespace agent
