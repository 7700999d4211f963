#include "browser/launch/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace agent {
namespace {

std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

[[noreturn]] void report_and_exit(int err_pipe, int err) {
  ssize_t ignored = ::write(err_pipe, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Child side after fork: only async-signal-safe calls from here on. The
// write ends are -1 for a stream that goes to the null device.
[[noreturn]] void exec_child(const SpawnSpec& spec, char* const* argv, char* const* envp,
                             int null_fd, int out_write, int err_write, int err_pipe) {
  auto fail = [&](int err) { report_and_exit(err_pipe, err); };
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The host interpreter ignores SIGPIPE and SIGXFSZ; a child starts with
  // the defaults.
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGXFSZ, SIG_DFL);
  // Its result does not matter: a child that cannot lead a session still runs.
  if (spec.new_session) (void)::setsid();
  if (spec.new_process_group && ::setpgid(0, 0) != 0) fail(errno);
  if (spec.stdin_null && ::dup2(null_fd, 0) < 0) fail(errno);
  if (::dup2(out_write >= 0 ? out_write : null_fd, 1) < 0) fail(errno);
  if (::dup2(err_write >= 0 ? err_write : null_fd, 2) < 0) fail(errno);
  if (spec.cwd && ::chdir(spec.cwd->c_str()) != 0) fail(errno);
  ::execve(argv[0], argv, envp);
  report_and_exit(err_pipe, errno);
}

void close_pair(int (&fds)[2]) {
  for (int& fd : fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// The pipes a spawn needs; a failure closes what was made.
struct SpawnPipes {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int exec_err[2] = {-1, -1};  // carries the errno of a failed start

  std::optional<int> open(const SpawnSpec& spec) {
    if ((spec.stdout_pipe && ::pipe2(out, O_CLOEXEC) != 0) || (spec.stderr_pipe && ::pipe2(err, O_CLOEXEC) != 0) ||
        ::pipe2(exec_err, O_CLOEXEC) != 0) {
      int e = errno;
      close_all();
      return e;
    }
    return std::nullopt;
  }
  void close_all() {
    close_pair(out);
    close_pair(err);
    close_pair(exec_err);
  }
};

}  // namespace

void reap_child(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Result<SpawnedChild> spawn_process(const SpawnSpec& spec) {
  if (spec.argv.empty()) return make_error(std::strerror(EINVAL));
  std::vector<char*> argv = c_strings(spec.argv);
  std::vector<char*> envp;
  if (spec.env) envp = c_strings(*spec.env);
  char* const* env_ptr = spec.env ? envp.data() : environ;

  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return make_error(std::strerror(errno));
  SpawnPipes pipes;
  if (auto failed = pipes.open(spec)) {
    ::close(null_fd);
    return make_error(std::strerror(*failed));
  }

  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipes.exec_err[0]);
    if (spec.detach) {
      pid_t grandchild = ::fork();
      if (grandchild < 0) report_and_exit(pipes.exec_err[1], errno);
      if (grandchild > 0) ::_exit(0);
    }
    exec_child(spec, argv.data(), env_ptr, null_fd, pipes.out[1], pipes.err[1], pipes.exec_err[1]);
  }
  int fork_err = errno;
  ::close(null_fd);
  for (int* write_end : {&pipes.out[1], &pipes.err[1], &pipes.exec_err[1]}) {
    if (*write_end >= 0) ::close(*write_end);
    *write_end = -1;
  }
  if (pid < 0) {
    pipes.close_all();
    return make_error(std::strerror(fork_err));
  }
  if (spec.detach) reap_child(pid);
  // The pipe closes on exec; an errno arrives only when the start failed.
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(pipes.exec_err[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    if (!spec.detach) reap_child(pid);
    pipes.close_all();
    return make_error(std::strerror(child_err));
  }
  close_pair(pipes.exec_err);
  SpawnedChild child;
  child.pid = spec.detach ? -1 : pid;
  child.stdout_fd = pipes.out[0];
  child.stderr_fd = pipes.err[0];
  return child;
}

}  // namespace agent
