// Finding the browser executable, naming it in messages, and the home-based
// folders the launch uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace agent {

// HOME when set and not empty, else USERPROFILE when set (even empty), else "".
std::string launch_home_dir();

// Joins two path texts with "/" (an empty base gives the name alone, so the
// result is relative to the working folder).
std::string join_path(std::string_view base, std::string_view name);

// The first folder of PATH holding a regular file (links followed) called
// `name`; an empty PATH piece stands for the working folder. No PATH: none.
std::optional<std::string> which_in_path(std::string_view name);

// The known install locations, then google-chrome, google-chrome-stable,
// chromium and chrome on PATH. Fails with
// "no browser found: install Google Chrome to use web mode".
Result<std::string> find_browser_binary();

// "Edge", "Chromium" or "Chrome" from the executable path (messages only).
std::string browser_label(std::string_view path);

// The person's own Chrome data folder. On Linux this is the folder of the
// browser family that find_browser_binary finds (~/.config/chromium for
// Chromium, ~/.config/google-chrome for Chrome, ~/.config/microsoft-edge for
// Edge), rooted at HOME (unset: relative).
std::string default_chrome_user_dir();

}  // namespace agent
