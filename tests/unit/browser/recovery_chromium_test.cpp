// Recovery against real headless Chromium: a browser this module launched and
// that was killed between two scans is started again with the agent's tabs,
// and a browser that merely answers on the port is never given them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "browser/cdp/http.hpp"
#include "browser/launch/launch.hpp"
#include "browser/launch/profile.hpp"
#include "browser/launch/window.hpp"
#include "browser/recovery/recovery.hpp"
#include "browser/scanner/browser_scanner.hpp"
#include "browser/session/bind.hpp"
#include "browser/support/chromium.hpp"
#include "browser/support/page_server.hpp"
#include "browser/support/ports.hpp"
#include "session_support.hpp"

using namespace agent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Kills every process whose command line names the profile folder.
void kill_profile_processes(const fs::path& profile) {
  // Matches one whole argument exactly, so a process whose profile path only begins with this one
  // is left alone.
  const std::string marker = "--user-data-dir=" + profile.string();
  // Only the all-digit entries of /proc are processes; the others are skipped.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    // The cmdline file holds the arguments separated by NUL bytes, so it is read whole in binary
    // mode.
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t pos = 0;
    while (pos < cmdline.size()) {
      size_t end = cmdline.find('\0', pos);
      // The last argument may have no NUL after it; it then runs to the end of the text.
      if (end == std::string::npos) end = cmdline.size();
      if (cmdline.compare(pos, end - pos, marker) == 0) {
        ::kill(std::stoi(name), SIGKILL);
        break;
      }
      pos = end + 1;
    }
  }
}

// SetUp puts the Chromium launcher's folder first on PATH so the launch code finds it, and serves
// the page the agent's tab is opened on.
class RecoveryChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    // PATH may be unset; it then becomes just the launcher folder and a trailing colon.
    const char* path = std::getenv("PATH");
    std::string launcher_dir = fs::path(test::chromium_launcher_path()).parent_path().string();
    ::setenv("PATH", (launcher_dir + ":" + (path ? path : "")).c_str(), 1);
    pages_.route("/alpha", "<!doctype html><title>Alpha</title><button>Alpha button</button>");
  }
  bridge_test::TempDir tmp_;
  test::PageServer pages_;
};

TEST_F(RecoveryChromium, KilledBrowserIsRelaunchedWithTheAgentsTabs) {
  const fs::path profile = tmp_.path() / "profile";
  // A port nothing listens on yet, for the launch below.
  const uint16_t port = test::closed_port();
  LaunchSettings settings{profile.string(), port, true};
  // Its destructor runs on every way out of the test, early ASSERT returns included, so no browser
  // on this profile outlives the test; the fixture's temporary folder is destroyed after it.
  struct Sweep {
    fs::path profile;
    ~Sweep() { kill_profile_processes(profile); }
  } sweep{profile};

  auto launched = launch_or_attach_chrome(port, true, settings);
  ASSERT_TRUE(launched.ok()) << launched.error().message;
  ASSERT_TRUE(*launched);

  ScannerHandle handle = ScannerInner::create(session_test::make_web(tmp_.path(), ""), port, std::nullopt, false);
  const std::string alpha = pages_.url("/alpha");
  size_t seen = 0, bound_at = 0;
  {
    auto state = lock_scanner_state(handle).value();
    // Recording the launch settings is what lets a later scan treat the browser as one this module
    // started and relaunch it.
    state->launch = settings;
    ASSERT_TRUE(ensure_browser(*state).ok());
    auto tab = open_tab(port, alpha);
    ASSERT_TRUE(tab.ok()) << tab.error().message;
    ASSERT_TRUE(switch_tab(*state, *tab, false).ok());
    // The launch's settings tab closes on its own soon after the launch.
    auto settings_open = [&] {
      for (const auto& t : list_page_targets(port))
        if (t.value("url", "").rfind("chrome://settings", 0) == 0) return true;
      return false;
    };
    // Up to 1200 waits of 50 ms, about a minute, so the counted tabs are only the ones that stay.
    for (int i = 0; i < 1200 && settings_open(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(settings_open()) << "the launch's settings tab is still open";
    (void)state->all_tabs_text();  // the agent's view of its tabs, the page bound
    // Taken from the records all_tabs_text left behind: how many tabs the agent saw and at which
    // index the bound one sits; both are compared after the relaunch.
    seen = state->last_seen_tabs.size();
    bound_at = state->last_seen_bound;
    ASSERT_GE(seen, 2u);
    ASSERT_EQ(state->last_seen_tabs[bound_at].second, alpha);
  }
  auto first = browser_scanner::scan_elements(handle, nullptr);
  ASSERT_TRUE(first.ok()) << first.error().message;

  // The browser goes away between two scans.
  auto lock = singleton_lock_target(profile.string());
  ASSERT_TRUE(lock);
  auto pid = lock_holder_pid(*lock);
  ASSERT_TRUE(pid);
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  kill_profile_processes(profile);
  // Up to 600 waits of 50 ms, so the second scan finds the port closed.
  for (int i = 0; i < 600 && port_open(port); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(port_open(port));

  // The relaunch line goes to standard output, so it is captured around the second scan.
  testing::internal::CaptureStdout();
  auto second = browser_scanner::scan_elements(handle, nullptr);
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_NE(printed.find(std::string(kRelaunchLine) + "\n"), std::string::npos) << printed;

  auto state = lock_scanner_state(handle).value();
  EXPECT_EQ(state->url, alpha);
  EXPECT_NE(state->tree_text.find("Alpha button"), std::string::npos);
  // The relaunched browser has as many agent tabs as were seen before, and the bound tab sits at
  // the same index.
  ASSERT_EQ(state->agent_tabs.size(), seen);
  ASSERT_TRUE(state->bound_tab);
  EXPECT_EQ(state->agent_tabs[bound_at], *state->bound_tab);
  EXPECT_NE(std::find(state->cdp.notices().begin(), state->cdp.notices().end(), kRelaunchNotice),
            state->cdp.notices().end());
  // The new browser's own blank tab was closed; the agent's tabs remain.
  EXPECT_EQ(list_page_targets(port).size(), seen);
  EXPECT_TRUE(check_own_browser(state->cdp, port, profile.string()).ok());
}

// A browser on a profile of its own holds the port, while the state claims a launch on another
// profile, a stale socket address and a bound tab that is gone.
TEST_F(RecoveryChromium, BrowserThatOnlyAnswersOnThePortIsNotGivenTheTabs) {
  test::HeadlessChromium other;
  ScannerHandle handle =
      ScannerInner::create(session_test::make_web(tmp_.path(), ""), other.port(), std::nullopt, false);
  auto state = lock_scanner_state(handle).value();
  // This module launched a browser on its own profile; another now holds the port.
  state->launch = LaunchSettings{(tmp_.path() / "own-profile").string(), other.port(), true};
  state->ws_url = "the-browser-that-closed";
  state->bound_tab = "GONE";
  state->last_seen_tabs = {{"GONE", pages_.url("/alpha")}};
  // Counted first, so an unchanged count shows that no tab was opened in that browser.
  const size_t tabs_before = list_page_targets(other.port()).size();

  auto r = ensure_browser(*state);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("is not the one this module started"), std::string::npos) << r.error().message;
  EXPECT_EQ(list_page_targets(other.port()).size(), tabs_before);
  for (const auto& t : list_page_targets(other.port())) EXPECT_NE(t.value("url", ""), pages_.url("/alpha"));
  // The refusal records no notice for the agent.
  EXPECT_TRUE(state->cdp.notices().empty());

  // Its own profile does name it.
  EXPECT_TRUE(check_own_browser(state->cdp, other.port(), other.profile_dir()).ok());
}

}  // namespace
