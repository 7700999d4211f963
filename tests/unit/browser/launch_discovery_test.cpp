/*
 * Checks how the launcher finds programs and picks default folders: searching PATH for
 * executables, choosing a browser binary, naming a browser from its path, and building profile and
 * user-data folders from HOME, USERPROFILE and XDG_CONFIG_HOME. Each test sets the environment
 * through ScopedEnv and builds files in a ScratchDir, so the results depend only on what the test
 * lays out.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "browser/launch/discovery.hpp"
#include "browser/launch/profile.hpp"
#include "launch_test_support.hpp"

namespace agent {
namespace {
using launch_test::ScopedEnv;
using launch_test::ScratchDir;
using launch_test::write_text;
namespace fs = std::filesystem;

TEST(LaunchDiscovery, WhichInPathTakesTheFirstRegularFileInPathOrder) {
  ScratchDir dir;
  // PATH lists a, b, c in that order: a's "tool" is a folder and is skipped, and b's "tool" is a
  // symlink to a file, so the search stops in b before reaching c's regular file.
  fs::create_directories(dir / "a/tool");  // a folder of that name is no match
  write_text(dir / "b/other", "x");
  fs::create_symlink(dir / "b/other", dir / "b/tool");  // a link to a file is
  write_text(dir / "c/tool", "x");
  std::string path = dir / "a" + ":" + dir / "b" + ":" + dir / "c";
  ScopedEnv env("PATH", path.c_str());
  EXPECT_EQ(which_in_path("tool"), dir / "b/tool");
  EXPECT_EQ(which_in_path("missing"), std::nullopt);
}

TEST(LaunchDiscovery, WhichInPathEmptyPieceIsTheWorkingFolderAndNoPathFindsNothing) {
  ScratchDir dir;
  write_text(dir / "tool", "x");
  auto old = fs::current_path();
  fs::current_path(dir.path());
  {
    ScopedEnv env("PATH", "/nonexistent::/also-missing");
    // The empty piece between "::" stands for the working folder, and the match comes back as the
    // bare name "tool", not as an absolute path.
    EXPECT_EQ(which_in_path("tool"), "tool");
  }
  {
    ScopedEnv env("PATH", nullptr);
    // With PATH unset there is nothing to search, even though "tool" sits in the working folder.
    EXPECT_EQ(which_in_path("tool"), std::nullopt);
  }
  fs::current_path(old);
}

TEST(LaunchDiscovery, FindBrowserBinaryWalksThePathNamesInOrder) {
  ScratchDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  write_text(dir / "bin2/chrome", "x");
  write_text(dir / "bin1/chromium", "x");
  std::string path = dir / "bin1" + ":" + dir / "bin2";
  {
    ScopedEnv env("PATH", path.c_str());
    auto found = find_browser_binary();
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, dir / "bin1/chromium");  // "chromium" is tried before "chrome"
  }
  {
    // A PATH holding only a folder that does not exist finds no candidate, so the call fails with
    // this message.
    ScopedEnv env("PATH", (dir / "empty").c_str());
    auto found = find_browser_binary();
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().message, "no browser found: install Google Chrome to use web mode");
  }
}

TEST(LaunchDiscovery, BrowserLabel) {
  struct Case { const char* path; const char* label; };
  // Matching ignores case ("MsEdGe" still gives Edge, and both "Chromium" and "chromium" give
  // Chromium); any path matching neither, such as brave, is labelled Chrome.
  for (auto c : {Case{"/opt/microsoft/MSEdge/msedge", "Edge"},
                 Case{"/Applications/Microsoft Edge.app/MsEdGe", "Edge"},
                 Case{"/Applications/Chromium.app/Contents/MacOS/Chromium", "Chromium"},
                 Case{"/usr/bin/chromium", "Chromium"},
                 Case{"/opt/google/chrome/chrome", "Chrome"},
                 Case{"/usr/bin/brave", "Chrome"}}) {
    EXPECT_EQ(browser_label(c.path), c.label) << c.path;
  }
}

TEST(LaunchDiscovery, DefaultProfileFolderFollowsHomeThenUserProfile) {
  struct Case { const char* home; const char* userprofile; const char* want; };
  // HOME is used only when it is set and non-empty, otherwise USERPROFILE; when both are empty or
  // unset the folder is relative, and the port always ends the name.
  for (auto c : {Case{"/h", "/u", "/h/.Vornesk/chrome-9222"},
                 Case{"", "/u", "/u/.Vornesk/chrome-9222"},
                 Case{nullptr, "/u", "/u/.Vornesk/chrome-9222"},
                 Case{"", nullptr, ".Vornesk/chrome-9222"},
                 Case{nullptr, "", ".Vornesk/chrome-9222"}}) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv user("USERPROFILE", c.userprofile);
    EXPECT_EQ(default_profile_dir(9222), c.want);
  }
}

TEST(LaunchDiscovery, DefaultChromeUserDirIsTheLinuxFolderOfTheBrowserFound) {
  ScratchDir dir;
  ScopedEnv home("HOME", "/home/someone");
  // With XDG_CONFIG_HOME unset, the folder goes under HOME/.config and is named after the chromium
  // binary found on PATH.
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  write_text(dir / "bin/chromium", "x");
  ScopedEnv path("PATH", (dir / "bin").c_str());
  EXPECT_EQ(default_chrome_user_dir(), "/home/someone/.config/chromium");
}

}  // namespace
}  // namespace agent
