#include "browser/launch/page_tab_guard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "browser/launch/discovery.hpp"
#include "browser/launch/spawn.hpp"

extern char** environ;

namespace agent {

Poisonable<std::optional<GuardSpawn>> GUARD_SPAWN;

namespace {

// A channel that carries one bare signal from the output reader.
struct ReadySignal {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;

  void fire() {
    {
      std::lock_guard<std::mutex> lk(mu);
      fired = true;
    }
    cv.notify_all();
  }
};

// Reads the child's output up to its first line (or its end), then lets the
// spawner go on.
void pump_guard_output(int fd, std::shared_ptr<ReadySignal> ready) {
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || std::memchr(buf, '\n', static_cast<size_t>(n))) break;
  }
  ::close(fd);
  ready->fire();
}

// Waits for the child so an exited guard never stays a zombie.
void reap_guard_child(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::vector<std::string> guard_child_env(const std::string& folder) {
  const char* inherited = std::getenv("PYTHONPATH");
  std::optional<std::string> pythonpath = guard_child_pythonpath(folder, inherited);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "PYTHONPATH=", 11) == 0) continue;
    env.emplace_back(*e);
  }
  if (pythonpath) env.push_back("PYTHONPATH=" + *pythonpath);
  return env;
}

}  // namespace

std::string guard_lock_path(uint16_t port) {
  const char* home = std::getenv("HOME");
  std::string folder = join_path(join_path(home ? home : "", "Library/Caches"), "Vornesk");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return join_path(folder, "page_tab_guard-" + std::to_string(port) + ".lock");
}

std::vector<std::string> guard_child_argv(const std::string& python, uint16_t port) {
  return {python, "-c",
          "from Vornesk.web.agent_native import page_tab_guard_serve; page_tab_guard_serve(" +
              std::to_string(port) + ")"};
}

std::optional<std::string> guard_child_pythonpath(const std::string& folder,
                                                  const char* inherited) {
  std::string out;
  auto add = [&](std::string_view piece) {
    if (piece.empty()) return;
    if (!out.empty()) out += ':';
    out += piece;
  };
  add(folder);
  if (inherited) {
    std::string_view rest(inherited);
    while (true) {
      size_t colon = rest.find(':');
      add(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Result<void> spawn_page_tab_guard(uint16_t port, const std::string& python,
                                  const std::string& pythonpath) {
  if (auto guard = GUARD_SPAWN.lock()) **guard = GuardSpawn{python, pythonpath};
  if (python.empty()) return {};

  // A guard holds the port's lock for its whole life; only probe it here.
  std::string lock_path = guard_lock_path(port);
  int lock_fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (lock_fd < 0) return {};
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    return {};
  }
  ::flock(lock_fd, LOCK_UN);
  ::close(lock_fd);

  SpawnSpec spec;
  spec.argv = guard_child_argv(python, port);
  spec.env = guard_child_env(pythonpath);
  spec.stdin_null = true;
  spec.stdout_pipe = true;
  spec.new_session = true;
  // Not the inherited folder: `python -c` puts the working folder first on
  // sys.path, where a stray "Vornesk" folder would shadow the host package.
  spec.cwd = "/";
  auto child = spawn_process(spec);
  if (!child.ok()) return {};

  auto ready = std::make_shared<ReadySignal>();
  try {
    std::thread(pump_guard_output, child->stdout_fd, ready).detach();
  } catch (const std::system_error& e) {
    ::close(child->stdout_fd);
    return make_error(std::string("could not start the guard output reader: ") + e.what());
  }
  {
    std::unique_lock<std::mutex> lk(ready->mu);
    ready->cv.wait_for(lk, std::chrono::seconds(3), [&] { return ready->fired; });
  }
  try {
    std::thread(reap_guard_child, child->pid).detach();
  } catch (const std::system_error& e) {
    return make_error(std::string("could not start the guard reaper: ") + e.what());
  }
  return {};
}

void page_tab_guard_serve(uint16_t port) {
  // The guard reacts to macOS application-activation notifications; there is
  // no such thing to watch elsewhere, so there is nothing to serve.
  (void)port;
}

}  // namespace agent
