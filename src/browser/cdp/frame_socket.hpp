// The byte stream under the DevTools WebSocket (Beast's next layer). Beast
// latches a stream as failed on any read error, a time-out included, so a read
// time limit cannot be an error of the stream itself. Instead this layer knows
// where each incoming frame ends and never hands Beast bytes past the end of
// the current frame: once Beast has read a message, nothing of the next one
// sits in Beast's buffer, and "is a message waiting?" becomes a question about
// this layer's own buffer and the descriptor, which can be asked with a time
// limit without touching the WebSocket state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include "browser/cdp/tcp.hpp"

namespace agent {

class FrameSocket {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  explicit FrameSocket(SocketFd fd) : fd_(std::move(fd)) {}
  FrameSocket(FrameSocket&&) = delete;

  executor_type get_executor() noexcept { return io_.get_executor(); }
  int native_handle() const { return fd_.get(); }

  // Raw mode serves the opening handshake (an HTTP exchange); framed mode
  // starts right after it.
  void set_framed(bool framed) { framed_ = framed; }
  // How long a read inside Beast may wait for the next bytes. A message that
  // has started arriving is finished at the pace the peer sends it; only a
  // peer that stops mid-message for this long is taken as broken.
  void set_stall_limit(std::chrono::milliseconds limit) { stall_limit_ = limit; }

  // Whether a message can be read now or within `limit`: bytes are buffered
  // here, or the descriptor becomes readable (data, end of stream or error).
  // -1 with errno on a failed wait.
  int wait_message(std::chrono::steady_clock::duration limit);
  // The whole size (header and payload) of the frame being handed out, or of
  // the last one; 0 before the first. UINT64_MAX for a length past counting.
  uint64_t frame_size() const { return frame_size_; }
  // Closes the descriptor at once (no close frame).
  void close() { fd_.reset(); }
  bool is_open() const { return fd_.valid(); }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    auto b = boost::asio::buffer_sequence_begin(buffers);
    auto e = boost::asio::buffer_sequence_end(buffers);
    for (; b != e; ++b) {
      boost::asio::mutable_buffer mb(*b);
      if (mb.size() > 0) return read_into(static_cast<char*>(mb.data()), mb.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // Gathers the whole sequence into one send, so that a frame's header and
  // payload leave in one segment.
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    iovec iov[kMaxIov];
    size_t count = 0;
    auto b = boost::asio::buffer_sequence_begin(buffers);
    auto e = boost::asio::buffer_sequence_end(buffers);
    for (; b != e && count < kMaxIov; ++b) {
      boost::asio::const_buffer cb(*b);
      if (cb.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(cb.data());
      iov[count].iov_len = cb.size();
      ++count;
    }
    return write_from(iov, count, ec);
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  size_t read_into(char* out, size_t size, boost::system::error_code& ec);
  static constexpr size_t kMaxIov = 16;
  size_t write_from(const iovec* iov, size_t count, boost::system::error_code& ec);
  // Reads more bytes from the descriptor into `in_`, waiting at most the
  // stall limit. False with `ec` set on failure or end of stream.
  bool fill(boost::system::error_code& ec);
  // With the current frame fully handed out, the size of the next frame
  // (header and payload) once its header is buffered; 0 while incomplete.
  uint64_t next_frame_size() const;
  size_t buffered() const { return in_.size() - in_pos_; }

  boost::asio::io_context io_;
  SocketFd fd_;
  bool framed_ = false;
  std::chrono::milliseconds stall_limit_{30000};
  std::vector<char> in_;
  size_t in_pos_ = 0;
  uint64_t frame_left_ = 0;  // bytes of the current frame not yet handed out
  uint64_t frame_size_ = 0;
};

// Beast tears the stream down after a close frame; the connection closes the
// descriptor itself when it drops the stream.
inline void teardown(boost::beast::role_type, FrameSocket&, boost::system::error_code& ec) { ec = {}; }

}  // namespace agent
