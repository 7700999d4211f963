// The pointer tools: `click` (once or twice at an element's centre) and
// `hold_click` (press, keep the button down for a while, release).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "browser/overlay/cursor.hpp"
#include "common/text.hpp"
#include "controller/tools/mouse.hpp"
#include "controller/element.hpp"
#include "controller/tools.hpp"

namespace agent {

namespace {

// Holds are kept between these bounds: the browser's lock is held for the
// whole hold, so an endless one would stall every other user of the session.
constexpr double kMinHoldSeconds = 0.1;
constexpr double kMaxHoldSeconds = 30.0;

std::string page_itself_message(std::string_view tool) {
  return "[1] is the page itself, not an element — `" + std::string(tool) +
         "` needs a real [id] from <element_tree>. Use [1] with `scroll` only.";
}

// The checks before anything moves on the page: the id resolves, is not the
// page itself, and does not link into the Chrome Web Store.
Result<int64_t> pointer_target(const ScannerHandle& scanner, const JsonValue& mapping, const JsonValue& id_value,
                               std::string_view tool) {
  auto id = resolve_element_id(mapping, id_value);
  if (!id) return std::move(id).error();
  if (*id == 1) return Error(page_itself_message(tool));
  std::string url;
  {
    auto guard = lock_scanner_state(scanner);
    if (!guard) return std::move(guard).error();
    url = (*guard)->url;
  }
  if (auto refused = refuse_web_store_link(mapping, *id, url); !refused) return std::move(refused).error();
  return *id;
}

// The press itself, under the scanner lock: one "click" request in extension
// mode (with "hold_s" only for a hold), else DevTools events on the bound tab.
Result<void> click_in_bound_tab(const ScannerHandle& scanner, const PageRect& rect, uint32_t times,
                                std::optional<double> hold) {
  auto guard = lock_scanner_state(scanner);
  if (!guard) return std::move(guard).error();
  ScannerInner& state = **guard;
  if (state.bridge) {
    JsonValue request{{"type", "click"}, {"rect", page_rect_json(rect)}, {"times", times}};
    if (hold) request["hold_s"] = json_finite_or_null(*hold);
    auto answer = state.bridge_request_for_bound_tab(std::move(request));
    if (!answer) return std::move(answer).error();
    return {};
  }
  auto session = attach_bound_tab(state);
  if (!session) return std::move(session).error();
  if (auto clicked = click_at(state.cdp, *session, rect, times, hold.value_or(0.0)); !clicked)
    return Error(clicked.error().message);
  return {};
}

// The cursor's approach, the press, and the cursor's release whatever came of it.
Result<void> press_element(const ScannerHandle& scanner, const PageRect& rect, uint32_t times,
                           std::optional<double> hold) {
  const bool moved = cursor_approach(scanner, rect);
  auto outcome = click_in_bound_tab(scanner, rect, times, hold);
  cursor_release(scanner, moved);
  return outcome;
}

// The "time" argument as seconds to hold; none for a value that is no finite
// number of seconds (the string "inf").
std::optional<double> hold_seconds(const JsonValue& time) {
  double seconds = 1.0;
  if (time.is_string()) {
    seconds = parse_float_text(trim(time.get_ref<const std::string&>())).value_or(1.0);
  } else if (time.is_number()) {
    seconds = time.get<double>();
  } else if (time.is_boolean()) {
    seconds = time.get<bool>() ? 1.0 : 0.0;
  }
  if (!std::isfinite(seconds)) return std::nullopt;
  return std::clamp(seconds, kMinHoldSeconds, kMaxHoldSeconds);
}

}  // namespace

ToolOutcome click_tool(Controller& controller, const JsonValue& action, const MappingRef& mapping) {
  const JsonValue& elements = *mapping;
  auto id = pointer_target(controller.scanner, elements, action_arg(action, "id"), "click");
  if (!id) return std::move(id).error();
  const std::optional<int64_t> asked = json_to_int(action_arg(action, "times"));
  const uint32_t times = asked ? static_cast<uint32_t>(std::clamp<int64_t>(*asked, 1, 2)) : 1;
  auto rect = element_rect(elements, *id);
  if (!rect) return std::move(rect).error();
  if (auto pressed = press_element(controller.scanner, *rect, times, std::nullopt); !pressed)
    return std::move(pressed).error();
  const std::string message = (times == 2 ? "double-clicked [" : "clicked [") + std::to_string(*id) + "] " +
                              describe_element(elements, *id);
  return JsonValue{{"status", "success"}, {"tool", "click"}, {"id", *id}, {"times", times}, {"message", std::string(trim(message))}};
}

ToolOutcome hold_click_tool(Controller& controller, const JsonValue& action, const MappingRef& mapping) {
  const JsonValue& elements = *mapping;
  auto id = pointer_target(controller.scanner, elements, action_arg(action, "id"), "hold_click");
  if (!id) return std::move(id).error();
  const JsonValue time = action_arg(action, "time");
  const std::optional<double> hold = hold_seconds(time);
  if (!hold)
    return Error("'" + value_text(time) + "' is not a valid hold time - give `time` as a number of seconds");
  auto rect = element_rect(elements, *id);
  if (!rect) return std::move(rect).error();
  if (auto pressed = press_element(controller.scanner, *rect, 1, *hold); !pressed) return std::move(pressed).error();
  const std::string message = "held [" + std::to_string(*id) + "] " + describe_element(elements, *id) + " for " +
                              format_seconds(*hold) + "s";
  return JsonValue{{"status", "success"}, {"tool", "hold_click"}, {"id", *id}, {"time", *hold}, {"message", std::string(trim(message))}};
}

}  // namespace agent
