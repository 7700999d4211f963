// The real stand-in extension in a real headless Chromium: it finds the
// bridge through the registry, is admitted, reports its runtime id (which
// must be the id we derive from the staged folder) and answers "tabs".
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "browser/bridge/bridge_inner.hpp"
#include "browser/bridge/staging.hpp"
#include "bridge_support.hpp"

using namespace agent::bridge;
using bridge_test::TempDir;
namespace fs = std::filesystem;

namespace {

class Chromium {
 public:
  Chromium(const fs::path& extension, const fs::path& profile) : profile_(profile) {
    std::string launcher = std::string(AGENT_SOURCE_DIR) + "/tests/support/bin/chromium";
    std::vector<std::string> args = {launcher,
                                     "--headless",
                                     "--user-data-dir=" + profile.string(),
                                     "--load-extension=" + extension.string(),
                                     "--disable-extensions-except=" + extension.string(),
                                     "about:blank"};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  ~Chromium() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Helpers that left the group still name our profile on their command line.
    const std::string marker = "--user-data-dir=" + profile_.string();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string argv = bridge_test::read_text(entry.path() / "cmdline");
      for (size_t pos = 0; pos < argv.size();) {
        size_t end = argv.find('\0', pos);
        if (end == std::string::npos) end = argv.size();
        if (argv.compare(pos, end - pos, marker) == 0) ::kill(std::stoi(name), SIGKILL);
        pos = end + 1;
      }
    }
  }

 private:
  fs::path profile_;
  pid_t pid_ = -1;
};

}  // namespace

TEST(BridgeChromium, RealExtensionDialsInReportsItsIdAndListsTabs) {
  TempDir tmp;
  fs::path src = fs::path(AGENT_SOURCE_DIR) / "host" / "Vornesk" / "web" / "browser" / "VorneskBridge";
  auto opened = BridgeInner::open(src, tmp / "staged" / "VorneskBridge");
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  BridgeHandle handle = *opened;
  auto state = lock_bridge_state(handle);
  ASSERT_TRUE(state.ok());
  BridgeInner& bridge = **state;

  Chromium chromium(bridge.staged(), tmp / "profile");
  auto dialled = bridge.wait_for_dial_in(std::chrono::seconds(60));
  ASSERT_TRUE(dialled.ok());
  ASSERT_TRUE(*dialled) << "the extension did not dial in";

  // Right after start-up the first tab may not have its address yet: ask
  // again until it shows (the bound is a failure guard for a loaded machine).
  agent::Result<agent::JsonValue> tabs = agent::JsonValue();
  bool blank = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (bool first = true; !blank && std::chrono::steady_clock::now() < deadline; first = false) {
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    tabs = bridge.request(agent::JsonValue{{"type", "tabs"}}, request_timeout_for({{"type", "tabs"}}));
    ASSERT_TRUE(tabs.ok()) << tabs.error().message;
    ASSERT_TRUE(tabs->is_array());
    for (const auto& tab : *tabs) {
      for (const char* key : {"id", "url", "pendingUrl", "title", "active", "windowId", "index"}) {
        EXPECT_TRUE(tab.contains(key)) << key;
      }
      for (const char* key : {"url", "pendingUrl"}) {
        if (tab.contains(key) && tab[key] == "about:blank") blank = true;
      }
    }
  }
  EXPECT_TRUE(blank) << tabs->dump();

  // The notice sent on admission carries the id Chromium gave the folder.
  bridge.drain();
  const std::string expected = "VorneskBridge connected: " + extension_id_for_path(bridge.staged());
  EXPECT_NE(std::find(bridge.notices.begin(), bridge.notices.end(), expected), bridge.notices.end())
      << (bridge.notices.empty() ? std::string("no notices") : bridge.notices.front());

  // A type the extension does not know comes back as its error.
  auto unknown = bridge.request(agent::JsonValue{{"type", "no_such_request"}}, std::chrono::seconds(10));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "unsupported request type: no_such_request");
}
