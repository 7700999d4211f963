// The module entry: PyInit_agent_native creates the module once per process,
// refuses a second interpreter, and registers the module's names in their
// fixed order. The bodies live in the glue files (see registry.hpp).
#include <Python.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>

#include "common/host_hooks.hpp"
#include "lib/errors.hpp"
#include "lib/host_package.hpp"
#include "lib/registry.hpp"

namespace py = pybind11;

namespace agent::lib {
namespace {

// The module's attributes, in the order they are added. ScannerError and
// CHROME_PORT are the frame's own; every other name is added only when its
// glue file is linked in.
constexpr const char* kAttributes[] = {
    "ScannerError",
    "CHROME_PORT",
    "BrowserScanner",
    "launch_chrome",
    "stage_bridge",
    "Bridge",
    "bridge_test",
    "is_blank_page",
    "blank_html",
    "ensure_tab",
    "page_tab_guard_serve",
    "AgentService",
    "LLMManager",
    "_tool_calls_to_steps_debug",
    "_main_tools_debug",
    "AgentResponseFormatter",
    "_route_action_debug",
    "compression_dump",
    "compression_entry",
    "decode_step",
    "encode_step",
    "decode_results",
    "encode_results",
    "wire_calls_from",
    "snapshot_turn",
    "_looks_native",
};
static_assert(std::size(kAttributes) == 26);

constexpr int kChromePort = 9222;

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "agent_native",  // m_name
    "",              // m_doc
    0,               // m_size: no per-module state
    nullptr,         // m_methods: every function is added by the registration
    nullptr, nullptr, nullptr, nullptr,
};

std::atomic<int64_t> g_interpreter_id{-1};
std::atomic<PyObject*> g_module{nullptr};
std::mutex g_init_mu;

py::list all_list(py::module_& m) {
  if (!py::hasattr(m, "__all__")) m.attr("__all__") = py::list();
  py::object all = m.attr("__all__");
  if (!PyList_Check(all.ptr())) throw py::type_error("__all__ must be a list");
  return py::reinterpret_borrow<py::list>(all);
}

void add_name(py::module_& m, const char* name, py::handle value) {
  all_list(m).append(name);
  m.attr(name) = value;
}

// Long native waits ask the host for pending signals (Ctrl-C) through this
// hook; it takes the interpreter lock for the moment of the check.
std::optional<Error> check_host_signals() {
  if (!Py_IsInitialized()) return std::nullopt;
  PyGILState_STATE state = PyGILState_Ensure();
  std::optional<Error> out;
  if (PyErr_CheckSignals() != 0) out = fetch_host_error();
  PyGILState_Release(state);
  return out;
}

void register_names(py::module_& m) {
  // Doc strings carry their own text signatures ("name(args)\n--\n\n...").
  py::options options;
  options.disable_function_signatures();

  std::string_view mistake = registration_mistake(std::begin(kAttributes), std::end(kAttributes));
  if (!mistake.empty())
    throw std::runtime_error("unknown or repeated module name registration: " + std::string(mistake));

  add_name(m, "ScannerError", scanner_error_type());
  add_name(m, "CHROME_PORT", py::int_(kChromePort));
  for (size_t i = 2; i < std::size(kAttributes); ++i) {
    const char* name = kAttributes[i];
    RegisterFn fn = registered_function(name);
    if (!fn) continue;
    fn(m);
    if (!py::hasattr(m, name))
      throw std::runtime_error(std::string("registration of ") + name + " set no attribute");
    all_list(m).append(name);
  }
}

PyObject* init_module() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  int64_t id = PyInterpreterState_GetID(interp);
  if (id == -1) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return nullptr;
  }
  int64_t expected = -1;
  if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "agent_native does not support subinterpreters: it is already loaded in "
                    "another interpreter of this process");
    return nullptr;
  }
  if (PyObject* m = g_module.load(std::memory_order_acquire)) return Py_NewRef(m);

  // Two imports under different names (the package path and the bare name)
  // may race; the second waits without holding the interpreter lock.
  PyThreadState* ts = PyEval_SaveThread();
  std::lock_guard<std::mutex> lk(g_init_mu);
  PyEval_RestoreThread(ts);
  if (PyObject* m = g_module.load(std::memory_order_acquire)) return Py_NewRef(m);

  PYBIND11_ENSURE_INTERNALS_READY
  PyObject* raw = PyModule_Create(&g_module_def);
  if (!raw) return nullptr;
  py::module_ m = py::reinterpret_steal<py::module_>(raw);
  try {
    if (!panic_exception_type()) throw std::runtime_error("could not create PanicException");
    register_names(m);
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }
  agent::set_signal_check(check_host_signals);
  agent::set_interrupt_test(is_host_interrupt);
  agent::set_data_root_hook(host_data_root);
  PyObject* kept = m.release().ptr();  // one reference kept for the life of the process
  g_module.store(kept, std::memory_order_release);
  return Py_NewRef(kept);
}

}  // namespace
}  // namespace agent::lib

extern "C" PYBIND11_EXPORT PyObject* PyInit_agent_native() {
  PYBIND11_CHECK_PYTHON_VERSION
  return agent::lib::init_module();
}
