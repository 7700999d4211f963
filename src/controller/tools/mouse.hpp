// The mouse side of the page tools: the DevTools press/release/move events at
// an element's centre, and the page cursor's approach and release around a
// pointer action. Shared by click, hold_click and input.
#pragma once

#include <cstdint>
#include <string_view>

#include "browser/cdp/connection.hpp"
#include "browser/overlay/expressions.hpp"
#include "browser/session/scanner_inner.hpp"
#include "common/json.hpp"

namespace agent {

// Every DevTools input event waits this long for its reply.
inline constexpr double kInputEventLimit = 5.0;

// The flat session of the bound tab, which every DevTools input event goes
// to: "no tab bound yet" without a bound tab, else the attach failure's
// message. The caller holds the scanner state's lock.
Result<std::string> attach_bound_tab(ScannerInner& state);

// The parameters of one "Input.dispatchMouseEvent": "mouseMoved" carries
// only the point and "buttons" 0; a press or release adds "button" "left" and
// its click number, and "buttons" is 1 only for the press.
JsonValue mouse_event_params(std::string_view type, double x, double y, uint32_t click_number);

// One press ("mousePressed") or release ("mouseReleased") of the left button.
Result<void> dispatch_mouse_button(CdpConnection& cdp, std::string_view session, std::string_view type,
                                      double x, double y, uint32_t click_number);

// Moves to the rectangle's centre, then `count` press/release pairs (at least
// one) with click numbers 1, 2, ..., each press kept down for `hold_seconds`
// (below 0 and NaN count as 0). Stops at the first failed event. The caller
// holds the scanner state's lock.
Result<void> click_at(CdpConnection& cdp, std::string_view session, const PageRect& rect, uint32_t count,
                         double hold_seconds);

// The cursor's approach before a pointer action: moves the page cursor to the
// rectangle's centre and, when it moved, waits 650 ms, shows it pressed and
// waits 350 ms (no lock held during the waits). Answers whether it moved; a
// poisoned state counts as not moved.
bool cursor_approach(const ScannerHandle& scanner, const PageRect& rect);
// After the action, whatever its outcome: shows the cursor released again
// when the approach moved it.
void cursor_release(const ScannerHandle& scanner, bool moved);

}  // namespace agent
