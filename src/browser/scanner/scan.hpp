// One scan of the bound tab and the scan with its recovery: the page read in
// either mode, what it stores in the scanner state, and between failed
// attempts one repair step (relaunch, reopened tab, dialog, frozen or crashed
// tab, a tab that closed during the read).
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "browser/scan/scan_page.hpp"
#include "browser/session/scanner_inner.hpp"
#include "common/result.hpp"

namespace agent {

inline constexpr const char* kPageFrozen = "the page stopped answering (it froze)";
inline constexpr const char* kPopupHoldsTab =
    "a popup (a JavaScript alert, confirm or prompt) is open on that tab and freezes the page until "
    "it is answered: answer it with `dialog` first";

// Each scan domain's enable call waits this long.
inline constexpr double kDomainEnableLimit = 30.0;
// The freeze probe's evaluation waits this long.
inline constexpr double kFreezeProbeLimit = 10.0;
// Failed attempts repeated after a repair: four attempts in all.
inline constexpr int kScanRepeats = 3;

// One attempt with the state locked: repairs the browser, shows a pending
// dialog in place of the page, or reads the page and stores the tree, the
// pictures, the mapping, the pixel ratio and the open-tabs text. The summary
// line, or the popup text. A failed attempt leaves the last scan's results.
Result<std::string> scan_attempt(ScannerInner& state);

// The page read of one attempt, by mode.
Result<ScanResult> devtools_read(ScannerInner& state);
Result<ScanResult> extension_read(ScannerInner& state);

// Stores a read's results in the state and gives the summary line.
std::string store_scan(ScannerInner& state, ScanResult result);

// One repair step after a failed attempt. Gives the popup text when a dialog
// now holds the tab, nothing when the attempt may be repeated, or the error
// that ends the scan (the attempt's own when no step applies).
struct Repair {
  std::optional<std::string> popup;
};
Result<Repair> repair_after(ScannerInner& state, const Error& failure, bool frozen);

// A scan of at most four attempts with the state's lock held by the caller.
Result<std::string> scan_with_recovery(ScannerInner& state);

}  // namespace agent
