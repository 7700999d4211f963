// The bound tab: binding a tab, bringing it to the front of its window,
// preparing tabs for the agent (the overlay script in every page, the
// favicon of a blank bound tab, the extension's glow), closing tabs, reading
// a tab's address and, in extension mode, waiting for a bound tab that the
// extension reopened under a new id.
//
// Every operation runs with the scanner state's lock held by the caller and
// the host interpreter's lock released.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "browser/cdp/connection.hpp"
#include "browser/session/scanner_inner.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace agent {

inline constexpr const char* kTabNoLongerOpen = "that tab is no longer open";

// Limits of the binding calls.
inline constexpr double kWindowLookupLimit = 2.0;
inline constexpr double kKeyEventLimit = 1.0;
inline constexpr int kFrontPolls = 25;
inline constexpr int kFrontPollSleepMs = 2;
inline constexpr size_t kPreparePumpFrames = 500;
inline constexpr double kFaviconCallLimit = 5.0;
inline constexpr double kTargetInfoLimit = 2.0;

// The key event of the browser's next-tab shortcut (Ctrl+PageDown), as the
// params of "Input.dispatchKeyEvent" of the given type ("rawKeyDown" or
// "keyUp").
JsonValue next_tab_key_event(std::string_view type);

// The result of "Browser.getWindowForTarget" ("windowId", "bounds").
Result<JsonValue> window_for_target(CdpConnection& cdp, std::string_view target_id);

// The ids of the other page tabs (in list order) whose window is `window_id`
// (compared as JSON values). A failed lookup skips the entry.
std::vector<std::string> same_window_tabs(const std::vector<TabEntry>& entries,
                                          std::string_view bound_id, const JsonValue& window_id,
                                          CdpConnection& cdp);

// Binds the tab, brings it to the front and prepares it. Fails with "that
// tab is no longer open" (binding nothing) when it is not an open page tab.
Result<void> switch_tab(ScannerInner& state, std::string_view tab_id, bool force);

// Makes the bound tab the active tab of its window: in a headless browser by
// activating it (no window can be raised there), otherwise in DevTools mode by
// pressing the next-tab shortcut inside it until the DevTools endpoint lists
// it first. With `force` the shortcut is pressed even when it leads already,
// so the browser surely counts it as the most recently active tab. Does
// nothing in single-tab mode. Never fails.
void bring_to_front(ScannerInner& state, bool force);
// Before a read of the page: a headless browser draws no frame for a tab in
// the back, so a bound tab that `pages` (the endpoint's page list, most
// recently active first) does not show first is activated again. Nothing in
// a visible browser, in extension mode or in single-tab mode. Never fails.
void keep_in_front(ScannerInner& state, const std::vector<TabEntry>& pages);
// The DevTools half of `bring_to_front`, for a bound tab; answers how many
// times it pressed the shortcut.
size_t cycle_to_front(ScannerInner& state, bool force);

// Installs the overlay script in every page tab not yet prepared on this
// connection (once per session and connection generation), refreshes the
// favicon of a blank bound tab, or asks the extension for its glow. Never
// fails.
void prepare_tab(ScannerInner& state);
// The DevTools half of `prepare_tab`, with the overlay script given.
void prepare_devtools_tabs(ScannerInner& state, const std::string& script);

// Re-sets the href of the page's icon link so the browser reads the favicon
// again (a blank tab painted by the agent keeps a stale one otherwise). Any
// failed or unexpected step ends it quietly.
void refresh_favicon(CdpConnection& cdp, std::string_view session);

// Closes a tab: true once it is gone, false when it stayed.
Result<bool> close_tab(const bridge::BridgeHandle& bridge, uint16_t port, std::string_view tab_id);

// The tab's address; the empty text on any failure.
std::string target_url(ScannerInner& state, std::string_view tab_id);

// Extension mode: when the extension reopened the bound tab under a new id,
// follows it and waits for its page to load. True when the bound tab moved.
bool wait_load(ScannerInner& state);

}  // namespace agent
