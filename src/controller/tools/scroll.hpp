// The scroll tool's page work: one mouse-wheel gesture at an element's
// centre, and the probes before and after it that tell whether anything
// moved, so a scroll that cannot work is reported as having no effect.
#pragma once

#include <optional>

#include "browser/overlay/cursor.hpp"
#include "browser/session/scanner_inner.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace agent {

// Probes compare as JSON, except that numbers compare as doubles (10 equals
// 10.0), also inside arrays.
bool probes_equal(const JsonValue& a, const JsonValue& b);

// A mouse move and a wheel at the rectangle's centre of the bound tab (a
// "scroll" request in extension mode). The caller holds the scanner lock.
Result<void> wheel_scroll_at(ScannerInner& state, const PageRect& rect, double dx, double dy);

// The wheel on the page itself: no cursor gesture.
Result<void> scroll_page_wheel(const ScannerHandle& scanner, const PageRect& rect, double dx,
                               double dy);
// The wheel on an element, inside the cursor gesture.
Result<void> scroll_element_with_cursor(const ScannerHandle& scanner, const PageRect& rect,
                                        double dx, double dy);
// The pause that lets the page follow the wheel before it is probed again.
void pause_after_scroll();
// The probe after the wheel (none when it cannot be read).
Result<std::optional<JsonValue>> probe_scroll_after(const ScannerHandle& scanner, const PageRect& rect);

}  // namespace agent
