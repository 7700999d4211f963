// Host glue of decode_results: any tool_responses entry as the messages it
// replays to the model.
#include "agent/main_driver/stored_results.hpp"
#include "lib/entry.hpp"
#include "lib/registry.hpp"
#include "lib/stored_format_args.hpp"
#include "lib/values.hpp"

namespace agent::lib {
namespace {

py::object decode_results_body(const Args& a) {
  py::list out;
  for (const JsonValue& message : decode_results_text(text_unless_falsy(a[0]))) {
    out.append(json_to_py(message));
  }
  return out;
}

void register_decode_results(py::module_& m) {
  def_function(m, "decode_results", "decode_results(raw=None)", "",
               Signature{"decode_results", {{"raw"}}}, decode_results_body);
}

}  // namespace

AGENT_MODULE_NAME(decode_results, register_decode_results);

}  // namespace agent::lib
