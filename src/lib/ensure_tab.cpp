// Host glue of ensure_tab.
#include <pybind11/pybind11.h>

#include "browser/launch/window.hpp"
#include "lib/entry.hpp"
#include "lib/registry.hpp"

namespace agent::lib {
namespace {

py::object ensure_tab_body(const Args& a) {
  uint16_t port = arg_port(a[0], "port");
  // The false value only gives the Result something to hold until the unlocked block below assigns
  // the real outcome.
  Result<bool> opened = false;
  {
    // The interpreter lock is released while ensure_tab works with the browser on the given port.
    // The Result is read only after the block ends and the lock is held again.
    py::gil_scoped_release unlocked;
    opened = ensure_tab(port);
  }
  if (!opened.ok()) raise_error(opened.error());
  return py::bool_(*opened);
}

void register_ensure_tab(py::module_& m) {
  def_function(m, "ensure_tab", "ensure_tab(port)",
               "Guarantee the browser has a tab for the agent to work in.",
               Signature{"ensure_tab", {{"port", true}}}, ensure_tab_body);
}

}  // namespace

AGENT_MODULE_NAME(ensure_tab, register_ensure_tab);

}  // namespace agent::lib
