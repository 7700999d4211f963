/*
 * Scrolls the page or one element with a wheel event at its centre and reports whether anything
 * moved. scroll_tool checks the direction, sizes the step from the mapping's page rectangle,
 * probes the target's scroll position, sends the wheel, waits 350 ms and probes again; comparing
 * the two probes sets "moved". Each step takes the scanner lock on its own, so the cursor waits
 * and the pause run without it. Wheel events go through the extension bridge when one is
 * connected, else over DevTools on the bound tab.
 */
#include "controller/tools/scroll.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include "browser/scanner/element_mapping.hpp"
#include "common/text.hpp"
#include "controller/tools/mouse.hpp"
#include "controller/element.hpp"
#include "controller/tools.hpp"

namespace agent {
namespace {

constexpr std::chrono::milliseconds kScrollPause{350};
// The step used when the mapping has no page rectangle.
constexpr double kStepWithoutPage = 600.0;

Result<std::optional<JsonValue>> probe_under_lock(const ScannerHandle& scanner, const PageRect& rect) {
  auto state = scanner->lock();
  if (!state) return Error(ScannerState::poisoned_message());
  return scroll_probe(**state, rect);
}

// Three quarters of the page's side in the scroll's direction, at least 1.
double step_length(const std::optional<std::array<double, 4>>& page, bool vertical) {
  if (!page) return kStepWithoutPage;
  // The rectangle is x, y, width, height: a page 800 high gives a vertical step of 600; a width of
  // 0 gives a horizontal step of 1.
  const double step = 0.75 * (vertical ? (*page)[3] : (*page)[2]);
  if (std::isnan(step)) return 1.0;
  return std::max(step, 1.0);
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

bool probes_equal(const JsonValue& a, const JsonValue& b) {
  // Numbers compare as doubles, so 100 and 100.0 are equal whatever their JSON kind; arrays
  // compare element by element through this same rule.
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!probes_equal(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

Result<void> wheel_scroll_at(ScannerInner& state, const PageRect& rect, double dx, double dy) {
  if (state.bridge) {
    // The bridge is given the rectangle and the deltas and does the pointing itself.
    JsonValue payload{{"type", "scroll"}, {"rect", page_rect_json(rect)}, {"dx", json_finite_or_null(dx)},
                      {"dy", json_finite_or_null(dy)}};
    auto answer = state.bridge_request_for_bound_tab(std::move(payload));
    if (!answer) return std::move(answer).error();
    return {};
  }
  const std::string tab = state.bound_id();
  if (tab.empty()) return Error(kNoTabBound);
  auto session = state.cdp.attach(tab);
  if (!session) return Error(session.error().message);
  const CursorPoint c = rect_centre(rect);
  // The pointer is moved to the centre before the wheel event at that same point.
  auto moved = state.cdp.call("Input.dispatchMouseEvent", mouse_event_params("mouseMoved", c.x, c.y, 0),
                              *session, kInputEventLimit);
  if (!moved) return Error(moved.error().message);
  JsonValue wheel{{"type", "mouseWheel"},          {"x", json_finite_or_null(c.x)},
                  {"y", json_finite_or_null(c.y)},  {"deltaX", json_finite_or_null(dx)},
                  {"deltaY", json_finite_or_null(dy)}, {"buttons", 0}};
  if (auto r = state.cdp.call("Input.dispatchMouseEvent", std::move(wheel), *session, kInputEventLimit); !r) {
    return Error(r.error().message);
  }
  return {};
}

Result<void> scroll_page_wheel(const ScannerHandle& scanner, const PageRect& rect, double dx, double dy) {
  auto state = scanner->lock();
  if (!state) return Error(ScannerState::poisoned_message());
  return wheel_scroll_at(**state, rect, dx, dy);
}

Result<void> scroll_element_with_cursor(const ScannerHandle& scanner, const PageRect& rect, double dx,
                                        double dy) {
  const bool moved = cursor_approach(scanner, rect);
  // The poisoned-state error stands if the lock fails; the cursor is released whatever the wheel's
  // outcome.
  Result<void> outcome = Error(ScannerState::poisoned_message());
  if (auto state = scanner->lock()) outcome = wheel_scroll_at(**state, rect, dx, dy);
  cursor_release(scanner, moved);
  return outcome;
}

void pause_after_scroll() { std::this_thread::sleep_for(kScrollPause); }

Result<std::optional<JsonValue>> probe_scroll_after(const ScannerHandle& scanner, const PageRect& rect) {
  return probe_under_lock(scanner, rect);
}

ToolOutcome scroll_tool(Controller& controller, const JsonValue& action, const MappingRef& mapping) {
  const JsonValue& map = *mapping;
  auto id = resolve_element_id(map, action_arg(action, "id"));
  if (!id) return std::move(id).error();

  const JsonValue raw_direction = action_arg(action, "direction");
  std::string direction;
  if (!raw_direction.is_null()) direction = to_lower(trim(value_text(raw_direction)));
  const bool vertical = direction == "up" || direction == "down";
  // Only the four words pass; the error quotes the raw value as sent, not the lowered one.
  if (!vertical && direction != "left" && direction != "right") {
    return Error(quoted(value_text(raw_direction)) +
                 " is not a scroll direction — use one of up, down, left, right");
  }

  std::optional<std::array<double, 4>> page;
  {
    auto state = controller.scanner->lock();
    if (!state) return Error(ScannerState::poisoned_message());
    page = mapping_page_rect((*state)->mapping);
  }
  const double step = step_length(page, vertical);
  const double dx = direction == "left" ? -step : direction == "right" ? step : 0.0;
  // "up" with a 600 step gives dx 0 and dy -600; "right" gives dx 600 and dy 0.
  const double dy = direction == "up" ? -step : direction == "down" ? step : 0.0;

  auto rect = element_rect(map, *id);
  if (!rect) return std::move(rect).error();

  // Either probe may come back empty, which means the position could not be read.
  auto before = probe_under_lock(controller.scanner, *rect);
  if (!before) return std::move(before).error();

  // Id 1 is the page itself and is scrolled without the cursor's approach.
  auto wheel = *id == 1 ? scroll_page_wheel(controller.scanner, *rect, dx, dy)
                        : scroll_element_with_cursor(controller.scanner, *rect, dx, dy);
  if (!wheel) return std::move(wheel).error();

  pause_after_scroll();
  auto after = probe_scroll_after(controller.scanner, *rect);
  if (!after) return std::move(after).error();

  JsonValue moved = nullptr;
  // moved stays null unless both probes were read; a null moved gives the plain "scrolled" message
  // without claiming motion.
  if (*before && *after) moved = !probes_equal(**before, **after);

  const std::string target =
      *id == 1 ? std::string("the page")
               : std::string(trim("[" + std::to_string(*id) + "] " + describe_element(map, *id)));
  std::string message;
  // Only a definite false, equal probes before and after, gets the "no effect" message.
  if (moved.is_boolean() && !moved.get<bool>()) {
    message = "scroll " + direction + " on " + target + " had NO EFFECT - nothing moved. That surface is already at its end going " +
              direction +
              (*id == 1 ? std::string() : std::string(", or that element is not inside anything scrollable")) +
              ". Do NOT repeat this scroll: it will do nothing again. " +
              (*id == 1 ? "Try the other direction, or scroll an [id] inside a different region of the page."
                        : "Try the other direction, scroll [1] to move the page itself, or pick an [id] in a different region.");
  } else {
    message = "scrolled " + direction + " on " + target + (moved.is_boolean() ? " - the surface moved" : "") +
              ". Re-read the element_tree: ids are re-assigned on every scan and the visible elements have changed.";
  }
  return JsonValue{{"status", "success"}, {"tool", "scroll"}, {"id", *id},
                   {"direction", direction}, {"moved", moved}, {"message", message}};
}

}  // namespace agent
