// A browser this module started, watched while a launch waits for it to
// answer: whether it has already ended (and how, with the last lines it wrote
// on standard error), stopping it when the launch gives up on it, and letting
// it go otherwise.
//
// The browser is a child of this process with its standard error on a pipe.
// While watched, each look reads what is waiting on the pipe without
// blocking and keeps only its tail. Once let go (the object is dropped), a
// small thread of its own reads the pipe to its end, so the browser never
// blocks on a full pipe, and then reaps the browser, so it never stays a
// zombie of the host.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "browser/launch/spawn.hpp"
#include "common/result.hpp"

namespace agent {

class StartedBrowser {
 public:
  StartedBrowser() = default;
  StartedBrowser(pid_t pid, int stderr_fd);
  StartedBrowser(StartedBrowser&& other) noexcept;
  StartedBrowser& operator=(StartedBrowser&& other) noexcept;
  StartedBrowser(const StartedBrowser&) = delete;
  StartedBrowser& operator=(const StartedBrowser&) = delete;
  ~StartedBrowser();

  pid_t pid() const { return pid_; }  // -1 once reaped or let go
  // Whether the process has ended; the first look that finds it ended reaps
  // it and keeps how it ended.
  bool ended();
  // Ended with a failure: a status other than 0, or a signal. A launcher that
  // hands the browser on and leaves with 0 is not one.
  bool failed();
  // How it ended, for a message: "exited with status 1; standard error ended
  // with: ..." (its last lines, clipped, control characters replaced). Only
  // after ended() answered true.
  std::string end_report() const;
  // Ends it (SIGTERM, then SIGKILL when it outlasts a grace period), reaps
  // it, and waits a bounded time for the processes it started, which share
  // its standard error, to be gone as well.
  void stop();

 private:
  void read_waiting();
  void let_go();

  pid_t pid_ = -1;  // -1 once reaped
  int fd_ = -1;     // read end of its standard error, non-blocking
  bool eof_ = false;
  std::optional<int> status_;  // waitpid status once reaped
  bool ended_ = false;
  std::string tail_;  // the last bytes it wrote on standard error
};

// Starts the command `spec` describes, with its standard error captured and
// everything else as `spec` asks, as a browser to watch. Fails with the
// system's text, as spawn_process.
Result<StartedBrowser> start_browser(SpawnSpec spec);

// The last `max_lines` lines of `tail` that hold more than white space, each
// trimmed, made safe for a terminal and clipped, joined with " | ".
std::string last_lines(const std::string& tail, size_t max_lines);

}  // namespace agent
