// Getting extension mode's Chrome on the line (BridgeInner::take_chrome, in
// take_chrome.cpp), the agent's one call that opens a bridge and takes
// Chrome, and the pieces of the wake step.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "browser/bridge/bridge_inner.hpp"
#include "browser/launch/started_browser.hpp"
#include "common/result.hpp"

namespace agent::bridge {

inline constexpr std::chrono::seconds kPresentWait{2};
inline constexpr std::chrono::seconds kWakeWait{8};
inline constexpr std::chrono::seconds kStartWait{30};

inline constexpr const char* kQuitLine =
    "Quit the Chrome running without the Vornesk extension; it comes back with its tabs.";
inline constexpr const char* kNoDialInAfterStart =
    "Chrome started, but the Vornesk extension did not dial in (check that this Chrome still "
    "accepts the extension launch flags)";

// "Chrome is running on {folder} without the Vornesk extension and could not
// be quit from here: ..."
std::string could_not_quit_message(const std::string& folder);

// Waits up to `limit` for the extension of the Chrome this module has just
// started to dial in, and gives up as soon as that Chrome ended with a
// failure (no display, say). When the extension did not come, the error is
// `no_dial_in`, followed by how the Chrome ended when it has:
// "{no_dial_in}: Chrome exited with status 1; standard error ended with: ...".
Result<void> wait_for_started_chrome(BridgeInner& bridge, StartedBrowser& started, std::chrono::nanoseconds limit,
                                     const std::string& no_dial_in);

// The extension page that a running Chrome is asked to open to wake it.
std::string wake_page_url(const std::string& extension_id);

// The application bundle that holds `executable`: the path itself or its
// nearest ancestor whose last element ends in ".app" (dot-files and ".."
// do not count). None when there is none.
std::optional<std::string> application_bundle(std::string_view executable);

// Opens a bridge on `src` staged into the default folder and takes Chrome on
// `profile` (none: the person's own Chrome). The caller has released the
// host interpreter's lock. On a failed take the bridge is dropped again,
// which removes its registration.
Result<BridgeHandle> open_agent_bridge(const std::filesystem::path& src,
                                       const std::optional<std::string>& profile);

}  // namespace agent::bridge
