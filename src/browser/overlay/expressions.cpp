/*
 * Builds the JavaScript strings the overlay code evaluates in a page, each a guarded call of one
 * window function, and turns a layout-metrics reply into a scroll probe. Because of the guard, a
 * page without the overlay evaluates the property itself instead of throwing. Coordinates are
 * written with one decimal place and text arguments as JSON string literals.
 */
#include "browser/overlay/expressions.hpp"

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace agent {
namespace {

// Example: call_with("f", "1.0,2.0") gives "window.f && window.f(1.0,2.0)". Arguments are inserted
// as given.
std::string call_with(const char* name, std::string_view args) {
  std::string out = "window.";
  out += name;
  out += " && window.";
  out += name;
  out += "(";
  out += args;
  out += ")";
  return out;
}

std::string point_args(double x, double y) {
  return coordinate_text(x) + "," + coordinate_text(y);
}

// Round half to even, saturating at the limits of int64.
int64_t round_even_saturating(double v) {
  // Examples: 2.5 gives 2, 3.5 gives 4, NaN gives 0.
  if (std::isnan(v)) return 0;
  // std::nearbyint follows the current rounding mode; pin it to nearest-even.
  const int mode = std::fegetround();
  // The previous rounding mode is restored right after, so the caller's floating-point mode is
  // left as it was.
  if (mode != FE_TONEAREST) std::fesetround(FE_TONEAREST);
  double r = std::nearbyint(v);
  if (mode != FE_TONEAREST) std::fesetround(mode);
  // 2^63 is exactly representable; anything at or above it saturates.
  if (r >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // -2^63 is exactly int64's minimum, so only values below it saturate.
  if (r < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

// A missing or non-numeric key reads as 0.
int64_t number_or_zero(const JsonValue& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return round_even_saturating(it->get<double>());
}

}  // namespace

// Example: 12.345 gives "12.3". A NaN or infinity is written "null", which the page receives as
// the argument. 512 bytes hold the widest %.1f output, about 310 characters for the largest
// double.
std::string coordinate_text(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

std::string cursor_to_expression(double x, double y) {
  return call_with("__VorneskCursor", point_args(x, y));
}

std::string cursor_place_expression(double x, double y) {
  return call_with("__VorneskCursorPlace", point_args(x, y));
}

std::string scroll_probe_expression(double x, double y) {
  return call_with("__VorneskScrollProbe", point_args(x, y));
}

std::string scrape_glow_expression(bool on) {
  return call_with("__VorneskScrapeGlow", on ? "true" : "false");
}

// Encoding the text as a JSON string keeps its quotes and newlines inside one string literal.
std::string say_expression(std::string_view text) {
  return call_with("__VorneskSay", to_json_line(JsonValue(std::string(text))));
}

std::string scrape_feed_expression(std::string_view text) {
  return call_with("__VorneskScrapeFeed", to_json_line(JsonValue(std::string(text))));
}

// cssVisualViewport is preferred over visualViewport. With neither, or with a reply that is not an
// object, the result is [-1, -1, 0, 0].
JsonValue probe_from_layout_metrics(const JsonValue& reply) {
  static const JsonValue kEmpty = JsonValue::object();
  const JsonValue* viewport = &kEmpty;
  if (reply.is_object()) {
    auto css = reply.find("cssVisualViewport");
    auto visual = reply.find("visualViewport");
    if (css != reply.end() && css->is_object()) {
      viewport = &*css;
    } else if (visual != reply.end() && visual->is_object()) {
      viewport = &*visual;
    }
  }
  return JsonValue::array({-1, -1, number_or_zero(*viewport, "pageX"), number_or_zero(*viewport, "pageY")});
}

}  // namespace agent
