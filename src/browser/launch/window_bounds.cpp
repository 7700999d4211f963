#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "browser/launch/window.hpp"

namespace agent {
namespace {

// Truncation toward zero, saturating at the ends of the range (NaN gives 0).
int64_t trunc_to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

std::optional<std::array<double, 4>> screen_area_from(const JsonValue& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<double> numbers;
  for (const auto& item : value) {
    if (item.is_number()) numbers.push_back(item.get<double>());
  }
  if (numbers.size() != 4) return std::nullopt;
  return std::array<double, 4>{numbers[0], numbers[1], numbers[2], numbers[3]};
}

std::optional<WindowBounds> fitted_window_bounds(double x, double y, double w, double h) {
  if (w < 400 || h < 300) return std::nullopt;
  const double scale = 0.9;
  // Evaluated in binary64 this is 0.04999999999999999, a hair under 0.05:
  // a 1000-pixel-wide screen gets a left margin of 49, not 50.
  const double margin = (1.0 - scale) / 2.0;
  return WindowBounds{trunc_to_i64(x + w * margin), trunc_to_i64(y + h * margin),
                      trunc_to_i64(w * scale), trunc_to_i64(h * scale)};
}

}  // namespace agent
