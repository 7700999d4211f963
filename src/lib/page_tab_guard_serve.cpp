// Host glue of page_tab_guard_serve, the body the guard child runs.
#include <pybind11/pybind11.h>

#include "browser/launch/page_tab_guard.hpp"
#include "lib/entry.hpp"
#include "lib/registry.hpp"

namespace agent::lib {
namespace {

py::object page_tab_guard_serve_body(const Args& a) {
  // The port is read and checked while the lock is still held, before any native work starts.
  uint16_t port = arg_port(a[0], "port");
  {
    // The lock is released for the whole serve, which can block until another guard watches the
    // port, so other host threads keep running; it is taken back before None is returned.
    py::gil_scoped_release unlocked;
    page_tab_guard_serve(port);
  }
  return py::none();
}

void register_page_tab_guard_serve(py::module_& m) {
  def_function(m, "page_tab_guard_serve", "page_tab_guard_serve(port)",
               "The guard process (browser/page_tab_guard): `python -c` calls this, on\n"
               "that process's main thread, and it returns only when another guard already\n"
               "watches `port`. Off macOS it returns at once.",
               Signature{"page_tab_guard_serve", {{"port", true}}}, page_tab_guard_serve_body);
}

}  // namespace

AGENT_MODULE_NAME(page_tab_guard_serve, register_page_tab_guard_serve);

}  // namespace agent::lib
