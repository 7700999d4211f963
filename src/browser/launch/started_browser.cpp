#include "browser/launch/started_browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace agent {
namespace {

// Enough of the end of standard error for its last few lines.
constexpr size_t kTailKeep = 8192;
constexpr size_t kReportLines = 3;
constexpr size_t kLineChars = 200;
// How long a stopped browser has to end after SIGTERM, and then its helpers
// to let go of its standard error.
constexpr auto kStopGrace = std::chrono::seconds(10);
constexpr int kStopPollMs = 50;

// Reads the pipe to its end, then reaps the browser (the thread of a browser
// that was let go).
void drain_then_reap(pid_t pid, int fd) {
  if (fd >= 0) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
    ::close(fd);
  }
  if (pid > 0) reap_child(pid);
}

// Waits up to `ms` for the pipe to have something to read (or its end).
void wait_readable(int fd, int ms) {
  if (fd < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  pollfd p{fd, POLLIN, 0};
  (void)::poll(&p, 1, ms);
}

}  // namespace

std::string last_lines(const std::string& tail, size_t max_lines) {
  std::vector<std::string> found;
  size_t end = tail.size();
  while (found.size() < max_lines && end > 0) {
    size_t start = tail.find_last_of("\r\n", end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line(trim(terminal_text(std::string_view(tail).substr(start, end - start))));
    if (!line.empty()) {
      std::string clipped(cut_chars(line, kLineChars));
      if (clipped.size() < line.size()) clipped += "\u2026";
      found.push_back(std::move(clipped));
    }
    end = start == 0 ? 0 : start - 1;
  }
  std::string out;
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    if (!out.empty()) out += " | ";
    out += *it;
  }
  return out;
}

StartedBrowser::StartedBrowser(pid_t pid, int stderr_fd) : pid_(pid), fd_(stderr_fd) {}

StartedBrowser::StartedBrowser(StartedBrowser&& other) noexcept { *this = std::move(other); }

StartedBrowser& StartedBrowser::operator=(StartedBrowser&& other) noexcept {
  if (this == &other) return *this;
  let_go();
  pid_ = std::exchange(other.pid_, -1);
  fd_ = std::exchange(other.fd_, -1);
  eof_ = other.eof_;
  status_ = other.status_;
  ended_ = other.ended_;
  tail_ = std::move(other.tail_);
  return *this;
}

StartedBrowser::~StartedBrowser() { let_go(); }

void StartedBrowser::let_go() {
  if (pid_ < 0 && fd_ < 0) return;
  pid_t pid = std::exchange(pid_, -1);
  int fd = std::exchange(fd_, -1);
  if (eof_ && fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  if (pid < 0 && fd < 0) return;
  try {
    std::thread(drain_then_reap, pid, fd).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the pipe is closed (a later write fails) and the
    // browser, once it ends, stays unreaped.
    if (fd >= 0) ::close(fd);
  }
}

void StartedBrowser::read_waiting() {
  if (fd_ < 0 || eof_) return;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      tail_.append(buf, static_cast<size_t>(n));
      if (tail_.size() > kTailKeep) tail_.erase(0, tail_.size() - kTailKeep);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) eof_ = true;
    return;  // EAGAIN: nothing more waiting
  }
}

bool StartedBrowser::ended() {
  read_waiting();
  if (ended_) return true;
  if (pid_ < 0) return false;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  // Reaped here, or (ECHILD) by someone else in this process: ended either
  // way, and only in the first case is it known how.
  if (r == pid_) status_ = status;
  ended_ = true;
  pid_ = -1;
  // Everything it wrote before it ended is in the pipe by now.
  read_waiting();
  return true;
}

bool StartedBrowser::failed() {
  if (!ended()) return false;
  return status_ && !(WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0);
}

std::string StartedBrowser::end_report() const {
  std::string report = "has ended";
  if (status_ && WIFEXITED(*status_)) {
    report = "exited with status " + std::to_string(WEXITSTATUS(*status_));
  } else if (status_ && WIFSIGNALED(*status_)) {
    int sig = WTERMSIG(*status_);
    const char* name = ::strsignal(sig);
    report = "was ended by signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
  }
  std::string lines = last_lines(tail_, kReportLines);
  if (lines.empty()) return report + " and wrote nothing on standard error";
  return report + "; standard error ended with: " + lines;
}

void StartedBrowser::stop() {
  if (ended_ || pid_ < 0) {
    let_go();
    return;
  }
  (void)::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  // Its standard error is read meanwhile: a browser blocked on a full pipe
  // would never end.
  while (!ended()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)::kill(pid_, SIGKILL);
      reap_child(pid_);
      pid_ = -1;
      ended_ = true;
      break;
    }
    wait_readable(fd_, kStopPollMs);
  }
  // Its helper processes hold the same pipe: its end means they are gone.
  deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (fd_ >= 0 && !eof_ && std::chrono::steady_clock::now() < deadline) {
    wait_readable(fd_, kStopPollMs);
    read_waiting();
  }
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<StartedBrowser> start_browser(SpawnSpec spec) {
  spec.stderr_pipe = true;
  spec.detach = false;
  auto child = spawn_process(spec);
  if (!child.ok()) return std::move(child).error();
  if (child->stdout_fd >= 0) ::close(child->stdout_fd);
  int flags = ::fcntl(child->stderr_fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(child->stderr_fd, F_SETFL, flags | O_NONBLOCK);
  return StartedBrowser(child->pid, child->stderr_fd);
}

}  // namespace agent
