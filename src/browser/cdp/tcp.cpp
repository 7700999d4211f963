/*
 * Thin wrappers over POSIX sockets for the DevTools link: an owning descriptor that closes on
 * reset or destruction, an IPv4 loopback address, a poll-based wait for readability, a connect
 * with a time limit, and per-socket send and receive time-outs. tcp_connect switches the socket to
 * non-blocking only while connecting and restores its flags, so what it returns is a blocking
 * socket that set_receive_timeout, set_send_timeout and wait_readable then govern. Every error
 * text comes from the system's own message for the errno value.
 */
#include "browser/cdp/tcp.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

namespace agent {

std::string system_error_text(int err) { return std::system_category().message(err); }

// The self-move check matters because reset() would otherwise close the very descriptor about to
// be taken over.
SocketFd& SocketFd::operator=(SocketFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

// Setting -1 afterwards makes a second reset, or the destructor after a reset, a no-op instead of
// a double close.
void SocketFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int wait_readable(int fd, std::chrono::steady_clock::duration limit) {
  using namespace std::chrono;
  auto end = steady_clock::now() + limit;
  for (;;) {
    // duration_cast truncates, so 2.7 ms left becomes 2 and poll is asked for 3 ms; the 1 << 30
    // cap keeps the value inside an int.
    auto left = duration_cast<milliseconds>(end - steady_clock::now());
    // Round a sub-millisecond remainder up so that a short limit still polls.
    int ms = left.count() <= 0 ? (end > steady_clock::now() ? 1 : 0)
                               : static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return 1;
    if (r == 0) {
      // poll can return 0 a little before the deadline, so the loop polls again for what remains.
      if (steady_clock::now() >= end) return 0;
      continue;
    }
    if (errno == EINTR) continue;
    return -1;
  }
}

Result<SocketFd> tcp_connect(const sockaddr_in& address, std::chrono::milliseconds limit) {
  SocketFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return Error(system_error_text(errno));
  // Non-blocking only for the connect, so that poll can enforce `limit`.
  int flags = ::fcntl(s.get(), F_GETFL, 0);
  if (flags < 0 || ::fcntl(s.get(), F_SETFL, flags | O_NONBLOCK) < 0)
    return Error(system_error_text(errno));
  int r = ::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // EINPROGRESS or EINTR means the connect is still under way; any other errno fails at once.
  if (r < 0 && errno != EINPROGRESS && errno != EINTR) return Error(system_error_text(errno));
  if (r < 0) {
    using namespace std::chrono;
    auto end = steady_clock::now() + limit;
    for (;;) {
      auto left = duration_cast<milliseconds>(end - steady_clock::now()).count();
      // Under one whole millisecond left truncates to 0 and counts as a time-out.
      if (left <= 0) return Error(system_error_text(ETIMEDOUT));
      pollfd p{s.get(), POLLOUT, 0};
      int pr = ::poll(&p, 1, static_cast<int>(left));
      if (pr < 0 && errno == EINTR) continue;
      if (pr < 0) return Error(system_error_text(errno));
      if (pr == 0) return Error(system_error_text(ETIMEDOUT));
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only says the attempt ended; SO_ERROR tells whether it succeeded.
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (err != 0) return Error(system_error_text(err));
  }
  // Restores the original, blocking flags.
  if (::fcntl(s.get(), F_SETFL, flags) < 0) return Error(system_error_text(errno));
  return s;
}

namespace {
bool set_timeout(int fd, int opt, std::chrono::microseconds limit) {
  timeval tv{};
  // For example, 1500000 µs becomes 1 s and 500000 µs.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000000);
  return ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) == 0;
}
}  // namespace

bool set_receive_timeout(int fd, std::chrono::microseconds limit) {
  return set_timeout(fd, SO_RCVTIMEO, limit);
}
bool set_send_timeout(int fd, std::chrono::microseconds limit) {
  return set_timeout(fd, SO_SNDTIMEO, limit);
}

}  // namespace agent
