/*
 * Implements the frame-aware stream: bytes are received into `in_`, in chunks of up to 64 KiB, and
 * handed to Beast from there. In raw mode, reads pass on whatever is buffered. In framed mode,
 * each read first parses the next WebSocket header, then hands out no more than what remains of
 * that frame, copying from the buffer or receiving straight into Beast's buffer once the buffer is
 * empty. Every wait for bytes is bounded by the stall limit. Writes gather the whole buffer
 * sequence into one sendmsg.
 */
#include "browser/cdp/frame_socket.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>

namespace agent {
namespace {
// Also the amount of consumed bytes above which fill compacts the buffer.
constexpr size_t kChunk = 64 * 1024;

boost::system::error_code errno_code(int err) {
  return boost::system::error_code(err, boost::system::system_category());
}
}  // namespace

int FrameSocket::wait_message(std::chrono::steady_clock::duration limit) {
  // Data already buffered here would not make the descriptor readable, so it answers 1 at once.
  if (framed_ && (buffered() > 0 || frame_left_ > 0)) return 1;
  if (!fd_.valid()) {
    errno = EBADF;
    return -1;
  }
  return wait_readable(fd_.get(), limit);
}

bool FrameSocket::fill(boost::system::error_code& ec) {
  if (!fd_.valid()) {
    ec = boost::asio::error::bad_descriptor;
    return false;
  }
  int w = wait_readable(fd_.get(), stall_limit_);
  if (w < 0) {
    ec = errno_code(errno);
    return false;
  }
  if (w == 0) {
    ec = boost::asio::error::timed_out;
    return false;
  }
  // A fully consumed buffer is reset, and one with over 64 KiB consumed is compacted; otherwise
  // new bytes are appended, so a partly received header stays contiguous.
  if (in_pos_ == in_.size()) {
    in_.clear();
    in_pos_ = 0;
  } else if (in_pos_ > kChunk) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_pos_));
    in_pos_ = 0;
  }
  size_t old = in_.size();
  in_.resize(old + kChunk);
  ssize_t n;
  do {
    n = ::recv(fd_.get(), in_.data() + old, kChunk, 0);
  } while (n < 0 && errno == EINTR);
  int saved = errno;
  // errno is saved before the resize, and the buffer shrinks back to what arrived, so a failed
  // recv adds nothing.
  in_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
  if (n < 0) {
    ec = errno_code(saved);
    return false;
  }
  if (n == 0) {
    ec = boost::asio::error::eof;
    return false;
  }
  return true;
}

// Reads the RFC 6455 length: 7 bits, or 16 bits after 126, or 64 bits after 127, plus 4 for a mask
// key. For example, 0x81 0x7E 0x01 0x00 gives a length of 256 and a header of 4, so 260.
uint64_t FrameSocket::next_frame_size() const {
  const auto* p = reinterpret_cast<const unsigned char*>(in_.data() + in_pos_);
  size_t have = buffered();
  if (have < 2) return 0;
  uint64_t len = p[1] & 0x7f;
  size_t header = 2;
  if (len == 126) {
    header = 4;
    if (have < header) return 0;
    len = (uint64_t{p[2]} << 8) | p[3];
  } else if (len == 127) {
    header = 10;
    if (have < header) return 0;
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | p[i];
  }
  if (p[1] & 0x80) header += 4;  // masking key
  // A length this layer cannot add up is left for Beast to refuse (its
  // message size limit); hand out the header and whatever follows.
  if (len > (uint64_t{1} << 62)) return UINT64_MAX;
  return header + len;
}

size_t FrameSocket::read_into(char* out, size_t size, boost::system::error_code& ec) {
  ec = {};
  if (!framed_) {
    if (buffered() == 0 && !fill(ec)) return 0;
    size_t n = std::min(size, buffered());
    std::memcpy(out, in_.data() + in_pos_, n);
    in_pos_ += n;
    return n;
  }
  // At a frame boundary, fill runs until the whole header is buffered; a fill failure returns 0
  // with `ec` set.
  if (frame_left_ == 0) {
    uint64_t next;
    while ((next = next_frame_size()) == 0)
      if (!fill(ec)) return 0;
    frame_left_ = next;
    frame_size_ = next;
  }
  // Capped at what remains of the current frame, so Beast is never handed bytes of the next frame.
  size_t want = static_cast<size_t>(std::min<uint64_t>(frame_left_, size));
  size_t n;
  if (buffered() > 0) {
    n = std::min(want, buffered());
    std::memcpy(out, in_.data() + in_pos_, n);
    in_pos_ += n;
  } else {
    // Large payloads go straight into Beast's buffer.
    if (!fd_.valid()) {
      ec = boost::asio::error::bad_descriptor;
      return 0;
    }
    int w = wait_readable(fd_.get(), stall_limit_);
    if (w <= 0) {
      ec = w == 0 ? boost::asio::error::timed_out : errno_code(errno);
      return 0;
    }
    ssize_t r;
    do {
      r = ::recv(fd_.get(), out, want, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      ec = errno_code(errno);
      return 0;
    }
    if (r == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    n = static_cast<size_t>(r);
  }
  frame_left_ -= n;
  return n;
}

size_t FrameSocket::write_from(const iovec* iov, size_t count, boost::system::error_code& ec) {
  ec = {};
  if (!fd_.valid()) {
    ec = boost::asio::error::bad_descriptor;
    return 0;
  }
  if (count == 0) return 0;
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = count;
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error rather than a SIGPIPE; a
    // partial count is returned for the caller to continue.
    ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = errno_code(errno);
      return 0;
    }
    return static_cast<size_t>(n);
  }
}

}  // namespace agent
