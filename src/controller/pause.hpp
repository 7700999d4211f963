// The one way the agent pauses for a `wait`: slept in slices so that a stop
// is noticed within one slice, the stop event asked before each slice and the
// host's pending signals (Ctrl-C) after it. The batch runner pauses between
// actions in quarter-second slices; the agent loop sleeps the `wait` that ends
// a turn in half-second slices.
#pragma once

#include <chrono>
#include <functional>

#include "common/json.hpp"
#include "common/result.hpp"
#include "controller/controller.hpp"

namespace agent {

// Sleeps one slice (the host's lock is not held here).
using SleepFn = std::function<void(std::chrono::nanoseconds)>;

// The longest pause a `wait` asks for, in seconds.
inline constexpr double kMaxPauseSeconds = 30.0;

// The pause a `wait` result asks for: its "duration" when that is a finite
// number above 0, at most 30 seconds; 0 (no pause) otherwise.
double pause_seconds(const JsonValue& wait_result);

// Sleeps `seconds` (nothing for 0 or less) in slices of at most `slice`. A
// true answer of the stop event ends the pause early; a raising stop event or
// a pending host signal ends it with that Error. `stop` null: no stop event.
// `sleep` null: the thread sleeps.
Result<void> pause_for(StopSignal* stop, double seconds, std::chrono::nanoseconds slice,
                       const SleepFn& sleep = nullptr);

}  // namespace agent
