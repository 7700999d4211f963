// Host glue of encode_results: the one-line stored form of a step's results.
#include "agent/main_driver/stored_results.hpp"
#include "lib/entry.hpp"
#include "lib/registry.hpp"
#include "lib/stored_format_args.hpp"

namespace agent::lib {
namespace {

py::object encode_results_body(const Args& a) {
  JsonValue value = json_or(a[0], nullptr);
  std::vector<JsonValue> results;
  // An array is encoded item by item. Any other value that json_truthy accepts becomes a one-item
  // list, and a falsy one gives an empty list.
  if (value.is_array()) {
    results.assign(std::make_move_iterator(value.begin()), std::make_move_iterator(value.end()));
  } else if (json_truthy(value)) {
    results.push_back(std::move(value));
  }
  // The stored line goes back to the host as a str.
  return text_to_str(encode_results_array(results));
}

// results is the only parameter and is optional, so the function may be called with no arguments
// at all.
void register_encode_results(py::module_& m) {
  def_function(m, "encode_results", "encode_results(results=None)", "",
               Signature{"encode_results", {{"results"}}}, encode_results_body);
}

}  // namespace

AGENT_MODULE_NAME(encode_results, register_encode_results);

}  // namespace agent::lib
