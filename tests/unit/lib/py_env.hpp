// An embedded interpreter for the module frame's tests: the real module is
// importable as `agent_native` (through the interpreter's built-in table) and
// host/ is on sys.path, so the stand-in host package is there too.
#pragma once

#include <pybind11/embed.h>

#include <string>

namespace py = pybind11;

// A fresh namespace with builtins, `agent_native` imported, and `extra`
// entries added.
py::dict py_namespace(py::dict extra = py::dict());
// Runs Python code in `ns`; an exception (a failed assert) fails the test
// with the host's message and traceback.
void run_py(const std::string& code, py::dict ns);
// A new, empty module object to define scratch callables on.
py::module_ scratch_module(const char* name);
