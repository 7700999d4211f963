/*
 * Tests the browser-profile helpers against real files and processes. Each case gets a fresh
 * ScratchDir holding Local State or preference files, or a SingletonLock symlink whose text is
 * "host-pid". spawn_sleeper forks a sleeping python3 process whose command line carries chosen
 * arguments, so profile_in_use, lock_holder_safe_to_signal and quit_chrome_on_profile read real
 * process state. Any process a test starts is killed and waited for before the test ends, so no
 * child outlives it.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "browser/launch/profile.hpp"
#include "launch_test_support.hpp"

namespace agent {
namespace {
using launch_test::read_text;
using launch_test::ScratchDir;
using launch_test::write_text;
namespace fs = std::filesystem;

// Exact text expected whenever edit_local_state writes a fresh file: key order and compact spacing
// are compared byte for byte.
const char* kMinimal =
    R"({"profile":{"info_cache":{"Default":{"name":"Vornesk","is_using_default_name":false,)"
    R"("avatar_icon":"chrome://theme/IDR_PROFILE_AVATAR_31","is_using_default_avatar":false}}}})";

// A missing file and text that isn't JSON ("{oops") are both replaced by kMinimal. JSON of the
// wrong shape (an array, a non-object profile or Default) and a name the user already chose are
// left alone, and the call reports false.
TEST(LaunchProfile, LocalStateEdit) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    const char* after;   // nullptr: unchanged
  };
  const Case cases[] = {
      {"missing file", nullptr, kMinimal},
      {"not JSON", "{oops", kMinimal},
      {"array", "[1,2]", nullptr},
      {"profile is a string", R"({"profile":"x"})", nullptr},
      {"Default is a number", R"({"profile":{"info_cache":{"Default":3}}})", nullptr},
      {"name already chosen", R"({"profile": {"info_cache": {"Default": {"name": "Mine", "is_using_default_name": false}}}})",
       nullptr},
      {"existing keys keep their places, other keys and number forms stay",
       R"({"a":1.0,"profile":{"info_cache":{"Default":{"avatar_icon":"old","is_using_default_name":true,"x":18446744073709551615}},"z":-2}})",
       R"({"a":1.0,"profile":{"info_cache":{"Default":{"avatar_icon":"chrome://theme/IDR_PROFILE_AVATAR_31",)"
       R"("is_using_default_name":false,"x":18446744073709551615,"name":"Vornesk","is_using_default_avatar":false}},"z":-2}})"},
  };
  // Each case gets its own folder, so the file-count check at the end sees only this case's file:
  // one when a file existed before or was written, else none.
  for (const auto& c : cases) {
    ScratchDir dir;
    std::string path = dir / "Local State";
    if (c.before) write_text(path, c.before);
    // Last case traced: avatar_icon and is_using_default_name are overwritten where they stand,
    // name and is_using_default_avatar are appended after x, and 1.0, 18446744073709551615 and -2
    // come back with the same text.
    bool written = edit_local_state(dir.path());
    EXPECT_EQ(written, c.after != nullptr) << c.name;
    if (c.after) {
      EXPECT_EQ(read_text(path), c.after) << c.name;
    } else {
      EXPECT_EQ(read_text(path), c.before) << c.name;
    }
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
              c.before || c.after ? 1 : 0)
        << c.name;
  }
}

// Both Default/Secure Preferences and Default/Preferences are read. Only the integer 5 counts, so
// 5.0 and "5" fail. A 4 in one file does not hide a 5 in the other. Unparseable or missing files
// count as unset.
TEST(LaunchProfile, RestoreOnStartupNeedsTheInteger5InEitherFile) {
  struct Case { const char* secure; const char* prefs; bool set; };
  const Case cases[] = {
      {R"({"session":{"restore_on_startup":5}})", nullptr, true},
      {nullptr, R"({"session":{"restore_on_startup":5}})", true},
      {R"({"session":{"restore_on_startup":4}})", R"({"session":{"restore_on_startup":5}})", true},
      {R"({"session":{"restore_on_startup":5.0}})", nullptr, false},
      {R"({"session":{"restore_on_startup":"5"}})", R"({"session":{"restore_on_startup":4}})", false},
      {"not json", R"({"session":5})", false},
      {nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    // write_text creates the Default folder first.
    if (c.secure) write_text(dir / "Default/Secure Preferences", c.secure);
    if (c.prefs) write_text(dir / "Default/Preferences", c.prefs);
    EXPECT_EQ(restore_on_startup_set(dir.path()), c.set)
        << (c.secure ? c.secure : "-") << " / " << (c.prefs ? c.prefs : "-");
  }
}

// The pid is the text after the last '-', with an optional leading '+', and must fit in uint32.
// Traced: "my-host-name-+77" gives 77, "host--5" gives 5, and "4294967295" has no dash and is read
// whole. "4294967296" overflows, and "", "+" and "12a" are not numbers, so each of these gives
// nullopt.
TEST(LaunchProfile, LockHolderPid) {
  struct Case { const char* target; std::optional<uint32_t> pid; };
  const Case cases[] = {
      {"myhost-1234", 1234u},        {"my-host-name-+77", 77u}, {"4294967295", 4294967295u},
      {"host-4294967296", std::nullopt}, {"host-", std::nullopt}, {"host-+", std::nullopt},
      {"host-12a", std::nullopt},    {"host--5", 5u},
  };
  for (const auto& c : cases) EXPECT_EQ(lock_holder_pid(c.target), c.pid) << c.target;
}

// Only the deepest folder's mode is checked. A second call on existing folders succeeds. A regular
// file in the path gives the "Not a directory" system error text in the message.
TEST(LaunchProfile, MakePrivateDirsCreatesMissingFoldersPrivately) {
  ScratchDir dir;
  std::string deep = dir / "a/b/c";
  ASSERT_TRUE(make_private_dirs(deep).ok());
  struct stat st;
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(make_private_dirs(deep).ok());  // existing: fine

  write_text(dir / "file", "x");
  auto blocked = make_private_dirs(dir / "file/sub");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message, "could not create " + dir / "file/sub" + ": Not a directory");
}

// A process that sleeps until killed, with extra arguments visible in its
// command line (the way a browser shows its --user-data-dir).
pid_t spawn_sleeper(const std::vector<std::string>& extra_args) {
  // The child replaces itself with python3, so /proc/<pid>/cmdline lists the extra arguments after
  // the script; if exec fails, it exits with 127.
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"), const_cast<char*>("-c"),
                            const_cast<char*>("import time; time.sleep(60)")};
    for (auto& a : extra_args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Wait for the exec, so its command line is the one above.
  for (int i = 0; i < 500; ++i) {
    // At most 500 polls of 5 ms, about 2.5 s. The pid is returned even if the new command line
    // never showed.
    if (launch_test::read_text("/proc/" + std::to_string(pid) + "/cmdline").find("time.sleep") !=
        std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pid;
}

std::string host_name() {
  // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
  // NUL-terminated even if cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

void lock_profile(const std::string& dir, const std::string& target) {
  fs::create_directories(dir);
  // create_symlink fails if the name exists, so any earlier lock is removed first. The link target
  // need not exist; only its text is read.
  fs::remove(dir + "/SingletonLock");
  fs::create_symlink(target, dir + "/SingletonLock");
}

// The host part "somehost" is not this machine, yet the live pid still counts as holding the
// profile. A zombie, a pid already reaped and a pid that isn't a number all count as free.
TEST(LaunchProfile, ProfileInUseReadsTheLockHoldersState) {
  ScratchDir dir;
  std::string profile = dir / "p";
  EXPECT_FALSE(profile_in_use(profile));  // no link

  pid_t live = spawn_sleeper({});
  lock_profile(profile, "somehost-" + std::to_string(live));
  EXPECT_TRUE(profile_in_use(profile));

  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  // Waits up to 1 s for the child to become a zombie, so the check below sees state 'Z' and not a
  // process still running.
  for (int i = 0; i < 100 && process_state(zombie) != 'Z'; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  lock_profile(profile, "somehost-" + std::to_string(zombie));
  EXPECT_FALSE(profile_in_use(profile));
  ::waitpid(zombie, nullptr, 0);
  EXPECT_FALSE(profile_in_use(profile));  // no such process now

  lock_profile(profile, "somehost-notanumber");
  EXPECT_FALSE(profile_in_use(profile));
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
}

TEST(LaunchProfile, QuitSignalsOnlyAHolderThatNamesTheProfileOnThisMachine) {
  ScratchDir dir;
  std::string profile = dir / "p";
  std::string other = dir / "other";
  fs::create_directories(other);

  // Named in its command line, lock made here: signalled, and the answer is
  // that the profile is free.
  pid_t holder = spawn_sleeper({"--user-data-dir=" + profile});
  // All three conditions hold here: this host's name, the holder's pid, and a command line naming
  // this profile.
  lock_profile(profile, host_name() + "-" + std::to_string(holder));
  EXPECT_TRUE(lock_holder_safe_to_signal(profile, host_name() + "-" + std::to_string(holder),
                                         static_cast<uint32_t>(holder)));
  // Collects the holder once it is signalled, so no zombie is left; join waits until that has
  // happened.
  std::thread reaper([&] { ::waitpid(holder, nullptr, 0); });
  EXPECT_TRUE(quit_chrome_on_profile(profile));
  reaper.join();

  // Cases that must not be signalled: the process stays alive and the
  // profile is reported as still held.
  pid_t bystander = spawn_sleeper({"--user-data-dir=" + other});
  std::string pid_text = std::to_string(bystander);
  struct Case { const char* name; std::string target; };
  const Case cases[] = {
      {"another machine", "elsewhere.example-" + pid_text},
      {"command line names another profile", host_name() + "-" + pid_text},
  };
  for (const auto& c : cases) {
    lock_profile(profile, c.target);
    EXPECT_FALSE(quit_chrome_on_profile(profile)) << c.name;
    // With WNOHANG, waitpid returns 0 while the child is still running, so the process was not
    // signalled.
    EXPECT_EQ(::waitpid(bystander, nullptr, WNOHANG), 0) << c.name;  // still running
  }
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);

  // This process, its group and pid 1 are never candidates.
  for (uint32_t pid : {1u, static_cast<uint32_t>(::getpid()), static_cast<uint32_t>(::getpgrp())}) {
    // The target text is well formed and names this host, so only the pid itself can cause the
    // refusal.
    EXPECT_FALSE(lock_holder_safe_to_signal(profile, host_name() + "-" + std::to_string(pid), pid))
        << pid;
  }
  // No lock at all: nothing to quit.
  fs::remove(profile + "/SingletonLock");
  EXPECT_FALSE(quit_chrome_on_profile(profile));
}

// The holder is started in dir/work with "--user-data-dir=prof". It matches dir/work/prof and not
// dir/prof, so a relative argument is resolved against the holder's own working folder.
TEST(LaunchProfile, QuitMatchesARelativeProfileArgumentAgainstTheHoldersFolder) {
  ScratchDir dir;
  fs::create_directories(dir / "work/prof");
  // The working folder is put back right after the fork, so later paths and ScratchDir removal are
  // unaffected; the child keeps dir/work.
  auto old = fs::current_path();
  fs::current_path(dir / "work");
  pid_t holder = spawn_sleeper({"--user-data-dir=prof"});
  fs::current_path(old);
  std::string target = host_name() + "-" + std::to_string(holder);
  EXPECT_TRUE(lock_holder_safe_to_signal(dir / "work/prof", target, holder));
  EXPECT_FALSE(lock_holder_safe_to_signal(dir / "prof", target, holder));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

}  // namespace
}  // namespace agent
