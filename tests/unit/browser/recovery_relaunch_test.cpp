// Extension mode's relaunch, driven without a real Chrome: a stand-in
// `chromium` first on PATH plays the Chrome that is started again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "browser/recovery/recovery.hpp"
#include "launch_test_support.hpp"
#include "session_support.hpp"

using namespace agent;
namespace fs = std::filesystem;
using agent::launch_test::ScopedEnv;

namespace {

// A Chrome that ends at once, with a status only its own report can name, is
// not waited for: the relaunch fails with how it ended and leaves the agent's
// tab records as they were. (A wait that ignored it would run out of time
// and fail without the report.)
TEST(RelaunchWithExtension, ChromeThatEndsAtOnceIsNamedAndNotWaitedFor) {
  bridge_test::TempDir tmp;
  bridge_test::write_text(tmp / "bin" / "chromium",
                          "#!/bin/sh\necho 'starting' >&2\necho 'Missing X server or $DISPLAY' >&2\nexit 3\n");
  fs::permissions(tmp / "bin" / "chromium", fs::perms::owner_all);
  ScopedEnv path("PATH", (tmp.path().string() + "/bin:/usr/bin:/bin").c_str());
  ScopedEnv home("HOME", (tmp / "home").c_str());

  auto opened = bridge::BridgeInner::open(bridge_test::make_extension_source(tmp.path()), tmp / "staged");
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  bridge::BridgeHandle bridge = *opened;
  (**bridge->lock()).launch = bridge::ExtensionLaunch{(tmp / "profile").string(), true, {}};

  ScannerHandle handle = ScannerInner::create(session_test::make_web(tmp.path(), ""), 0, std::nullopt, false);
  auto state = lock_scanner_state(handle);
  ASSERT_TRUE(state.ok());
  ScannerInner& s = **state;
  s.set_bridge(bridge);
  s.agent_tabs = {"5"};
  s.bound_tab = "5";
  s.last_seen_tabs = {{"5", "https://a.test/"}};

  auto relaunched = relaunch_with_extension(s);
  ASSERT_FALSE(relaunched.ok());
  EXPECT_EQ(relaunched.error().message,
            std::string(kNoDialBack) +
                ": Chrome exited with status 3; standard error ended with: starting | Missing X server or $DISPLAY");
  EXPECT_EQ(s.agent_tabs, std::vector<std::string>{"5"});
  EXPECT_EQ(s.bound_tab, std::optional<std::string>("5"));
  EXPECT_EQ(s.last_seen_tabs, (std::vector<TabPair>{{"5", "https://a.test/"}}));
}

}  // namespace
