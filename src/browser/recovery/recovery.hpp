// Repairing the agent's browser before it reads a page: a browser that closed
// is started again with the agent's tabs, a tab whose renderer crashed or that
// stopped answering is replaced, a missing bound tab is replaced by a live
// one. What was lost is told to the agent afterwards as a notice.
//
// Every operation runs with the scanner state's lock held by the caller and
// the host interpreter's lock released. Failures are messages, or a host
// exception raised during a wait (Ctrl-C), passed on unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "browser/bridge/bridge_inner.hpp"
#include "browser/session/scanner_inner.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace agent {

inline constexpr const char* kRelaunchLine =
    "The browser closed unexpectedly: reopened it, bringing back the agent's tabs";
inline constexpr const char* kRelaunchNotice =
    "The browser closed unexpectedly and was reopened with the same tabs. Anything typed into a "
    "page and not submitted is gone: check the page before carrying on.";
inline constexpr const char* kNoDialBack =
    "Chrome closed unexpectedly and was started again, but VorneskBridge did not dial back in";

// Checks for reopened pages: at most 40, 250 ms apart.
inline constexpr int kReopenChecks = 40;
inline constexpr int kReopenCheckSleepMs = 250;
// The extension's time to dial back in after a relaunch.
inline constexpr int kDialBackSeconds = 30;

// Before every scan: relaunch a closed browser, replace a crashed bound tab,
// bind a live tab when the bound one is gone, paint the logo page into a
// blank bound tab and prepare the tab.
Result<void> ensure_browser(ScannerInner& state);

// DevTools mode: starts the browser this module launched again, the same way,
// and reopens the agent's tabs in it. Does nothing when the module did not
// launch the browser.
Result<void> relaunch_chrome(ScannerInner& state);

// Extension mode: whether the person's Chrome has quit. False whenever it
// cannot tell (no launch remembered, a poisoned bridge) and when the
// extension is, or just dialled, on the line.
bool chrome_quit(const bridge::BridgeHandle& bridge);

// Extension mode: starts that Chrome again with the extension, waits for the
// extension to dial back in and reopens the agent's tabs. A Chrome that
// ends with a failure before the extension dials in is not waited for: the
// error says how it ended.
Result<void> relaunch_with_extension(ScannerInner& state);

// Closes the bound tab (its renderer crashed, or it froze) and opens the same
// page again in its place, once per address; else a blank tab.
// `reason` is "crashed" or "froze".
Result<void> replace_dead_tab(ScannerInner& state, std::string_view reason);

// ---- pieces, exposed for their tests ------------------------------------

// The addresses to reopen after a relaunch, from the tabs as the agent last
// saw them; a blank tab the agent had just sent somewhere takes that address.
// Empties `agent_urls`.
std::vector<std::string> reopen_list(ScannerInner& state);

// Whether every reopened tab of a non-blank address shows a non-blank address
// in `listing` (ids and addresses paired by position).
bool reopened_tabs_ready(const std::vector<TabEntry>& listing, const std::vector<std::string>& ids,
                         const std::vector<std::string>& addresses);

// The notice of a replaced tab.
std::string replacement_notice(std::string_view address, std::string_view reason, bool reopened,
                               bool again);

// The scheme of an address in ASCII lower case; empty when it has none.
std::string address_scheme(std::string_view address);

// Whether the browser answering on `port` is the one running on the profile
// folder this module launched it with: the process named by the profile's
// lock is alive and is the browser process behind the port. Uses the
// connection (which must be for that port; it may be reconnected).
Result<void> check_own_browser(CdpConnection& cdp, uint16_t port, const std::string& profile_dir);

}  // namespace agent
