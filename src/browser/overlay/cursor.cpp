/*
 * Each operation checks state.bridge first. When it is set, the operation sends a JSON request
 * built by the payload helpers at the end; otherwise it evaluates an overlay expression over
 * state.cdp. Move and probe attach to state.bound_tab and wait for one reply, while place, hide
 * and press go to every attached session without waiting. move_cursor stores state.cursor_pos,
 * which place_cursor later draws again. The cursor operations return at once when
 * state.cursor_enabled is false.
 */
#include "browser/overlay/cursor.hpp"

#include <cmath>
#include <vector>

namespace agent {
namespace {

// An absent tab and an empty tab id both count as no bound tab.
bool has_tab(const std::optional<std::string>& tab) { return tab && !tab->empty(); }

bool devtools_move_cursor(ScannerInner& state, CursorPoint at) {
  if (!has_tab(state.bound_tab)) return false;
  const std::string tab = *state.bound_tab;
  auto session = state.cdp.attach(tab);
  if (!session) return false;
  // The guarded call evaluates to the missing function itself when the page has no overlay, which
  // is not truthy, so the answer is false.
  auto reply = state.cdp.call("Runtime.evaluate", evaluate_params(cursor_to_expression(at.x, at.y)),
                              *session, kCursorMoveLimit);
  if (!reply) return false;
  const JsonValue* value = evaluated_value(*reply);
  return value && json_truthy(*value);
}

std::optional<JsonValue> devtools_scroll_probe(ScannerInner& state, const PageRect& rect) {
  if (!has_tab(state.bound_tab)) return std::nullopt;
  const std::string tab = *state.bound_tab;
  auto session = state.cdp.attach(tab);
  if (!session) return std::nullopt;
  const CursorPoint c = rect_centre(rect);
  auto reply = state.cdp.call("Runtime.evaluate", evaluate_params(scroll_probe_expression(c.x, c.y)),
                              *session, kScrollProbeLimit);
  if (!reply) return std::nullopt;
  const JsonValue* value = evaluated_value(*reply);
  // Only a four-element array is taken as the overlay's probe; its elements are not checked here.
  if (value && value->is_array() && value->size() == 4) return *value;
  // The overlay answers null when the point lies over a frame it cannot look
  // into: the surface there may move unseen, so nothing is known.
  if (value && value->is_null()) return std::nullopt;
  // No overlay in the page (or it answered something else): how far the
  // page itself is scrolled is still known to the browser.
  auto metrics = state.cdp.call("Page.getLayoutMetrics", JsonValue::object(), *session, kScrollProbeLimit);
  if (!metrics) return std::nullopt;
  // Gives [-1, -1, pageX, pageY], with the page offsets rounded to integers.
  return probe_from_layout_metrics(*metrics);
}

}  // namespace

// Example: [10, 20, 100, 50] gives (60, 45).
CursorPoint rect_centre(const PageRect& rect) {
  return {rect[0] + rect[2] * 0.5, rect[1] + rect[3] * 0.5};
}

JsonValue evaluate_params(std::string_view expression) {
  return JsonValue{{"expression", std::string(expression)}, {"returnByValue", true}};
}

void evaluate_in_all_tabs(ScannerInner& state, std::string_view expression) {
  CdpConnection& cdp = state.cdp;
  // A copy: a failed send disconnects, which forgets every session.
  for (const auto& [target, session] : cdp.attached_sessions()) {
    (void)cdp.send_and_forget("Runtime.evaluate", evaluate_params(expression), session);
  }
}

bool move_cursor(ScannerInner& state, const PageRect& rect) {
  if (!state.cursor_enabled) return false;
  const CursorPoint at = rect_centre(rect);
  // Recorded before asking the page, so the next scan draws the cursor here
  // even when this move fails.
  state.cursor_pos = at;
  // The bridge answer counts as a move only when it is an object whose "moved" is the boolean
  // true.
  if (state.bridge) {
    auto answer = state.bridge_request_for_bound_tab(cursor_point_request("to", at));
    if (!answer) return false;
    const JsonValue& a = *answer;
    if (!a.is_object()) return false;
    auto moved = a.find("moved");
    return moved != a.end() && moved->is_boolean() && moved->get<bool>();
  }
  return devtools_move_cursor(state, at);
}

void place_cursor(ScannerInner& state) {
  if (!state.cursor_enabled) return;
  if (state.bridge) {
    (void)state.bridge_request_only(cursor_point_request("place", state.cursor_pos));
    return;
  }
  // Without a recorded position, the place-nowhere expression is sent in place of a point.
  if (state.cursor_pos) {
    evaluate_in_all_tabs(state, cursor_place_expression(state.cursor_pos->x, state.cursor_pos->y));
  } else {
    evaluate_in_all_tabs(state, kCursorPlaceNowhereExpression);
  }
}

void hide_cursor(ScannerInner& state) {
  if (!state.cursor_enabled) return;
  if (state.bridge) {
    (void)state.bridge_request_only(cursor_request("hide"));
    return;
  }
  evaluate_in_all_tabs(state, kCursorHideExpression);
}

void press_cursor(ScannerInner& state, bool down) {
  if (!state.cursor_enabled) return;
  if (state.bridge) {
    (void)state.bridge_request_only(cursor_request(down ? "down" : "up"));
    return;
  }
  evaluate_in_all_tabs(state, down ? kCursorDownExpression : kCursorUpExpression);
}

// Unlike the cursor operations, this does not look at cursor_enabled. The bridge answer must be an
// object holding an array "probe", whose length is not checked.
std::optional<JsonValue> scroll_probe(ScannerInner& state, const PageRect& rect) {
  if (state.bridge) {
    auto answer = state.bridge_request_for_bound_tab(scroll_probe_request(rect));
    if (!answer) return std::nullopt;
    const JsonValue& a = *answer;
    if (!a.is_object()) return std::nullopt;
    auto probe = a.find("probe");
    if (probe == a.end() || !probe->is_array()) return std::nullopt;
    return *probe;
  }
  return devtools_scroll_probe(state, rect);
}

void set_scrape_glow(ScannerInner& state, std::string_view tab_id, bool on, bool wait) {
  if (state.bridge) {
    (void)ScannerInner::bridge_request_for_tab(state.bridge, tab_id, scrape_glow_request(on));
    return;
  }
  const std::string tab(tab_id);
  auto session = state.cdp.attach(tab);
  if (!session) return;
  const std::string expression = scrape_glow_expression(on);
  // With wait, the reply is awaited for up to kScrapeGlowWaitLimit and then dropped; otherwise the
  // request is only sent.
  if (wait) {
    (void)state.cdp.call("Runtime.evaluate", evaluate_params(expression), *session, kScrapeGlowWaitLimit);
  } else {
    (void)state.cdp.send_and_forget("Runtime.evaluate", evaluate_params(expression), *session);
  }
}

JsonValue cursor_request(std::string_view op) {
  return JsonValue{{"type", "cursor"}, {"op", std::string(op)}};
}

// With no point, both x and y are null.
JsonValue cursor_point_request(std::string_view op, const std::optional<CursorPoint>& at) {
  JsonValue payload = cursor_request(op);
  payload["x"] = at ? json_finite_or_null(at->x) : JsonValue(nullptr);
  payload["y"] = at ? json_finite_or_null(at->y) : JsonValue(nullptr);
  return payload;
}

JsonValue page_rect_json(const PageRect& rect) {
  return JsonValue::array({json_finite_or_null(rect[0]), json_finite_or_null(rect[1]), json_finite_or_null(rect[2]),
                           json_finite_or_null(rect[3])});
}

JsonValue scroll_probe_request(const PageRect& rect) {
  return JsonValue{{"type", "scroll_probe"}, {"rect", page_rect_json(rect)}};
}

// The glow travels as a cursor-type request whose op is "scrape_on" or "scrape_off".
JsonValue scrape_glow_request(bool on) {
  return JsonValue{{"type", "cursor"}, {"op", on ? "scrape_on" : "scrape_off"}, {"only", true}};
}

}  // namespace agent
