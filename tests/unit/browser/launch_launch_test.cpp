/*
 * Checks how the browser is started: the argument lists for extension mode and DevTools mode, the
 * profile preparation done before the browser is looked for, and how the process is spawned.
 * Preparation is tested with an empty PATH so the launch fails just after it. The spawn is tested
 * with a bash script named chromium that logs its arguments, process group and standard input.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "browser/launch/launch.hpp"
#include "browser/support/ports.hpp"
#include "launch_test_support.hpp"

namespace agent {
namespace {
using launch_test::read_text;
using launch_test::ScopedEnv;
using launch_test::ScratchDir;
using launch_test::write_text;
namespace fs = std::filesystem;

using test::closed_port;

TEST(LaunchCommandLine, ExtensionModeSwitches) {
  using V = std::vector<std::string>;
  struct Case { std::optional<std::string> profile; bool restore; V extra; V want; };
  // These two switches always come last among the launcher's own arguments, followed only by the
  // caller's extra arguments.
  const V tail{"--disable-extensions-except=/ext",
               "--disable-features=DisableDisableExtensionsExceptCommandLineSwitch"};
  // No profile gives only the extension switches; restore puts --restore-last-session first; a
  // profile adds --user-data-dir and the two first-run switches before the extension pair; the
  // program path always leads.
  const Case cases[] = {
      {std::nullopt, false, {}, tail},
      {std::nullopt, true, {}, V{"--restore-last-session", tail[0], tail[1]}},
      {"/prof", false, {"--a", "b"},
       V{"--user-data-dir=/prof", "--no-first-run", "--no-default-browser-check", tail[0], tail[1],
         "--a", "b"}},
  };
  for (const auto& c : cases) {
    V want{"/bin/chrome"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(extension_command_line("/bin/chrome", "/ext", c.profile, c.restore, c.extra), want);
  }
}

TEST(LaunchCommandLine, DevToolsModeKeepsTheProfileTextAsGiven) {
  // The relative "rel/prof" is passed through unchanged; with false as the last argument the list
  // has 10 entries, with --start-maximized at index 8 and about:blank last.
  auto visible = devtools_command_line("/b", 9222, "rel/prof", false);
  EXPECT_EQ(visible[2], "--user-data-dir=rel/prof");
  EXPECT_EQ(visible[8], "--start-maximized");
  EXPECT_EQ(visible.back(), "about:blank");
  EXPECT_EQ(visible.size(), 10u);
}

// The launch prepares the profile before it looks for the browser, so with
// no browser on PATH the preparation can be checked on its own.
TEST(LaunchPrepare, SessionsFolderGoesUnlessRestoreIsSet) {
  struct Case { const char* name; const char* secure_prefs; bool sessions_kept; };
  // The Sessions folder is removed unless Secure Preferences sets restore_on_startup to 5; a value
  // of 4, or no file at all, removes it.
  const Case cases[] = {
      {"no preferences", nullptr, false},
      {"restore 4", R"({"session":{"restore_on_startup":4}})", false},
      {"restore 5", R"({"session":{"restore_on_startup":5}})", true},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    ScopedEnv path("PATH", (dir / "empty").c_str());
    std::string profile = dir / "p";
    write_text(profile + "/Default/Sessions/Session_1", "x");
    if (c.secure_prefs) write_text(profile + "/Default/Secure Preferences", c.secure_prefs);
    LaunchSettings settings{profile, closed_port(), true};
    // Each case fails for lack of a browser, yet the profile's Local State has already been
    // written with the name entry.
    auto r = launch_or_attach_chrome(settings.port, true, settings);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, "no browser found: install Google Chrome to use web mode");
    EXPECT_EQ(fs::exists(profile + "/Default/Sessions"), c.sessions_kept) << c.name;
    EXPECT_NE(read_text(profile + "/Local State").find("\"name\":\"Vornesk\""), std::string::npos);
  }
}

TEST(LaunchPrepare, DefaultProfileFolderIsMadePrivateUnderHome) {
  ScratchDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  ScopedEnv path("PATH", (dir / "empty").c_str());
  uint16_t port = closed_port();
  // With no profile given, the default folder under HOME named after the port is created with
  // owner-only permissions (0700).
  LaunchSettings settings{std::nullopt, port, true};
  ASSERT_FALSE(launch_or_attach_chrome(port, true, settings).ok());
  std::string profile = dir / ".Vornesk/chrome-" + std::to_string(port);
  struct stat st;
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(LaunchPrepare, ProfileHeldByALiveProcessIsRefused) {
  ScratchDir dir;
  std::string profile = dir / "p";
  fs::create_directories(profile);
  // This test process stands in for the browser holding the lock.
  fs::create_symlink("somehost-" + std::to_string(::getpid()), profile + "/SingletonLock");
  LaunchSettings settings{profile, closed_port(), true};
  auto r = launch_or_attach_chrome(settings.port, true, settings);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "another Chrome is already using the profile at " + profile +
                                   " \u2014 close it, or run with a different browser profile");
  EXPECT_FALSE(fs::exists(profile + "/Local State"));
}

// A stand-in browser that records its arguments, its process group and its
// standard input, then leaves.
const char* kFakeBrowser = R"SH(#!/bin/bash
# PATH holds only this folder: bash builtins and absolute paths only.
stat=$(</proc/$$/stat)
read -r -a f <<< "${stat##*) }"
{ printf '%s\n' "$@"; echo "PGID=${f[2]}"; echo "PID=$$"; echo "STDIN=$(/usr/bin/readlink /proc/$$/fd/0)"; echo "END"; } > "$FAKE_BROWSER_LOG"
)SH";

TEST(LaunchExtension, StartsTheBrowserInItsOwnGroupWithNothingOnStdin) {
  ScratchDir dir;
  write_text(dir / "bin/chromium", kFakeBrowser);
  ::chmod((dir / "bin/chromium").c_str(), 0755);
  ScopedEnv path("PATH", (dir / "bin").c_str());
  std::string log = dir / "log";
  ScopedEnv log_env("FAKE_BROWSER_LOG", log.c_str());

  // With restore set, the log should show --user-data-dir, the first-run switches,
  // --restore-last-session, the extension pair and then --extra, and the profile folder is
  // created.
  auto r = launch_chrome_with_extension("/ext", dir / "prof/x", true, {"--extra"});
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The launch does not wait for the browser, so this polls up to 500 × 10 ms for the END line.
  for (int i = 0; i < 500 && read_text(log).find("END") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string text = read_text(log);
  EXPECT_EQ(text.substr(0, text.find("PGID=")),
            "--user-data-dir=" + dir / "prof/x" +
                "\n--no-first-run\n--no-default-browser-check\n--restore-last-session\n"
                "--disable-extensions-except=/ext\n"
                "--disable-features=DisableDisableExtensionsExceptCommandLineSwitch\n--extra\n");
  auto value = [&](const std::string& key) {
    size_t at = text.find(key + "=");
    return text.substr(at + key.size() + 1, text.find('\n', at) - at - key.size() - 1);
  };
  // A process group equal to the PID, and different from the test's own group, shows the browser
  // was started in a new group.
  EXPECT_EQ(value("PGID"), value("PID"));  // leads a group of its own
  EXPECT_NE(value("PGID"), std::to_string(::getpgrp()));
  EXPECT_EQ(value("STDIN"), "/dev/null");
  EXPECT_TRUE(fs::is_directory(dir / "prof/x"));
}

TEST(LaunchExtension, ProgramThatCannotRunIsReported) {
  ScratchDir dir;
  write_text(dir / "bin/chromium", "not a program");
  ::chmod((dir / "bin/chromium").c_str(), 0644);
  ScopedEnv path("PATH", (dir / "bin").c_str());
  auto r = launch_chrome_with_extension("/ext", std::nullopt, false, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "could not launch Chrome: Permission denied");
}

}  // namespace
}  // namespace agent
