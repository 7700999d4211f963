// Host glue of _route_action_debug: one batch of actions on a BrowserScanner
// through a controller of its own, without the agent loop.
#include <pybind11/pybind11.h>

#include <filesystem>

#include "controller/controller.hpp"
#include "lib/browser_scanner_host.hpp"
#include "lib/entry.hpp"
#include "lib/host_package.hpp"
#include "lib/registry.hpp"
#include "lib/values.hpp"

namespace agent::lib {
namespace {

// Checks the scanner argument by type, then builds a new controller on the package's web
// directory, copies the scanner's current element mapping into it, and runs the actions as one
// batch, with the lock released around each native step.
Result<py::object> route_action_debug_body(const Args& a) {
  py::handle scanner_arg = a[0];
  if (!py::isinstance<ScannerObject>(scanner_arg)) {
    raise_host(PyExc_TypeError, std::string("argument 'scanner': '") + Py_TYPE(scanner_arg.ptr())->tp_name +
                                    "' object cannot be converted to 'BrowserScanner'");
  }
  (void)arg_opt_str(a[2], "application_name");  // checked, not used
  // The handle is copied out of the host object so it can be used while the lock is released
  // below.
  ScannerHandle scanner = scanner_arg.cast<ScannerObject&>().inner;

  auto web = web_dir();
  if (!web) return std::move(web).error();
  auto made = [&] {
    py::gil_scoped_release unlocked;
    return Controller::create(std::filesystem::path(*web), std::nullopt, false, scanner, nullptr);
  }();
  // A failed controller creation is raised as OSError with its message, while a web_dir failure is
  // returned as its Error.
  if (!made) raise_host(PyExc_OSError, made.error().message);
  std::shared_ptr<Controller> controller = std::move(*made);

  auto mapping = [&]() -> Result<JsonValue> {
    py::gil_scoped_release unlocked;
    auto state = lock_scanner_state(scanner);
    // A poisoned scanner state gives its standard message, which is then raised as RuntimeError.
    if (!state) return Error(ScannerState::poisoned_message());
    return (**state).mapping;
  }();
  if (!mapping) raise_host(PyExc_RuntimeError, mapping.error().message);
  controller->set_element_mapping(std::move(*mapping));

  // The actions are converted while the lock is held, since py_to_json reads host objects.
  JsonValue actions = py_to_json(a[1]);
  auto result = [&] {
    py::gil_scoped_release unlocked;
    return run_action_batch(*controller, actions);
  }();
  // A batch error is returned as an Error; on success only the batch's result field is converted
  // back.
  if (!result) return std::move(result).error();
  return json_to_py(result->result);
}

void register_route_action_debug(py::module_& m) {
  def_function(m, "_route_action_debug", "_route_action_debug(scanner, actions, application_name=None)", "",
               Signature{"_route_action_debug", {{"scanner", true}, {"actions", true}, {"application_name"}}},
               route_action_debug_body);
}

}  // namespace

AGENT_MODULE_NAME(_route_action_debug, register_route_action_debug);

}  // namespace agent::lib
