// The host's stop event (an object with an `is_set` method) as the native
// StopSignal: each ask takes the interpreter lock only for the call.
#pragma once

#include <pybind11/pybind11.h>

#include "controller/controller.hpp"

namespace agent::lib {

namespace py = pybind11;

// Null for an absent event or None. Caller holds the interpreter lock.
StopSignalPtr host_stop_signal(py::handle event);

}  // namespace agent::lib
