/*
 * Tests rfc3339_utc, which writes UTC with a +00:00 offset and as many fraction digits as needed,
 * in groups of three: none, milliseconds, microseconds or nanoseconds. It also tests
 * local_time_now, which formats the current local time with a strftime pattern.
 */
#include "common/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace agent {
namespace {

TEST(Rfc3339, FractionDigitsFollowThePrecision) {
  using namespace std::chrono;
  const SystemTime base{seconds(1741356309)};  // 2025-03-07T14:05:09Z
  struct Case {
    nanoseconds extra;
    const char* text;
  };
  const Case cases[] = {
      {nanoseconds(0), "2025-03-07T14:05:09+00:00"},
      {milliseconds(5), "2025-03-07T14:05:09.005+00:00"},
      {microseconds(120), "2025-03-07T14:05:09.000120+00:00"},
      {nanoseconds(7), "2025-03-07T14:05:09.000000007+00:00"},
      {nanoseconds(999'999'999), "2025-03-07T14:05:09.999999999+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_utc(base + duration_cast<system_clock::duration>(c.extra)), c.text);
  }
  // A time before the epoch still gets a positive fraction: one millisecond earlier borrows a
  // whole second.
  EXPECT_EQ(rfc3339_utc(SystemTime{} - milliseconds(1)), "1969-12-31T23:59:59.999+00:00");
}

TEST(LocalTime, StrftimePatterns) {
  std::string now = local_time_now("%Y-%m-%d %H:%M:%S");
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << now;
  std::string folder = local_time_now("%Y-%m-%d_%H-%M-%S");
  EXPECT_EQ(folder.size(), 19u);
  EXPECT_EQ(local_time_now(""), "");
}

}  // namespace
}  // namespace agent
