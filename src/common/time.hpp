// Wall-clock time texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace agent {

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC: "2025-03-07T14:05:09+00:00", with a fraction of the second
// only when it is not zero: 3 digits when the nanoseconds are whole
// milliseconds, else 6 when whole microseconds, else 9. Never "Z".
std::string rfc3339_utc(SystemTime t);
std::string rfc3339_utc_now();

// Local time of the machine formatted with a strftime pattern
// ("%Y-%m-%d %H:%M:%S").
std::string local_time_text(SystemTime t, const char* format);
std::string local_time_now(const char* format);

}  // namespace agent
