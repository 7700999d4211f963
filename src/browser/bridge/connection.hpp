// One admitted WebSocket connection (server role) to the extension.
//
// Reads are bounded by a time-out without ever breaking the WebSocket layer:
// a read that runs out of time is left pending and resumed by the next call,
// so a message that arrives half now and half later is not lost, and
// messages already buffered are handed out without waiting on the socket.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/result.hpp"

namespace agent::bridge {

// Whole incoming messages are capped at 64 MiB.
inline constexpr size_t kMaxMessageBytes = 64u << 20;
// Time a send may take before the connection counts as lost.
inline constexpr std::chrono::seconds kSendTimeout{5};

class BridgeConnection {
 public:
  enum class Kind {
    Text,      // `text` holds the message
    Binary,    // a binary message (carries nothing for the bridge)
    TimedOut,  // nothing complete arrived in time; the connection is intact
    Closed,    // the peer sent a close frame
    Failed,    // any other failure; `error` says what
  };
  struct Message {
    Kind kind;
    std::string text;
    std::string error;
  };

  struct Impl;
  explicit BridgeConnection(std::unique_ptr<Impl> impl);
  ~BridgeConnection();
  BridgeConnection(const BridgeConnection&) = delete;
  BridgeConnection& operator=(const BridgeConnection&) = delete;

  // The time one read() waits; 2 s after admission.
  void set_read_timeout(std::chrono::nanoseconds timeout);
  std::chrono::nanoseconds read_timeout() const;

  // Reads one message, waiting at most the read time-out.
  Message read();
  // Reads one message only if it can be completed from what has already
  // arrived; otherwise TimedOut at once.
  Message read_now();
  // Sends one text frame; a failure or time-out leaves the connection unusable.
  Result<void> send_text(const std::string& text, std::chrono::nanoseconds timeout = kSendTimeout);
  // Closes the socket (no close handshake).
  void close();
  bool is_open() const;

 private:
  Message read_until(std::chrono::steady_clock::time_point deadline, bool poll_only);
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::bridge
