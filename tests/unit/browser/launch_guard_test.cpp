/*
 * Checks the helper "guard" process launched per debugging port: the PYTHONPATH built for it, the
 * lock file path, and how spawning behaves. The main test passes a bash script as the interpreter;
 * it writes one run.* record per start, then holds an flock on the port's lock until a release
 * file appears. Counting records shows how many processes started, and watching /proc shows
 * whether a finished guard was reaped.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "browser/launch/page_tab_guard.hpp"
#include "launch_test_support.hpp"

namespace agent {
namespace {
using launch_test::read_text;
using launch_test::ScopedEnv;
using launch_test::ScratchDir;
using launch_test::write_text;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TEST(LaunchGuard, ChildPythonPathHasTheFolderFirstAndNoEmptyEntries) {
  struct Case { const char* folder; const char* inherited; std::optional<std::string> want; };
  // The folder always comes first, inherited entries follow in order with empty pieces dropped,
  // and the result is nullopt when no entry remains.
  const Case cases[] = {
      {"/pkg", nullptr, "/pkg"},
      {"/pkg", "", "/pkg"},
      {"/pkg", "/a:/b", "/pkg:/a:/b"},
      {"/pkg", ":/a::/b:", "/pkg:/a:/b"},
      {"", "/a", "/a"},
      {"", "", std::nullopt},
      {"", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guard_child_pythonpath(c.folder, c.inherited), c.want)
        << c.folder << " | " << (c.inherited ? c.inherited : "(unset)");
  }
}

TEST(LaunchGuard, LockPathIsUnderHomeAndItsFolderIsMade) {
  ScratchDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  // The path is built from HOME and the port number, and the call also creates the folder it sits
  // in.
  std::string path = guard_lock_path(9333);
  EXPECT_EQ(path, dir / "Library/Caches/Vornesk/page_tab_guard-9333.lock");
  EXPECT_TRUE(fs::is_directory(dir / "Library/Caches/Vornesk"));
}

// A stand-in interpreter: records how it was started, then behaves like a
// guard (takes the port's lock or leaves, says "ready", serves until the
// test writes the "release" file).
const char* kFakePython = R"SH(#!/bin/bash
record=$(mktemp "$GUARD_TEST_DIR/run.XXXXXX")
{ printf '%s\n' "$@"; echo "PYTHONPATH=${PYTHONPATH-(unset)}"; echo "CWD=$(pwd)"; echo "PID=$$"; } > "$record"
exec 9>"$GUARD_TEST_LOCK"
flock -n 9 || exit 0
echo ready
while [ ! -e "$GUARD_TEST_DIR/release" ]; do sleep 0.02; done
)SH";

// One record from the script, split into lines; value returns what follows "KEY=" on the first
// line starting with it, or an empty string when no line does.
struct GuardRun {
  std::vector<std::string> lines;
  std::string value(const std::string& key) const {
    for (const auto& l : lines)
      if (l.rfind(key + "=", 0) == 0) return l.substr(key.size() + 1);
    return "";
  }
};

// Reads every run.* file in the folder into a GuardRun, splitting at newlines; the script ends
// each line it writes with a newline.
std::vector<GuardRun> runs_in(const std::string& dir) {
  std::vector<GuardRun> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("run.", 0) != 0) continue;
    GuardRun run;
    std::string text = read_text(e.path());
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      run.lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    out.push_back(run);
  }
  return out;
}

TEST(LaunchGuard, SpawnerStartsOneGuardPerPortAndReapsIt) {
  ScratchDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  std::string python = dir / "fake-python";
  write_text(python, kFakePython);
  ::chmod(python.c_str(), 0755);
  ScopedEnv test_dir("GUARD_TEST_DIR", dir.path().c_str());
  ScopedEnv lock("GUARD_TEST_LOCK", guard_lock_path(9444).c_str());
  ScopedEnv pythonpath("PYTHONPATH", "/inherited::/more");

  ASSERT_TRUE(spawn_page_tab_guard(9444, python, "/pkg/root").ok());
  {
    // GUARD_SPAWN keeps the interpreter and the folder as given, not the merged PYTHONPATH.
    auto stored = GUARD_SPAWN.lock();
    ASSERT_TRUE(stored && (*stored)->has_value());
    EXPECT_EQ((**stored)->python, python);
    EXPECT_EQ((**stored)->pythonpath, "/pkg/root");
  }

  // While the first guard holds the port's lock, no second one starts.
  ASSERT_TRUE(spawn_page_tab_guard(9444, python, "/pkg/root").ok());
  auto runs = runs_in(dir.path());
  ASSERT_EQ(runs.size(), 1u);
  const auto& run = runs[0];
  ASSERT_GE(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0], "-c");
  EXPECT_EQ(run.lines[1],
            "from Vornesk.web.agent_native import page_tab_guard_serve; page_tab_guard_serve(9444)");
  // The inherited "/inherited::/more" is merged after the folder with its empty piece dropped, and
  // the child runs from "/".
  EXPECT_EQ(run.value("PYTHONPATH"), "/pkg/root:/inherited:/more");
  EXPECT_EQ(run.value("CWD"), "/");
  // The spawn went on at "ready": the guard is still serving.
  std::string proc = "/proc/" + run.value("PID");
  EXPECT_TRUE(fs::exists(proc));

  // Once it ends, it is reaped rather than left a zombie.
  write_text(dir / "release", "");
  // Polls for up to 10 seconds for the /proc entry to vanish; a child that exited without being
  // reaped would keep its entry, and its stat line is printed on failure.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (fs::exists(proc) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(proc)) << read_text(proc + "/stat");

  // The port is free again: the next call starts a new guard.
  ASSERT_TRUE(spawn_page_tab_guard(9444, python, "/pkg/root").ok());
  EXPECT_EQ(runs_in(dir.path()).size(), 2u);
}

TEST(LaunchGuard, EmptyInterpreterStoresThePairAndStartsNothing) {
  ScratchDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  // An empty interpreter still records the pair, but no lock file is made in the cache folder, so
  // nothing was started.
  ASSERT_TRUE(spawn_page_tab_guard(9445, "", "/pkg").ok());
  auto stored = GUARD_SPAWN.lock();
  ASSERT_TRUE(stored && (*stored)->has_value());
  EXPECT_EQ((**stored)->python, "");
  EXPECT_EQ((**stored)->pythonpath, "/pkg");
  EXPECT_FALSE(fs::exists(dir / "Library/Caches/Vornesk/page_tab_guard-9445.lock"));
}

TEST(LaunchGuard, AMissingInterpreterFailsSilently) {
  ScratchDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  // A path that does not exist still yields an ok result.
  EXPECT_TRUE(spawn_page_tab_guard(9446, dir / "no-such-python", "/pkg").ok());
}

}  // namespace
}  // namespace agent
