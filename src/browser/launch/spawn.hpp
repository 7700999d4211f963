// Starting child processes: the browser (kept, with its standard error on a
// pipe, see started_browser.hpp), the guard child (kept, with its standard
// output on a pipe) and short commands.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace agent {

struct SpawnSpec {
  std::vector<std::string> argv;          // argv[0] is the program path (no PATH search)
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; none: inherited
  bool stdin_null = true;                 // else inherited
  bool stdout_pipe = false;               // else the null device
  bool stderr_pipe = false;               // else the null device
  bool new_process_group = false;         // setpgid(0, 0)
  bool new_session = false;               // setsid()
  std::optional<std::string> cwd;         // none: inherited
  // Double fork: the program is reparented away from this process, so it is
  // never left as a zombie of the host and needs no waiting.
  bool detach = false;
};

struct SpawnedChild {
  pid_t pid = -1;      // -1 for a detached child
  int stdout_fd = -1;  // read end when stdout_pipe
  int stderr_fd = -1;  // read end when stderr_pipe
};

// Fails with the system's text for the error that kept the program from
// starting (exec failures included).
Result<SpawnedChild> spawn_process(const SpawnSpec& spec);

// Waits for a child to end and reaps it.
void reap_child(pid_t pid);

}  // namespace agent
