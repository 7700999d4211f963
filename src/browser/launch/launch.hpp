// Starting the agent's browser in DevTools mode (or attaching to the one that
// already answers on the port), and starting the person's Chrome with the
// extension for extension mode. A started browser outlives every call here,
// except a DevTools-mode browser that never serves its port: the launch stops
// it before it fails. While a launch waits, the browser is watched
// (started_browser.hpp), so that one that ended says so at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "browser/launch/started_browser.hpp"
#include "common/result.hpp"

namespace agent {

// How the agent's DevTools-mode browser is started, kept so that a browser
// that closed can be started again the same way.
struct LaunchSettings {
  std::optional<std::string> profile_dir;  // none: the default folder for the port
  uint16_t port = 9222;
  bool headless = false;
};

// The browser path followed by the DevTools-mode switches.
std::vector<std::string> devtools_command_line(const std::string& browser, uint16_t port,
                                               const std::string& profile_dir, bool headless);

// The browser path followed by the extension-mode switches.
std::vector<std::string> extension_command_line(const std::string& browser,
                                                const std::string& extension_dir,
                                                const std::optional<std::string>& profile_dir,
                                                bool restore,
                                                const std::vector<std::string>& extra_args);

// Attaches when the port already answers (true: launched, false: attached);
// otherwise prepares the profile folder, starts the browser and waits for its
// DevTools endpoint. Only `settings.profile_dir` is read from the settings.
// Must be called without the host interpreter's lock (the endpoint wait asks
// the host for pending signals).
Result<bool> launch_or_attach_chrome(uint16_t port, bool headless, const LaunchSettings& settings);

// Starts the browser with the staged extension; does not wait for it. The
// answer lets a caller that waits for the extension see the browser end;
// dropping it lets the browser go.
Result<StartedBrowser> launch_chrome_with_extension(const std::string& extension_dir,
                                                    const std::optional<std::string>& profile_dir,
                                                    bool restore,
                                                    const std::vector<std::string>& extra_args);

}  // namespace agent
