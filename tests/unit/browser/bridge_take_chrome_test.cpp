// Taking Chrome for extension mode, driven without a person's Chrome: the
// test launcher (tests/support/bin/chromium) records the last command line
// and runs /bin/true in place of the browser, a scripted peer plays the extension
// dialling in, and a planted "SingletonLock" stands for a Chrome that runs on
// a folder but cannot be quit from here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge_support.hpp"
#include "browser/bridge/bridge_inner.hpp"
#include "browser/bridge/registry.hpp"
#include "browser/bridge/take_chrome.hpp"
#include "launch_test_support.hpp"

using namespace agent::bridge;
namespace fs = std::filesystem;
using agent::launch_test::ScopedEnv;
using bridge_test::Peer;
using bridge_test::TempDir;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A bridge on the fixture extension, with the test launcher as the only
// browser to be found and a HOME of its own.
class TakeChrome : public ::testing::Test {
 protected:
  TakeChrome()
      : path_("PATH", (std::string(AGENT_SOURCE_DIR) + "/tests/support/bin:/usr/bin:/bin").c_str()),
        real_("AGENT_REAL_CHROMIUM", "/bin/true"),
        log_("AGENT_CHROMIUM_ARGS_LOG", (tmp_ / "args").c_str()),
        home_("HOME", (tmp_ / "home").c_str()),
        xdg_("XDG_CONFIG_HOME", nullptr) {
    auto opened = BridgeInner::open(bridge_test::make_extension_source(tmp_.path()), tmp_ / "staged");
    if (!opened.ok()) throw std::runtime_error(opened.error().message);
    handle_ = *opened;
  }

  fs::path args_log() const { return tmp_ / "args"; }

  // Dials in as the extension once `ready` holds (checked every 50 ms); the
  // dial completes only when the bridge admits it.
  std::thread dial_when(Peer& peer, std::function<bool()> ready) {
    uint16_t port = bridge_port_;
    std::string target = "/bridge?token=" + token_;
    std::string origin = origin_;
    return std::thread([&peer, ready, port, target, origin] {
      for (int i = 0; i < 400 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      peer.dial(port, target, origin);
    });
  }

  void remember_wire() {
    auto state = handle_->lock();
    bridge_port_ = (**state).port();
    token_ = (**state).token();
    origin_ = (**state).origin();
  }

  // "{host}-{pid}" for a live process that this machine does not own.
  void plant_foreign_lock(const fs::path& folder) {
    fs::create_directories(folder);
    fs::create_symlink("elsewhere.invalid-" + std::to_string(::getpid()), folder / "SingletonLock");
  }

  TempDir tmp_;
  ScopedEnv path_, real_, log_, home_, xdg_;
  BridgeHandle handle_;
  uint16_t bridge_port_ = 0;
  std::string token_, origin_;
};

TEST_F(TakeChrome, FreeFolderStartsChromeWithoutRestoreAndRecordsARestoringLaunch) {
  remember_wire();
  struct Case { std::optional<std::string> profile; std::vector<std::string> profile_switches; };
  const std::string named = (tmp_ / "own-profile").string();
  const Case cases[] = {
      {named, {"--user-data-dir=" + named, "--no-first-run", "--no-default-browser-check"}},
      // None named: the person's folder (free here) and no folder switch.
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    fs::remove(args_log());
    auto state = handle_->lock();
    (**state).connection.reset();
    Peer peer;
    std::thread extension = dial_when(peer, [this] { return fs::exists(args_log()); });
    auto taken = (**state).take_chrome(c.profile);
    extension.join();
    ASSERT_TRUE(taken.ok()) << taken.error().message;

    std::vector<std::string> want = c.profile_switches;
    want.push_back("--disable-extensions-except=" + (**state).staged().string());
    want.push_back("--disable-features=DisableDisableExtensionsExceptCommandLineSwitch");
    EXPECT_EQ(lines_of(bridge_test::read_text(args_log())), want);
    ASSERT_TRUE((**state).launch);
    EXPECT_EQ((**state).launch->profile, c.profile);
    EXPECT_TRUE((**state).launch->restore);
    EXPECT_TRUE((**state).launch->chrome_args.empty());
    EXPECT_TRUE((**state).connection);
  }
}

TEST_F(TakeChrome, ExtensionAlreadyOnTheLineStartsNothing) {
  const std::string folder = (tmp_ / "running").string();
  plant_foreign_lock(folder);
  remember_wire();
  Peer peer;
  ASSERT_FALSE(peer.connect(bridge_port_));  // waiting in the listener's queue
  std::thread extension([&] { peer.handshake("/bridge?token=" + token_, origin_); });
  auto state = handle_->lock();
  (**state).launch = ExtensionLaunch{"/elsewhere", false, {"--x"}};
  auto taken = (**state).take_chrome(folder);
  if (!(**state).connection) peer.shutdown();  // not admitted: its handshake would wait on
  extension.join();
  ASSERT_TRUE(taken.ok()) << taken.error().message;
  // Neither woken nor started: the browser was never run.
  EXPECT_FALSE(fs::exists(args_log()));
  ASSERT_TRUE((**state).launch);
  EXPECT_EQ((**state).launch->profile, folder);
  EXPECT_TRUE((**state).launch->restore);
  EXPECT_TRUE((**state).launch->chrome_args.empty());
}

// The wake step runs the browser on the held folder with the wake page, which
// hands the address to the Chrome there; only that run is made.
std::vector<std::string> wake_run(const std::string& folder, const std::string& extension_id) {
  return {"--user-data-dir=" + folder, wake_page_url(extension_id)};
}

TEST_F(TakeChrome, DefaultFolderHeldByAChromeThatCannotBeQuitIsReportedAfterTheWake) {
  // No folder named: the watched folder is the person's own, under HOME.
  const std::string folder = (tmp_ / "home" / ".config" / "chromium").string();
  plant_foreign_lock(folder);
  auto state = handle_->lock();
  auto taken = (**state).take_chrome(std::nullopt);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message,
            "Chrome is running on " + folder +
                " without the Vornesk extension and could not be quit from here: quit Chrome and "
                "start the run again");
  EXPECT_EQ(lines_of(bridge_test::read_text(args_log())), wake_run(folder, (**state).extension_id()));
  EXPECT_FALSE((**state).launch);
}

TEST_F(TakeChrome, ExtensionWokenByTheWakePageIsTakenWithoutAQuit) {
  remember_wire();
  const std::string folder = (tmp_ / "held").string();
  plant_foreign_lock(folder);
  auto state = handle_->lock();
  Peer peer;
  std::thread extension = dial_when(peer, [this] { return fs::exists(args_log()); });
  auto taken = (**state).take_chrome(folder);
  extension.join();
  ASSERT_TRUE(taken.ok()) << taken.error().message;
  EXPECT_EQ(lines_of(bridge_test::read_text(args_log())), wake_run(folder, (**state).extension_id()));
  ASSERT_TRUE((**state).launch);
  EXPECT_EQ((**state).launch->profile, folder);
  EXPECT_TRUE((**state).launch->restore);
  EXPECT_TRUE((**state).connection);
}

TEST_F(TakeChrome, AgentBridgeThatCannotTakeChromeLeavesNoRegistration) {
  ScopedEnv dest("Vornesk_BRIDGE_DEST", (tmp_ / "agent-staged").c_str());
  const fs::path src = bridge_test::make_extension_source(tmp_ / "agent");

  auto missing = open_agent_bridge(tmp_ / "no-such-source", std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message.rfind("could not open the bridge to VorneskBridge: ", 0), 0u)
      << missing.error().message;

  const std::string folder = (tmp_ / "held").string();
  plant_foreign_lock(folder);
  auto held = open_agent_bridge(src, folder);
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().message, could_not_quit_message(folder));
  EXPECT_TRUE(registry_entries(bridge_test::read_text(tmp_ / "agent-staged" / "config.json")).empty());
}

TEST(TakeChromeWake, PageAndApplicationBundle) {
  EXPECT_EQ(wake_page_url("abcdefghijklmnopabcdefghijklmnop"),
            "chrome-extension://abcdefghijklmnopabcdefghijklmnop/wake.html");
  struct Case { const char* executable; std::optional<std::string> bundle; };
  const Case cases[] = {
      {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome", "/Applications/Google Chrome.app"},
      {"/x/a.app/b.app/c", "/x/a.app/b.app"},  // the nearest
      {"rel/Foo.app", "rel/Foo.app"},          // the path itself counts
      {"/x/..app/y", "/x/..app"},
      {"/x/.app/y", std::nullopt},             // a hidden name, not a bundle
      {"/x/A.APP/y", std::nullopt},
      {"/usr/bin/chromium", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(application_bundle(c.executable), c.bundle) << c.executable;
}

}  // namespace
