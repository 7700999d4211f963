// Host glue of bridge_test: the harness runs without the interpreter lock,
// taking it back only for the web folder and to look for Ctrl-C; its system
// failures become the host's OSError.
#include <Python.h>
#include <pybind11/pybind11.h>

#include "browser/bridge/bridge_harness.hpp"
#include "lib/bridge_host.hpp"
#include "lib/entry.hpp"
#include "lib/errors.hpp"
#include "lib/host_package.hpp"
#include "lib/registry.hpp"

namespace agent::lib {
namespace {

// Ctrl-C poll: takes the interpreter lock for the check only.
Result<bool> ctrl_c_pressed() {
  PyGILState_STATE state = PyGILState_Ensure();
  Result<bool> out = false;
  if (PyErr_CheckSignals() != 0) {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
      PyErr_Clear();
      out = true;
    } else {
      out = fetch_host_error();
    }
  }
  PyGILState_Release(state);
  return out;
}

void register_bridge_test(py::module_& m) {
  def_function(
      m, "bridge_test", "bridge_test(chrome_args=None, profile=None)",
      "`sh Vornesk/web/browser/VorneskBridge/test.command` runs this from the repo\n"
      "root: stage the extension, write its config.json, restart Chrome with it and\n"
      "serve the bridge until Ctrl-C. The owner's run passes nothing and gets his own\n"
      "Chrome (Default profile). Tests pass `profile` (a user data folder for a\n"
      "separate Chrome) and `chrome_args` (extra switches, such as a debugging port,\n"
      "which branded Chrome ignores on the default profile).",
      {"bridge_test", {{"chrome_args"}, {"profile"}}}, [](const Args& a) -> Result<py::object> {
        bridge::HarnessOptions options{extract_chrome_args(a[0]), arg_opt_path(a[1], "profile"), [] {
                                         py::gil_scoped_acquire locked;
                                         return web_dir();
                                       }};
        Result<void> ran = [&] {
          py::gil_scoped_release unlocked;
          return bridge::run_bridge_harness(options, ctrl_c_pressed);
        }();
        if (!ran && ran.error().is(ErrorKind::kIo)) raise_os_error(ran.error());
        if (!ran) return std::move(ran).error();
        return py::none();
      });
}

}  // namespace
AGENT_MODULE_NAME(bridge_test, register_bridge_test);
}  // namespace agent::lib
