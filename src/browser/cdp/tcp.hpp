// Plain blocking TCP to the browser's debugging port: a connect with a time
// limit and the system's own wording for socket errors. The DevTools clients
// need per-read time limits, which Asio's synchronous calls do not offer, so
// they work on the descriptor directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include <netinet/in.h>

#include "common/result.hpp"

namespace agent {

// The system's text for an errno value ("Connection refused").
std::string system_error_text(int err);

// An owned socket descriptor, closed on destruction.
class SocketFd {
 public:
  SocketFd() = default;
  explicit SocketFd(int fd) : fd_(fd) {}
  SocketFd(SocketFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  SocketFd& operator=(SocketFd&& o) noexcept;
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  ~SocketFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Connects a blocking TCP socket to an IPv4 address; a connect that takes
// longer than `limit` fails with the system's "Connection timed out". The error
// message is the system's text only.
Result<SocketFd> tcp_connect(const sockaddr_in& address, std::chrono::milliseconds limit);
sockaddr_in loopback_address(uint16_t port);

// Sets SO_RCVTIMEO / SO_SNDTIMEO; false when the system refused.
bool set_receive_timeout(int fd, std::chrono::microseconds limit);
bool set_send_timeout(int fd, std::chrono::microseconds limit);

// Waits until the descriptor is readable (data, end of stream or an error) or
// `limit` has passed. A wait cut short by a signal continues for the rest.
// Returns 1 when readable, 0 on time-out, -1 with errno set on failure.
int wait_readable(int fd, std::chrono::steady_clock::duration limit);

}  // namespace agent
