// Host glue of _tool_calls_to_steps_debug.
#include <pybind11/pybind11.h>

#include "lib/entry.hpp"
#include "lib/registry.hpp"
#include "lib/values.hpp"
#include "tool_registry/validation.hpp"

namespace agent::lib {
namespace {

py::object tool_calls_to_steps_debug_body(const Args& a) {
  // A None tool_calls reaches the converter as JSON null and never goes through arg_json.
  JsonValue calls = a[0].is_none() ? JsonValue() : arg_json(a[0], "tool_calls");
  std::optional<std::string> speed = arg_opt_str(a[1], "speed");
  // The view points into speed, which lives past the call it is passed to.
  JsonValue steps =
      tool_calls_to_steps_debug(calls, speed ? std::optional<std::string_view>(*speed) : std::nullopt);
  // The returned steps come back as host lists and dicts through json_to_py.
  return json_to_py(steps);
}

void register_tool_calls_to_steps_debug(py::module_& m) {
  def_function(m, "_tool_calls_to_steps_debug", "_tool_calls_to_steps_debug(tool_calls, speed=None)", "",
               Signature{"_tool_calls_to_steps_debug", {{"tool_calls", true}, {"speed"}}},
               tool_calls_to_steps_debug_body);
}

}  // namespace

AGENT_MODULE_NAME(_tool_calls_to_steps_debug, register_tool_calls_to_steps_debug);

}  // namespace agent::lib
