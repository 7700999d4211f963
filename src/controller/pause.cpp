// Slept pauses with the stop event and the host's signals in view.
#include "controller/pause.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "common/host_hooks.hpp"
#include "common/json_member.hpp"

namespace agent {

double pause_seconds(const JsonValue& wait_result) {
  const JsonValue* duration = member(wait_result, "duration");
  if (!duration || !duration->is_number()) return 0.0;
  const double d = duration->get<double>();
  // NaN, infinities, zero and negatives give 0; 45 gives 30.
  if (!std::isfinite(d) || d <= 0) return 0.0;
  return std::min(d, kMaxPauseSeconds);
}

Result<void> pause_for(StopSignal* stop, double seconds, std::chrono::nanoseconds slice, const SleepFn& sleep) {
  using namespace std::chrono;
  // Written as a negation so that NaN also skips the pause.
  if (!(seconds > 0)) return {};
  auto remaining = duration_cast<nanoseconds>(duration<double>(seconds));
  while (remaining > nanoseconds::zero()) {
    // The stop event is asked before each slice: one second in 250 ms slices asks four times.
    if (stop) {
      auto set = stop->is_set();
      if (!set) return std::move(set).error();
      if (*set) return {};
    }
    const auto step = std::min(remaining, slice);
    if (sleep) {
      sleep(step);
    } else {
      std::this_thread::sleep_for(step);
    }
    // Signals are checked after each slice, before the remaining time is reduced.
    if (auto raised = check_signals()) return std::move(*raised);
    remaining -= step;
  }
  return {};
}

}  // namespace agent
