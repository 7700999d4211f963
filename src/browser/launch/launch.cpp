#include "browser/launch/launch.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "browser/cdp/http.hpp"
#include "browser/cdp/connection.hpp"
#include "browser/launch/discovery.hpp"
#include "browser/launch/own_browser.hpp"
#include "browser/launch/profile.hpp"
#include "browser/launch/spawn.hpp"
#include "browser/launch/started_browser.hpp"
#include "browser/launch/window.hpp"

namespace agent {
namespace {

// How long a started browser has, once something answers on its port, to be
// shown as the process holding its profile.
constexpr auto kOwnBrowserWait = std::chrono::seconds(10);
constexpr auto kOwnBrowserPoll = std::chrono::milliseconds(50);

// Whether the browser answering on the port is the one holding the profile.
// Any browser answering there is no proof: one that held the port for a
// moment (started on the same port by someone else, or one still closing)
// answers while ours, unable to bind the port, runs without one and holds the
// profile. Chrome takes the profile's lock before it opens its port, so the
// wait is only for a lock not yet readable or a reply not yet given.
bool own_browser_answers(uint16_t port, const std::string& profile) {
  CdpConnection cdp(port);
  const auto deadline = std::chrono::steady_clock::now() + kOwnBrowserWait;
  for (;;) {
    auto target = singleton_lock_target(profile);
    std::optional<uint32_t> holder = target ? lock_holder_pid(*target) : std::nullopt;
    if (holder && profile_in_use(profile)) {
      auto pid = browser_process_id(cdp);
      if (pid.ok() && *pid) return **pid == static_cast<int64_t>(*holder);
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kOwnBrowserPoll);
  }
}

// Starts the DevTools-mode browser and waits for it to serve the port. A
// browser of ours that does not is stopped before the launch fails, so it
// does not hold the profile for good; one that ended with a failure ends the
// wait at once, and the message says how it ended.
Result<void> start_and_wait(const std::string& label, std::vector<std::string> argv, uint16_t port,
                            const std::string& profile) {
  const std::string no_port = label + " did not open the debug port " + std::to_string(port);
  SpawnSpec spec;
  spec.argv = std::move(argv);
  spec.stdin_null = false;
  auto started = start_browser(std::move(spec));
  if (!started.ok()) return make_error("could not launch Chrome: " + started.error().message);

  auto ready = wait_devtools_endpoint(port, [&] { return started->failed(); });
  if (!ready.ok()) return std::move(ready).error();
  if (!*ready) {
    if (started->ended()) return make_error(no_port + ": " + label + " " + started->end_report());
    started->stop();
    // A launcher that does not hand its own process over to the browser
    // leaves the browser behind it: that one is named by the profile's lock.
    if (profile_in_use(profile) && lock_holder_started_for_port(profile, port))
      (void)quit_chrome_on_profile(profile);
    return make_error(no_port);
  }
  if (!own_browser_answers(port, profile)) {
    // Ours, if it runs, has no port and holds the profile: it is stopped.
    if (lock_holder_started_for_port(profile, port)) (void)quit_chrome_on_profile(profile);
    return make_error(no_port + ": another browser answers there");
  }
  return {};
}

}  // namespace

std::vector<std::string> devtools_command_line(const std::string& browser, uint16_t port,
                                               const std::string& profile_dir, bool headless) {
  std::vector<std::string> cmd{
      browser,
      "--remote-debugging-port=" + std::to_string(port),
      "--user-data-dir=" + profile_dir,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding",
      "--disable-background-timer-throttling",
  };
  if (headless) {
    cmd.push_back("--window-size=1920,1080");
    cmd.push_back("--headless=new");
  } else {
    cmd.push_back("--start-maximized");
  }
  cmd.push_back("about:blank");
  return cmd;
}

std::vector<std::string> extension_command_line(const std::string& browser,
                                                const std::string& extension_dir,
                                                const std::optional<std::string>& profile_dir,
                                                bool restore,
                                                const std::vector<std::string>& extra_args) {
  std::vector<std::string> cmd{browser};
  if (profile_dir) {
    cmd.push_back("--user-data-dir=" + *profile_dir);
    cmd.push_back("--no-first-run");
    cmd.push_back("--no-default-browser-check");
  }
  if (restore) cmd.push_back("--restore-last-session");
  cmd.push_back("--disable-extensions-except=" + extension_dir);
  cmd.push_back("--disable-features=DisableDisableExtensionsExceptCommandLineSwitch");
  cmd.insert(cmd.end(), extra_args.begin(), extra_args.end());
  return cmd;
}

Result<bool> launch_or_attach_chrome(uint16_t port, bool headless, const LaunchSettings& settings) {
  // A browser already on the port is used as it is: no folder or file is touched.
  if (port_open(port)) {
    auto ready = wait_devtools_endpoint(port);
    if (!ready.ok()) return std::move(ready).error();
    if (!*ready) {
      return make_error("Chrome holds port " + std::to_string(port) +
                        " but its DevTools endpoint never answered");
    }
    std::printf("Attached to Chrome already on port %u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
    return false;
  }

  std::string profile = settings.profile_dir ? *settings.profile_dir : default_profile_dir(port);
  std::string local_state = join_path(profile, "Local State");
  struct stat st;
  bool had_local_state = ::stat(local_state.c_str(), &st) == 0;

  if (auto made = make_private_dirs(profile); !made.ok()) return std::move(made).error();
  // A browser started for this very port on this profile that does not
  // answer there (the port was checked above) is one that never got the port,
  // or one still closing: either way it would hold the profile for good, and
  // it is asked to quit. Any other holder is refused.
  if (profile_in_use(profile) &&
      !(lock_holder_started_for_port(profile, port) && quit_chrome_on_profile(profile))) {
    return make_error("another Chrome is already using the profile at " + profile +
                      " \u2014 close it, or run with a different browser profile");
  }
  edit_local_state(profile);

  // Without "continue where you left off" a restart would reopen old
  // session files; drop them and set the preference once the browser runs.
  bool set_restore_after = false;
  if (!restore_on_startup_set(profile)) {
    std::error_code ec;
    std::filesystem::remove_all(join_path(join_path(profile, "Default"), "Sessions"), ec);
    set_restore_after = true;
  }

  auto browser = find_browser_binary();
  if (!browser.ok()) return std::move(browser).error();
  std::string label = browser_label(*browser);

  if (auto up = start_and_wait(label, devtools_command_line(*browser, port, profile, headless), port, profile);
      !up.ok())
    return std::move(up).error();
  if (!headless) fit_window_to_screen(port);
  if (set_restore_after) set_restore_on_startup(port);

  if (!had_local_state) std::printf("Created browser profile at %s\n", profile.c_str());
  std::printf("%s launched on port %u (%s)\n", label.c_str(), static_cast<unsigned>(port),
              headless ? "headless" : "headful");
  std::fflush(stdout);
  return true;
}

Result<StartedBrowser> launch_chrome_with_extension(const std::string& extension_dir,
                                                    const std::optional<std::string>& profile_dir,
                                                    bool restore,
                                                    const std::vector<std::string>& extra_args) {
  auto browser = find_browser_binary();
  if (!browser.ok()) return std::move(browser).error();
  if (profile_dir) {
    if (auto made = make_private_dirs(*profile_dir); !made.ok()) return std::move(made).error();
  }
  SpawnSpec spec;
  spec.argv = extension_command_line(*browser, extension_dir, profile_dir, restore, extra_args);
  spec.stdin_null = true;
  spec.new_process_group = true;
  auto started = start_browser(std::move(spec));
  if (!started.ok()) return make_error("could not launch Chrome: " + started.error().message);
  return started;
}

}  // namespace agent
