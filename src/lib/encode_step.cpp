// Host glue of encode_step: the one-line stored form of a turn.
#include "agent/main_driver/stored_step.hpp"
#include "lib/entry.hpp"
#include "lib/registry.hpp"
#include "lib/stored_format_args.hpp"

namespace agent::lib {
namespace {

py::object encode_step_body(const Args& a) {
  std::string text = text_unless_falsy(a[0]);
  JsonValue calls = json_or(a[1], JsonValue::array());
  std::optional<JsonValue> meta;
  // meta reaches encode_native_step only when it is given and not None. Otherwise the encoder gets
  // a null pointer, which is not the same as a JSON null value.
  if (a.present(2)) meta = json_or(a[2], nullptr);
  return text_to_str(encode_native_step(text, calls, meta ? &*meta : nullptr));
}

// text and calls must be given, by position or by keyword; meta may be left out.
void register_encode_step(py::module_& m) {
  def_function(m, "encode_step", "encode_step(text, calls, meta=None)", "",
               Signature{"encode_step", {{"text", true}, {"calls", true}, {"meta"}}},
               encode_step_body);
}

}  // namespace

AGENT_MODULE_NAME(encode_step, register_encode_step);

}  // namespace agent::lib
