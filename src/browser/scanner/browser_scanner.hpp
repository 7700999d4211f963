// The operations of one browser session as the host class and the agent loop
// call them, each on a share of the scanner state: take the state's lock (a
// poisoned state reports "scanner state poisoned by an earlier panic"), work,
// release. The caller must have released the host interpreter's lock and must
// not hold the scanner lock already.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "browser/session/scanner_inner.hpp"
#include "common/result.hpp"

namespace agent::browser_scanner {

// Hands a base64 JPEG picture to the host's frontend. Called without the
// scanner lock; it takes the interpreter lock itself and swallows whatever
// the host raises.
using PictureSink = std::function<void(const std::string& picture)>;

// Runs `fn` on the locked state. An exception unwinding out of `fn` leaves
// the state poisoned for good.
template <class F>
auto with_state(const ScannerHandle& handle, F&& fn) -> Result<std::invoke_result_t<F, ScannerInner&>> {
  ScannerHandle share = handle;  // the state outlives the call
  auto locked = lock_scanner_state(share);
  if (!locked.ok()) return std::move(locked).error();
  return fn(**locked);
}

// The scan with its recovery (at most four attempts); then the plain picture
// (else the annotated one) goes to `frontend`, the bound tab is prepared for
// the next action and the scan's wall time is recorded. The summary line, or
// the popup text when a JavaScript dialog holds the tab.
Result<std::string> scan_elements(const ScannerHandle& handle, const PictureSink& frontend);

Result<std::monostate> start(const ScannerHandle& handle);
Result<std::monostate> cursor_say(const ScannerHandle& handle, std::string_view text);
Result<std::string> current_url(const ScannerHandle& handle);
Result<std::optional<std::string>> dialog_view(const ScannerHandle& handle);

struct ScanData {
  std::string tree;
  std::optional<std::string> screenshot;
  std::string all_tabs;
};
Result<ScanData> get_scan_data(const ScannerHandle& handle);
Result<double> last_scan_seconds(const ScannerHandle& handle);
// The open-tabs text read fresh (it renumbers the tabs).
Result<std::string> tabs(const ScannerHandle& handle);
Result<std::monostate> scrape_glow_off(const ScannerHandle& handle);
Result<std::monostate> scrape_glow_sync(const ScannerHandle& handle);
// Ends the session's connection; the browser, the bound tab and the last
// scan's results stay.
Result<std::monostate> stop(const ScannerHandle& handle);
// The scrape picture of the glowing (else the bound) tab to `frontend`.
// Never fails, not even on a poisoned state.
void scrape_frame(const ScannerHandle& handle, const PictureSink& frontend);
// [x, y, w, h] of element [1] of the last scan, in CSS pixels.
Result<std::optional<std::array<double, 4>>> viewport_rect(const ScannerHandle& handle);
// Binds tab [index] of the last numbering; gives its id.
Result<std::string> bind_tab(const ScannerHandle& handle, int64_t index);

}  // namespace agent::browser_scanner
