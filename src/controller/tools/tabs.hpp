// The services the tab tools and `wait` lean on: reading the model's address
// and wait time, checking a tab number against the open-tabs list the model
// was shown, sending the bound tab to an address and waiting for a tab's page
// to load.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "browser/cdp/connection.hpp"
#include "browser/session/scanner_inner.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace agent {

// How long a tab's page may take to fire its load event.
inline constexpr double kTabLoadWaitSeconds = 30.0;
inline constexpr int kTabLoadPollMs = 20;
inline constexpr size_t kTabLoadPumpFrames = 250;
inline constexpr double kNavigateLimit = 10.0;
// How long a navigation waits for the tab's focus emulation to be answered.
inline constexpr double kFocusSettleLimit = 5.0;

// The address to open: "" for null or blank text; the trimmed display text
// as it is when it holds "://", else "https://" in front of it.
std::string normalize_url(const JsonValue& value);

// Whether the model may open the address in a tab: http and https only (the
// blank tab is asked for with the empty address, which never gets here). A
// page could otherwise talk the model into opening local files or the
// browser's own settings.
Result<void> refuse_unsafe_address(std::string_view address);

// The seconds of a `wait`: the truthy value's display text read as a number,
// 1 when absent, falsy, unreadable or NaN; clamped to 0..30.
double wait_seconds(const JsonValue& value);

// Checks tab number n against the length k of the last open-tabs list
// (taking the scanner lock itself): k = 0 lets every n pass.
Result<void> tab_by_number(const ScannerHandle& scanner, int64_t n);

// Waits up to 30 s for the session's page to load: a load event, a restore
// from the back-forward cache or, when `same_document_ends`, a same-document
// navigation of its main frame. Ends early when the connection closes or the
// session leaves it. Answers whether the page was seen to arrive.
bool wait_tab_loaded(CdpConnection& cdp, std::string_view session, bool same_document_ends = false);

// DevTools mode: the bound tab's session, ready for a navigation ("no tab
// bound yet" when none is bound).
Result<std::string> session_to_navigate(ScannerInner& state);

// Sends the bound tab to the address and waits for it to load (DevTools
// mode), or asks the extension to. With the scanner state locked.
Result<void> navigate_bound_tab(ScannerInner& state, const std::string& url);

}  // namespace agent
