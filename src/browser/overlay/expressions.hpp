// The JavaScript expressions by which the native side calls the overlay's
// page functions. Each one tests that its function exists first, so a page
// without the overlay evaluates it to a falsy value and throws nothing.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace agent {

// A rectangle [x, y, w, h] in CSS pixels of the page's viewport.
using PageRect = std::array<double, 4>;

// A coordinate with exactly one digit after the decimal point, rounded to
// the nearest: 12.34 -> "12.3", 100 -> "100.0". A value that is not finite
// is written "null", which the page functions take as no point.
std::string coordinate_text(double value);

std::string cursor_to_expression(double x, double y);
std::string cursor_place_expression(double x, double y);
// With no point to draw at.
inline constexpr const char* kCursorPlaceNowhereExpression =
    "window.__VorneskCursorPlace && window.__VorneskCursorPlace(null,null)";
std::string scroll_probe_expression(double x, double y);
std::string scrape_glow_expression(bool on);
// The text goes in as a JSON string literal.
std::string say_expression(std::string_view text);
std::string scrape_feed_expression(std::string_view text);

inline constexpr const char* kCursorHideExpression =
    "window.__VorneskCursorHide && window.__VorneskCursorHide()";
inline constexpr const char* kCursorDownExpression =
    "window.__VorneskCursorDown && window.__VorneskCursorDown()";
inline constexpr const char* kCursorUpExpression =
    "window.__VorneskCursorUp && window.__VorneskCursorUp()";

// The probe read from a "Page.getLayoutMetrics" reply when the page has no
// overlay to ask: [-1, -1, pageX, pageY] (the -1s: no inner surface was
// read), pageX and pageY of "cssVisualViewport", else "visualViewport",
// rounded half to even and saturated to 64-bit integers (0 when missing).
JsonValue probe_from_layout_metrics(const JsonValue& reply);

}  // namespace agent
