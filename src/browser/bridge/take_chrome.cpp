#include "browser/bridge/take_chrome.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "browser/bridge/staging.hpp"
#include "browser/launch/discovery.hpp"
#include "browser/launch/launch.hpp"
#include "browser/launch/profile.hpp"

#include "browser/launch/spawn.hpp"

namespace agent::bridge {

namespace {

// Waits for a child started for the wake step. A child still running after
// `limit` is left to a thread that reaps it, so it never stays a zombie.
bool ended_well(pid_t pid, std::optional<std::chrono::milliseconds> limit, int also_good) {
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, limit ? WNOHANG : 0);
    if (r == pid) return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == also_good);
    if (r < 0 && errno != EINTR) return false;
    if (r == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        std::thread([pid] {
          int ignored = 0;
          while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
          }
        }).detach();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

// Asks the Chrome running on `folder` to show the wake page, without
// bringing it to the front. True when the command ran and ended with status 0.
bool show_wake_page(const std::string& url, const std::string& folder) {
  auto browser = find_browser_binary();
  if (!browser.ok()) return false;
  SpawnSpec spec;
#ifdef __APPLE__
  spec.argv = {"/usr/bin/open", "-g"};
  if (auto bundle = application_bundle(*browser)) {
    spec.argv.push_back("-a");
    spec.argv.push_back(*bundle);
  }
  spec.argv.push_back(url);
  const std::optional<std::chrono::milliseconds> limit;
  const int handed_over = 0;
#else
  // No `open` here: the browser itself, started on the same profile, hands
  // the address to the Chrome that holds the profile and ends. Should that
  // Chrome have gone meanwhile, the child becomes a browser of its own and
  // does not end: it is not waited for beyond the limit, and the quit that
  // follows finds it on the profile.
  spec.argv = {*browser, "--user-data-dir=" + folder, url};
  const std::optional<std::chrono::milliseconds> limit = std::chrono::seconds(10);
  // Chrome's own exit code for "handed the command line to the running
  // browser" (it uses 0 only when it ran as the browser itself).
  const int handed_over = 21;
#endif
  auto child = spawn_process(spec);
  if (!child.ok()) return false;
  return ended_well(child->pid, limit, handed_over);
}

}  // namespace

std::string could_not_quit_message(const std::string& folder) {
  return "Chrome is running on " + folder +
         " without the Vornesk extension and could not be quit from here: quit Chrome and start "
         "the run again";
}

std::string wake_page_url(const std::string& extension_id) {
  return "chrome-extension://" + extension_id + "/wake.html";
}

std::optional<std::string> application_bundle(std::string_view executable) {
  // The path library's extension rule is the one wanted: ".app" alone (a
  // hidden name) and ".." have none.
  std::filesystem::path p{std::string(executable)};
  while (!p.empty()) {
    if (p.has_filename() && p.extension() == ".app") return p.string();
    std::filesystem::path parent = p.parent_path();
    if (parent == p) break;
    p = std::move(parent);
  }
  return std::nullopt;
}

void BridgeInner::remember_profile(const std::optional<std::string>& profile,
                                   std::vector<std::string> chrome_args) {
  launch = ExtensionLaunch{profile, true, std::move(chrome_args)};
}

Result<void> BridgeInner::take_chrome(const std::optional<std::string>& profile) {
  const std::string folder = profile ? *profile : default_chrome_user_dir();
  bool restore = false;

  if (profile_in_use(folder)) {
    // Chrome runs there: perhaps with the extension already.
    auto present = wait_for_dial_in(kPresentWait);
    if (!present.ok()) return std::move(present).error();
    if (*present) {
      remember_profile(profile, {});
      return {};
    }

    if (show_wake_page(wake_page_url(extension_id()), folder)) {
      auto woken = wait_for_dial_in(kWakeWait);
      if (!woken.ok()) return std::move(woken).error();
      if (*woken) {
        remember_profile(profile, {});
        return {};
      }
    }

    if (!quit_chrome_on_profile(folder)) return Error(could_not_quit_message(folder));
    std::printf("%s\n", kQuitLine);
    std::fflush(stdout);
    restore = true;
  }

  auto started = launch_chrome_with_extension(staged().string(), profile, restore, {});
  if (!started.ok()) return std::move(started).error();
  // A later relaunch reopens the tabs even when this start did not.
  remember_profile(profile, {});
  return wait_for_started_chrome(*this, *started, kStartWait, kNoDialInAfterStart);
}

Result<void> wait_for_started_chrome(BridgeInner& bridge, StartedBrowser& started, std::chrono::nanoseconds limit,
                                     const std::string& no_dial_in) {
  auto dialled = bridge.wait_for_dial_in(limit, [&] { return started.failed(); });
  if (!dialled.ok()) return std::move(dialled).error();
  if (*dialled) return {};
  if (started.ended()) return Error(no_dial_in + ": Chrome " + started.end_report());
  return Error(no_dial_in);
}

Result<BridgeHandle> open_agent_bridge(const std::filesystem::path& src,
                                       const std::optional<std::string>& profile) {
  auto opened = BridgeInner::open(src, default_bridge_dest());
  if (!opened.ok()) return Error(kOpenFailedPrefix + opened.error().message);
  BridgeHandle handle = std::move(opened).value();
  {
    auto state = lock_bridge_state(handle);
    if (!state.ok()) return std::move(state).error();
    auto taken = (**state).take_chrome(profile);
    if (!taken.ok()) return std::move(taken).error();
  }
  return handle;
}

}  // namespace agent::bridge
