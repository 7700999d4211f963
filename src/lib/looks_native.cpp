// Host glue of _looks_native: whether a history entry is a native stored turn.
#include "agent/main_driver/stored_step.hpp"
#include "lib/entry.hpp"
#include "lib/registry.hpp"

namespace agent::lib {
namespace {

py::object looks_native_body(const Args& a) { return py::bool_(looks_native(arg_text(a[0]))); }

void register_looks_native(py::module_& m) {
  def_function(m, "_looks_native", "_looks_native(raw)", "", Signature{"_looks_native", {{"raw", true}}},
               looks_native_body);
}

}  // namespace

AGENT_MODULE_NAME(_looks_native, register_looks_native);

}  // namespace agent::lib
