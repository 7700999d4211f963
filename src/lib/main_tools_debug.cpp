// Host glue of _main_tools_debug.
#include <pybind11/pybind11.h>

#include "lib/entry.hpp"
#include "lib/registry.hpp"
#include "lib/values.hpp"
#include "tool_registry/tool_lists.hpp"

namespace agent::lib {
namespace {

// speed is optional text, passed on as a view into the local string, which lives until the call
// returns.
py::object main_tools_debug_body(const Args& a) {
  std::optional<std::string> speed = arg_opt_str(a[0], "speed");
  // strict is false when not given, so both parameters may be left out.
  bool strict = a.given(1) ? arg_bool(a[1], "strict") : false;
  JsonValue tools = main_tools_debug(speed ? std::optional<std::string_view>(*speed) : std::nullopt, strict);
  return json_to_py(tools);
}

void register_main_tools_debug(py::module_& m) {
  def_function(m, "_main_tools_debug", "_main_tools_debug(speed=None, strict=False)",
               "The tool registry a speed mode sends (quality unless \"fast\", \"scrape\" for the\n"
               "scraping mode's own list), for tests; with `strict`, as the OpenAI strict\n"
               "dialect rewrites it.",
               Signature{"_main_tools_debug", {{"speed"}, {"strict"}}}, main_tools_debug_body);
}

}  // namespace

// Runs at static initialization; the function is added only because module.cpp lists
// _main_tools_debug in its table.
AGENT_MODULE_NAME(_main_tools_debug, register_main_tools_debug);

}  // namespace agent::lib
