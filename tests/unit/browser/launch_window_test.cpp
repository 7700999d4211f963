/*
 * Checks that fitted_window_bounds gives a centred window of 90% of the screen, or none below
 * 400x300, and that screen_area_from accepts exactly four numbers.
 */
#include <gtest/gtest.h>

#include "browser/launch/window.hpp"

namespace agent {
namespace {

// Traced for 1440x875 at top 25: height 787.5 truncates to 787; top is 25 plus 43.75 truncated,
// giving 68; width 1296, left 71.
TEST(LaunchWindow, FittedBoundsAreNinetyPercentCentredWithTruncation) {
  struct Case { double x, y, w, h; std::optional<WindowBounds> want; };
  const Case cases[] = {
      // (1 - 0.9) / 2 in binary64 is just under 0.05, so the margins truncate down.
      {0, 0, 1000, 800, WindowBounds{49, 39, 900, 720}},
      {0, 0, 1920, 1080, WindowBounds{95, 53, 1728, 972}},
      {-1920, 0, 1920, 1080, WindowBounds{-1824, 53, 1728, 972}},
      {0, 25, 1440, 875, WindowBounds{71, 68, 1296, 787}},
      {0, 0, 400, 300, WindowBounds{19, 14, 360, 270}},
      {0, 0, 399, 1080, std::nullopt},
      {0, 0, 1920, 299, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = fitted_window_bounds(c.x, c.y, c.w, c.h);
    EXPECT_EQ(got, c.want) << c.x << "," << c.y << " " << c.w << "x" << c.h;
  }
}

TEST(LaunchWindow, ScreenAreaNeedsExactlyFourNumbers) {
  struct Case { const char* json; bool ok; };
  // Non-numbers are filtered out first: the string "1080" leaves three numbers, and a fifth number
  // leaves five; both fail.
  const Case cases[] = {
      {"[0, 0, 1920, 1080]", true},
      {"[0.5, \"x\", 0, 1920, 1080]", true},  // non-numbers are dropped first
      {"[0, 0, 1920, \"1080\"]", false},
      {"[0, 0, 1920, 1080, 5]", false},
      {"{\"a\": 1}", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    auto area = screen_area_from(JsonValue::parse(c.json));
    EXPECT_EQ(area.has_value(), c.ok) << c.json;
  }
  // Values stay doubles, so negative and fractional coordinates pass through unchanged.
  auto area = screen_area_from(JsonValue::parse("[-1920, 0.5, 1920, 1080]"));
  ASSERT_TRUE(area);
  EXPECT_EQ((*area)[0], -1920.0);
  EXPECT_EQ((*area)[1], 0.5);
}

}  // namespace
}  // namespace agent
