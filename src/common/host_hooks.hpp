// Native code never touches Python. The few things it needs from the host
// (asking for pending signals during long waits) go through process-wide hooks
// that the module frame installs at import; C++ tests may install fakes.
#pragma once

#include <functional>
#include <optional>

#include "common/result.hpp"

namespace agent {

// Returns an Error carrying the host exception (e.g. KeyboardInterrupt) when a
// signal handler raised; nullopt otherwise. Takes the interpreter lock itself
// for the moment of the check, so callers must not hold it.
using SignalCheck = std::function<std::optional<Error>()>;

void set_signal_check(SignalCheck check);
// No hook installed -> never interrupted.
std::optional<Error> check_signals();

}  // namespace agent
