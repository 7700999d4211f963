/*
 * Tests StartedBrowser by starting shell scripts in place of a browser: how an ended process is
 * reported with the tail of its standard error, how last_lines clips and cleans that tail, and how
 * stop() or dropping the object leaves no zombie.
 */
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "browser/launch/started_browser.hpp"

namespace agent {
namespace {

// Runs the script under /bin/sh -c, and a failed start is reported with its message.
StartedBrowser start_shell(const std::string& script) {
  SpawnSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  auto started = start_browser(std::move(spec));
  EXPECT_TRUE(started.ok()) << started.error().message;
  return std::move(started).value();
}

// Polls ended() every 10 ms; standard error is read on each of these calls, so a chatty process
// never stalls on a full pipe.
void wait_ended(StartedBrowser& b) {
  while (!b.ended()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// First case traced with three lines kept: "zero" drops out. \001 becomes a space, \r and blank or
// whitespace-only lines are dropped, and the rest are joined with " | ".
TEST(StartedBrowser, SaysHowItEndedWithTheLastLinesOfStandardError) {
  struct Case { const char* script; bool failed; const char* report; };
  const Case cases[] = {
      {"echo zero >&2; echo one >&2; printf 'two\\001x\\r\\n\\n  \\n' >&2; echo three >&2; exit 3", true,
       "exited with status 3; standard error ended with: one | two x | three"},
      {"echo to-stdout; exit 4", true, "exited with status 4 and wrote nothing on standard error"},
      {"echo gone >&2; kill -9 $$", true, "was ended by signal 9 (Killed); standard error ended with: gone"},
      // A launcher that hands the browser on leaves with 0: no failure.
      {"echo handed over >&2", false, "exited with status 0; standard error ended with: handed over"},
  };
  for (const auto& c : cases) {
    StartedBrowser b = start_shell(c.script);
    wait_ended(b);
    EXPECT_EQ(b.failed(), c.failed) << c.script;
    EXPECT_EQ(b.end_report(), c.report) << c.script;
    EXPECT_EQ(b.pid(), -1);  // reaped
  }
}

// Lines over 200 characters are cut to 200 plus an ellipsis. ESC becomes a space, and the invalid
// byte \xff becomes U+FFFD.
TEST(StartedBrowser, LastLinesAreClippedAndMadeSafe) {
  const std::string long_line(250, 'a');
  EXPECT_EQ(last_lines(long_line + "\n", 3), std::string(200, 'a') + "\u2026");
  EXPECT_EQ(last_lines("a\x1b[31mred\nb\xff\n", 2), "a [31mred | b\uFFFD");
  EXPECT_EQ(last_lines("\n \n", 3), "");
  EXPECT_EQ(last_lines("x\ny", 1), "y");  // a last line without its line break counts
}

TEST(StartedBrowser, MoreOutputThanAPipeHoldsDoesNotBlockIt) {
  // 1 MiB on standard error before the last line: read on each look, the
  // pipe never fills, and only the tail is kept.
  StartedBrowser b = start_shell("head -c 1048576 /dev/zero | tr '\\0' x >&2; echo >&2; echo last >&2; exit 2");
  // The 1 MiB line of x's is kept clipped to 200 characters.
  wait_ended(b);
  EXPECT_EQ(b.end_report(), "exited with status 2; standard error ended with: " + std::string(200, 'x') +
                                "\u2026 | last");
}

TEST(StartedBrowser, StopEndsAndReapsIt) {
  StartedBrowser b = start_shell("exec sleep 300");
  pid_t pid = b.pid();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(b.ended());
  b.stop();
  // ESRCH shows the pid is fully reaped, not just signalled.
  EXPECT_EQ(::kill(pid, 0), -1);  // gone, and no zombie left
  EXPECT_EQ(errno, ESRCH);
}

TEST(StartedBrowser, ABrowserLetGoIsReapedOnceItEnds) {
  pid_t pid;
  {
    StartedBrowser b = start_shell("exec sleep 300");
    pid = b.pid();
  }
  // Dropping the object did not kill the process, so this kill still succeeds.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const std::string proc = "/proc/" + std::to_string(pid);
  // Waits up to 30 s for the /proc entry to vanish, which happens only once the ended process has
  // been reaped.
  for (int i = 0; i < 3000 && std::filesystem::exists(proc); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists(proc));  // reaped, not a zombie
}

}  // namespace
}  // namespace agent
