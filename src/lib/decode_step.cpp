// Host glue of decode_step: a stored turn read back as {"content",
// "tool_calls", "meta"}; any other text is an older entry.
#include "agent/main_driver/stored_step.hpp"
#include "lib/entry.hpp"
#include "lib/registry.hpp"
#include "lib/values.hpp"

namespace agent::lib {
namespace {

py::object decode_step_body(const Args& a) {
  DecodedStep d = decode_native_step(arg_text(a[0]));
  py::dict out;
  out["content"] = json_to_py(JsonValue(std::move(d.content)));
  out["tool_calls"] = json_to_py(d.tool_calls);
  out["meta"] = json_to_py(d.provider_meta);
  return out;
}

void register_decode_step(py::module_& m) {
  def_function(m, "decode_step", "decode_step(raw)", "", Signature{"decode_step", {{"raw", true}}},
               decode_step_body);
}

}  // namespace

AGENT_MODULE_NAME(decode_step, register_decode_step);

}  // namespace agent::lib
