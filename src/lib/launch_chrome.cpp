// Host glue of launch_chrome: for a visible browser, start the page-tab guard
// first (it keeps the agent's browser from taking the focus), then launch or
// attach Chrome with the interpreter lock released.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "browser/launch/launch.hpp"
#include "browser/launch/page_tab_guard.hpp"
#include "common/fs.hpp"
#include "lib/entry.hpp"
#include "lib/host_package.hpp"
#include "lib/registry.hpp"

namespace agent::lib {
namespace {

constexpr uint16_t kDefaultPort = 9222;

// The interpreter that runs the guard: this host's own, unless the host
// package is a frozen build (IS_COMPILED), which cannot run `python -c`.
// Any failure gives the empty text, which starts no guard.
std::string guard_interpreter() {
  try {
    py::object compiled = py::module_::import("Vornesk").attr("IS_COMPILED");
    if (compiled.ptr() == Py_True) return "";
    if (compiled.ptr() != Py_False) throw py::type_error("IS_COMPILED is not a bool");
  } catch (py::error_already_set&) {
  } catch (const py::builtin_exception&) {
  }
  try {
    py::object executable = py::module_::import("sys").attr("executable");
    py::object path = py::reinterpret_steal<py::object>(PyOS_FSPath(executable.ptr()));
    if (!path) throw py::error_already_set();
    if (!PyUnicode_Check(path.ptr())) return "";
    py::object bytes = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), PyBytes_GET_SIZE(bytes.ptr()));
  } catch (py::error_already_set&) {
    return "";
  }
}

// The folder that holds the host package: two levels above the web folder.
std::string guard_import_folder() {
  auto web = web_dir();
  if (!web.ok()) return "";
  auto package = path_parent(*web);
  if (!package) return "";
  auto root = path_parent(*package);
  return root ? root->string() : "";
}

py::object launch_chrome_body(const Args& a) {
  uint16_t port = a.given(0) ? arg_port(a[0], "port") : kDefaultPort;
  bool headless = a.given(1) ? arg_bool(a[1], "headless") : false;
  std::optional<std::string> profile_dir = arg_opt_path(a[2], "profile_dir");

  if (!headless) {
    std::string python = guard_interpreter();
    std::string folder = guard_import_folder();
    Result<void> spawned;
    {
      py::gil_scoped_release unlocked;
      spawned = spawn_page_tab_guard(port, python, folder);
    }
    if (!spawned.ok()) raise_error(spawned.error());
  }

  LaunchSettings settings{profile_dir, port, headless};
  Result<bool> launched = false;
  {
    py::gil_scoped_release unlocked;
    launched = launch_or_attach_chrome(port, headless, settings);
  }
  if (!launched.ok()) raise_error(launched.error());
  return py::bool_(*launched);
}

void register_launch_chrome(py::module_& m) {
  def_function(m, "launch_chrome", "launch_chrome(port=..., headless=False, profile_dir=None)",
               "Open the CDP session the whole run hangs off. True if we launched it.\n"
               "Already listening -> attach to what is there, so a browser the user\n"
               "already has open (or a previous run's) is reused rather than duplicated.",
               Signature{"launch_chrome", {{"port"}, {"headless"}, {"profile_dir"}}},
               launch_chrome_body);
}

}  // namespace

AGENT_MODULE_NAME(launch_chrome, register_launch_chrome);

}  // namespace agent::lib
