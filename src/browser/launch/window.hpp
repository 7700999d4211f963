// Acting on the browser behind a DevTools port right after a launch, and
// opening tabs: each operation uses a DevTools connection of its own that
// lives only for the call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace agent {

struct WindowBounds {
  int64_t left = 0;
  int64_t top = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const WindowBounds&) const = default;
};

// The available screen area from the page's
// [screen.availLeft, screen.availTop, screen.availWidth, screen.availHeight]:
// its numbers, which must be exactly four.
std::optional<std::array<double, 4>> screen_area_from(const JsonValue& value);

// 90 % of the area, centred; none for an area under 400 x 300, which is left
// alone.
std::optional<WindowBounds> fitted_window_bounds(double x, double y, double w, double h);

// Takes a visible browser's window out of its maximized state and sizes it to
// the fitted bounds. Never fails; any failed step ends it.
void fit_window_to_screen(uint16_t port);

// Sets Chrome's session.restore_on_startup to 5 through a background
// settings tab, which is closed again. Never fails.
void set_restore_on_startup(uint16_t port);

// Opens a background tab on `url` and answers its target id once the page
// list shows it.
Result<std::string> open_tab(uint16_t port, const std::string& url);

// True when it opened an "about:blank" tab because the browser had no page
// tab, false when one was there.
Result<bool> ensure_tab(uint16_t port);

}  // namespace agent
