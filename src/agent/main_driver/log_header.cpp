#include "agent/main_driver/log_header.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/time.hpp"

namespace agent {

namespace {

const std::string kRule(60, '=');

Error io_error(int err) { return Error(std::strerror(err)); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error(errno);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string now_timestamp() { return local_time_now("%Y-%m-%d %H:%M:%S"); }

std::string conversation_log_header(std::string_view timestamp, std::string_view provider,
                                    std::string_view model, std::string_view system_prompt) {
  std::string out = "=== CONVERSATION LOG ===\n";
  out.append("Session Started: ").append(timestamp).append("\n");
  out.append("Provider: ").append(provider).append("\n");
  out.append("Model: ").append(model).append("\n");
  out.append(kRule);
  out.append("\n\n=== SYSTEM PROMPT ===\n");
  out.append(system_prompt);
  out.append("\n\n");
  out.append(kRule);
  out.append("\n\n");
  return out;
}

Result<void> write_conversation_log_header(std::string_view provider, std::string_view model,
                                           std::string_view system_prompt,
                                           const std::filesystem::path& folder) {
  const std::string text = conversation_log_header(now_timestamp(), provider, model, system_prompt);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return io_error(errno);

  static std::atomic<unsigned> counter{0};
  const std::string temp = ".conversation.txt." + std::to_string(::getpid()) + "." +
                           std::to_string(counter.fetch_add(1));
  {
    Fd file(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0600));
    if (file.get() < 0) return io_error(errno);
    if (auto w = write_all(file.get(), text); !w.ok()) {
      ::unlinkat(dir.get(), temp.c_str(), 0);
      return w;
    }
  }
  if (::renameat(dir.get(), temp.c_str(), dir.get(), "conversation.txt") != 0) {
    int err = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return io_error(err);
  }
  return {};
}

}  // namespace agent
