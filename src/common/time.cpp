/*
 * Formats system-clock instants as text. rfc3339_utc writes UTC with a "+00:00" offset and only as
 * many fractional digits as the value needs; local_time_text applies a strftime format in local
 * time.
 */
#include "common/time.hpp"

#include <ctime>
#include <vector>

namespace agent {

std::string rfc3339_utc(SystemTime t) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns_total / 1'000'000'000;
  // Integer division truncates toward zero, so a negative remainder is folded: -0.25 s gives secs
  // -1 and nanos 750000000, which prints as "1969-12-31T23:59:59.750".
  int64_t nanos = ns_total % 1'000'000'000;
  if (nanos < 0) {  // before 1970: floor to the second below
    nanos += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // Whole seconds get no fraction; otherwise 3, 6 or 9 digits are written, so 1.5 s gives ".500"
  // and 1.000001 s gives ".000001".
  if (nanos != 0) {
    char frac[16];
    if (nanos % 1'000'000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    } else if (nanos % 1'000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1'000));
    } else {
      std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    }
    out += frac;
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_utc_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

std::string local_time_text(SystemTime t, const char* format) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::vector<char> buf(128);
  for (int attempt = 0; attempt < 8; ++attempt) {
    size_t n = std::strftime(buf.data(), buf.size(), format, &tm);
    // strftime returns 0 both for a buffer that is too small and for empty output, so the buffer
    // grows fourfold up to eight times; an empty format returns the empty text at once.
    if (n > 0 || format[0] == '\0') return std::string(buf.data(), n);
    buf.resize(buf.size() * 4);
  }
  return std::string();
}

std::string local_time_now(const char* format) {
  return local_time_text(std::chrono::system_clock::now(), format);
}

}  // namespace agent
