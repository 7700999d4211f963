#include "lib/py_env.hpp"

#include <gtest/gtest.h>

#include <deque>

extern "C" PyObject* PyInit_agent_native();

namespace {

// Held in a global, not in the environment object: a death test's child
// leaves without the tear-down, and its leak check must still find the
// interpreter reachable.
py::scoped_interpreter* g_interpreter = nullptr;

class EmbeddedPython : public ::testing::Environment {
 public:
  void SetUp() override {
    PyImport_AppendInittab("agent_native", PyInit_agent_native);
    g_interpreter = new py::scoped_interpreter();
    py::module_::import("sys").attr("path").attr("insert")(0, AGENT_SOURCE_DIR "/host");
  }
  void TearDown() override {
    delete g_interpreter;
    g_interpreter = nullptr;
  }
};

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new EmbeddedPython);

}  // namespace

py::dict py_namespace(py::dict extra) {
  py::dict ns;
  ns["__builtins__"] = py::module_::import("builtins");
  ns["agent_native"] = py::module_::import("agent_native");
  for (auto item : extra) ns[item.first] = item.second;
  return ns;
}

void run_py(const std::string& code, py::dict ns) {
  try {
    py::exec(code, ns);
  } catch (py::error_already_set& e) {
    ADD_FAILURE() << e.what();
  }
}

py::module_ scratch_module(const char* name) {
  // A module keeps a pointer to its definition, so the definitions live as
  // long as the process (the interpreter is finalised before they go).
  static std::deque<PyModuleDef> defs;
  PyModuleDef& def = defs.emplace_back(PyModuleDef{PyModuleDef_HEAD_INIT, name, nullptr, -1, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr});
  return py::reinterpret_steal<py::module_>(PyModule_Create(&def));
}
