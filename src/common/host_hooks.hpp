// Native code never touches Python. The few things it needs from the host
// (asking for pending signals during long waits) go through process-wide hooks
// that the module frame installs at import; C++ tests may install fakes.
#pragma once

#include <filesystem>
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

// Whether an error carries a host interrupt (KeyboardInterrupt, SystemExit:
// a host exception that is not one of the host's ordinary exceptions). Where
// an ordinary failure is dropped, an interrupt is passed on. No hook
// installed -> nothing is an interrupt.
using InterruptTest = std::function<bool(const Error&)>;

void set_interrupt_test(InterruptTest test);
bool is_interrupt(const Error& error);

// The host's data folder (`Vornesk.data_root()`), asked each time it is
// needed. The hook takes the interpreter lock only for the call; any failure
// means no data folder. No hook installed -> no data folder.
using DataRootHook = std::function<std::optional<std::filesystem::path>()>;

void set_data_root_hook(DataRootHook hook);
std::optional<std::filesystem::path> data_root();

}  // namespace agent
