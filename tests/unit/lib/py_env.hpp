// An embedded interpreter for the module frame's tests: the real module is
// importable as `agent_native` (through the interpreter's built-in table) and
// host/ is on sys.path, so the stand-in host package is there too.
#pragma once

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cstdio>
#include <cstdlib>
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

// Prints a forked child's failures on its standard error, where the parent's
// death test shows them.
struct FailurePrinter : ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& r) override {
    if (r.failed()) std::fprintf(stderr, "%s:%d: %s\n", r.file_name(), r.line_number(), r.summary());
  }
};

// Runs `body` in a forked child, where process-wide caches start empty; the
// child exits 0 when every check held.
#define IN_FRESH_PROCESS(body)                                                             \
  EXPECT_EXIT(                                                                             \
      {                                                                                    \
        ::testing::TestEventListeners& ls = ::testing::UnitTest::GetInstance()->listeners(); \
        delete ls.Release(ls.default_result_printer());                                    \
        ls.Append(new FailurePrinter);                                                     \
        body;                                                                              \
        std::exit(::testing::Test::HasFailure() ? 1 : 0);                                  \
      },                                                                                   \
      ::testing::ExitedWithCode(0), "")
