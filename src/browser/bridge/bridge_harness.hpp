// The bridge test harness: for people who develop the VorneskBridge
// extension. It stages the extension, registers one bridge for it alone,
// restarts Chrome with only that extension and stores every "save" the
// extension's test sends under ./debug/iteration_N until Ctrl-C.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser/bridge/bridge_inner.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace agent::bridge {

// "bridge-test.pid" beside the default staging folder (in its parent).
std::filesystem::path bridge_test_pid_path();

// The harness's claim on its pid file, held for the harness's life: an
// exclusive record lock on the open file. A newcomer signals the recorded
// harness only when that lock is held by the very process the file names, so
// a recycled process id is never signalled.
class PidFileClaim {
 public:
  // Stops an earlier live harness (SIGTERM, then waits up to `wait` for its
  // lock to come free), then writes the own pid. I/O errors carry errno.
  static Result<PidFileClaim> claim(const std::filesystem::path& path,
                                    std::chrono::milliseconds wait = std::chrono::seconds(5));
  PidFileClaim(PidFileClaim&& o) noexcept;
  PidFileClaim& operator=(PidFileClaim&&) = delete;
  ~PidFileClaim();
  // Deletes the file and lets the lock go.
  void release();

 private:
  PidFileClaim(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// The recorded pid of a pid file text: trimmed, optional "+", decimal, at
// most 4294967295.
std::optional<uint32_t> parse_pid_text(std::string_view text);

// The first iteration number: one above the highest "iteration_<n>" entry of
// `debug_dir`, 1 when it cannot be listed.
uint64_t next_iteration_number(const std::filesystem::path& debug_dir);

// Stores one "save" request as debug/iteration_<n> (relative to `cwd_debug`'s
// parent: the folder named "debug"), prints its summary line to `out`, and
// answers the reply and the next iteration number. Never fails.
std::pair<JsonValue, uint64_t> handle_save_request(const JsonValue& message, const JsonValue& id,
                                                   uint64_t n, std::FILE* out = stdout);

// Whether Ctrl-C was pressed: true (the interrupt is consumed), false, or the
// host error of some other raised exception.
using CtrlCCheck = std::function<Result<bool>()>;

// Serves dial-ins until Ctrl-C (success) or a failure; owns and closes the
// listener. `poll` sets the accept poll and the read time-out (100 / 300 ms).
struct ServeTiming {
  std::chrono::milliseconds accept_poll{100};
  std::chrono::milliseconds read_timeout{300};
};
Result<void> serve_bridge_test(std::unique_ptr<LoopbackListener> listener, const std::string& token,
                               const std::string& origin, uint64_t first_iteration,
                               const CtrlCCheck& ctrl_c, std::FILE* out = stdout,
                               ServeTiming timing = {});

// Quits the Chrome holding `profile_dir` (when one does) and starts Chrome
// with only the staged extension. `profile_given`: pass the folder as the
// user data folder (else Chrome's default folder, no switch).
Result<void> relaunch_for_bridge_test(const std::string& profile_dir, const std::filesystem::path& staged,
                                      bool profile_given, const std::vector<std::string>& chrome_args,
                                      std::FILE* out = stdout);

// Linux: refuses a Chrome that is not headless when there is no display.
Result<void> check_display(const std::vector<std::string>& chrome_args);

// What one run of the harness is given.
struct HarnessOptions {
  std::vector<std::string> chrome_args;  // extra switches for Chrome
  std::optional<std::string> profile;    // a user data folder; none: the user's own Chrome
  // The web folder, asked for once the harness holds its pid file.
  std::function<Result<std::string>()> web_dir;
};

// The whole harness: checks for a display, claims the pid file, stages the
// extension from <web>/browser/VorneskBridge, registers a bridge for it,
// restarts Chrome with it and serves until Ctrl-C, printing its progress to
// `out`. An Error of kind kIo is the system's failure to set the harness up
// or to serve (the host raises it as the matching OSError); any other is a
// message.
Result<void> run_bridge_harness(const HarnessOptions& options, const CtrlCCheck& ctrl_c, std::FILE* out = stdout);

}  // namespace agent::bridge
