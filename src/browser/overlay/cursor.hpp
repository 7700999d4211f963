// Driving the page overlay of a browser session: the agent cursor (move,
// place, hide, press), the scroll probe and the scrape glow. In DevTools mode
// the overlay's page functions are called with "Runtime.evaluate" in the
// tabs' flat sessions; in extension mode the extension draws the same overlay
// on request.
//
// The overlay is commentary: nothing here reports a failure. A move answers
// false and a probe none instead; everything else drops its failures. Every
// operation runs with the scanner state's lock held by the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "browser/overlay/expressions.hpp"
#include "browser/session/scanner_inner.hpp"
#include "common/json.hpp"

namespace agent {

// Limits of the overlay calls that wait for the page.
inline constexpr double kCursorMoveLimit = 5.0;
inline constexpr double kScrollProbeLimit = 5.0;
inline constexpr double kScrapeGlowWaitLimit = 2.0;

// (x + w * 0.5, y + h * 0.5).
CursorPoint rect_centre(const PageRect& rect);

// {"expression": expression, "returnByValue": true}.
JsonValue evaluate_params(std::string_view expression);

// Sends the expression to every attached session without waiting for any
// reply; with no session nothing is sent and nothing is attached. A failed
// send is dropped and the next session tried.
void evaluate_in_all_tabs(ScannerInner& state, std::string_view expression);

// Records the rectangle's centre as the cursor position, then glides the
// bound tab's cursor there. True when the page (or the extension) says the
// cursor moved; false when the cursor is switched off (nothing recorded) or
// on any failure.
bool move_cursor(ScannerInner& state, const PageRect& rect);
// Draws the cursor again at the recorded position, in every tab.
void place_cursor(ScannerInner& state);
// Hides the cursor in every tab; the recorded position stays.
void hide_cursor(ScannerInner& state);
// The pressed (down) or released look, in every tab.
void press_cursor(ScannerInner& state, bool down);
// [innerX, innerY, pageX, pageY] at the rectangle's centre of the bound tab;
// without an overlay in the page, [-1, -1, pageX, pageY] from the layout
// metrics. None when it cannot be read, and when the overlay answers null
// (the point lies over a frame it cannot look into). Works with the cursor
// switched off.
std::optional<JsonValue> scroll_probe(ScannerInner& state, const PageRect& rect);
// Switches the scrape glow of one tab; waits (2 s) for the page only when
// asked. Works with the cursor switched off.
void set_scrape_glow(ScannerInner& state, std::string_view tab_id, bool on, bool wait);

// Extension-mode payloads. A coordinate that is not finite is written null.
// [x, y, w, h] as the "rect" of a request.
JsonValue page_rect_json(const PageRect& rect);
JsonValue cursor_request(std::string_view op);
JsonValue cursor_point_request(std::string_view op, const std::optional<CursorPoint>& at);
JsonValue scroll_probe_request(const PageRect& rect);
JsonValue scrape_glow_request(bool on);

}  // namespace agent
