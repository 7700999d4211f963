/*
 * Turns pointer actions into DevTools "Input.dispatchMouseEvent" calls on the bound tab and moves
 * the page cursor overlay around them. attach_bound_tab supplies the session, mouse_event_params
 * shapes each event, and click_at sends one move followed by press/release pairs on that session,
 * stopping at the first failed event. cursor_approach and cursor_release bracket an action, each
 * taking the scanner lock only around one cursor change so that the waits run unlocked.
 */
#include "controller/tools/mouse.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include "browser/overlay/cursor.hpp"

namespace agent {

Result<std::string> attach_bound_tab(ScannerInner& state) {
  const std::string tab = state.bound_id();
  if (tab.empty()) return Error(kNoTabBound);
  // A session is attached on every call; an attach failure keeps only its message.
  auto session = state.cdp.attach(tab);
  if (!session) return Error(session.error().message);
  return std::move(*session);
}

JsonValue mouse_event_params(std::string_view type, double x, double y, uint32_t click_number) {
  JsonValue params = JsonValue::object();
  params["type"] = type;
  // A non-finite coordinate is sent as null rather than as a number JSON cannot hold.
  params["x"] = json_finite_or_null(x);
  params["y"] = json_finite_or_null(y);
  if (type != "mouseMoved") {
    params["button"] = "left";
    params["clickCount"] = click_number;
  }
  // "buttons" is the set of buttons held after the event: left (1) during a press, none after a
  // release or on a move.
  params["buttons"] = type == "mousePressed" ? 1 : 0;
  return params;
}

namespace {

Result<void> send_mouse_event(CdpConnection& cdp, std::string_view session, JsonValue params) {
  auto reply = cdp.call("Input.dispatchMouseEvent", std::move(params), session, kInputEventLimit);
  if (!reply) return std::move(reply).error();
  return {};
}

}  // namespace

Result<void> dispatch_mouse_button(CdpConnection& cdp, std::string_view session, std::string_view type,
                                      double x, double y, uint32_t click_number) {
  return send_mouse_event(cdp, session, mouse_event_params(type, x, y, click_number));
}

Result<void> click_at(CdpConnection& cdp, std::string_view session, const PageRect& rect, uint32_t count,
                         double hold_seconds) {
  // The rectangle is x, y, width, height: {10, 20, 100, 40} gives the point (60, 40).
  const double x = rect[0] + rect[2] * 0.5;
  const double y = rect[1] + rect[3] * 0.5;
  if (auto moved = send_mouse_event(cdp, session, mouse_event_params("mouseMoved", x, y, 0)); !moved)
    return moved;
  const double hold = hold_seconds > 0 ? hold_seconds : 0.0;  // NaN compares false: no hold
  // A count of 0 still clicks once; a count of 2 sends press 1, release 1, press 2, release 2, the
  // rising click number being what marks a double click.
  const uint32_t passes = count == 0 ? 1 : count;
  for (uint32_t n = 1; n <= passes; ++n) {
    if (auto pressed = dispatch_mouse_button(cdp, session, "mousePressed", x, y, n); !pressed) return pressed;
    // sleep_for resumes after a signal, so the hold is always served whole.
    if (hold > 0) std::this_thread::sleep_for(std::chrono::duration<double>(hold));
    if (auto released = dispatch_mouse_button(cdp, session, "mouseReleased", x, y, n); !released)
      return released;
  }
  return {};
}

bool cursor_approach(const ScannerHandle& scanner, const PageRect& rect) {
  bool moved = false;
  // The lock is dropped after the move so the 650 ms wait runs without it; a poisoned lock leaves
  // moved false and skips both waits, while a failed lock for the press display is passed over.
  if (auto guard = scanner->lock()) moved = move_cursor(**guard, rect);
  if (!moved) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(650));
  if (auto guard = scanner->lock()) press_cursor(**guard, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  return true;
}

void cursor_release(const ScannerHandle& scanner, bool moved) {
  if (!moved) return;
  if (auto guard = scanner->lock()) press_cursor(**guard, false);
}

}  // namespace agent
