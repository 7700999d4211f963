// Argument readings shared by the host functions over the stored step and
// result formats: each takes the host's own string form, truth test and value
// conversion, and lets their exceptions pass unchanged.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <string>

#include "common/json.hpp"

namespace agent::lib {

namespace py = pybind11;

// The host's truth test of a given argument (raises what it raises).
bool host_truthy(py::handle v);
// "" for an absent argument, None, or a false one; else str(v).
std::string text_unless_falsy(py::handle v);
// An absent argument or None gives `none`; else the host value as JSON.
JsonValue json_or(py::handle v, JsonValue none);

}  // namespace agent::lib
