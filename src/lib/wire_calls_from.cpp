// Host glue of wire_calls_from: validated tool calls in the provider's form.
#include "agent/main_driver/stored_step.hpp"
#include "lib/entry.hpp"
#include "lib/registry.hpp"
#include "lib/stored_format_args.hpp"
#include "lib/values.hpp"

namespace agent::lib {
namespace {

py::object wire_calls_from_body(const Args& a) {
  Result<std::vector<WireToolCall>> wired = wire_calls(json_or(a[0], JsonValue::array()));
  if (!wired.ok()) {
    // A missing key is the host's KeyError, with the key's quoted name.
    PyErr_SetObject(PyExc_KeyError, text_to_str(wired.error().message).ptr());
    throw py::error_already_set();
  }
  py::list out;
  for (const WireToolCall& call : *wired) out.append(json_to_py(call));
  return out;
}

void register_wire_calls_from(py::module_& m) {
  def_function(m, "wire_calls_from", "wire_calls_from(calls=None)", "",
               Signature{"wire_calls_from", {{"calls"}}}, wire_calls_from_body);
}

}  // namespace

AGENT_MODULE_NAME(wire_calls_from, register_wire_calls_from);

}  // namespace agent::lib
