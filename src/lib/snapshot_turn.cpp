// Host glue of snapshot_turn: the readable (legacy) picture of a turn.
#include "agent/main_driver/legacy_step.hpp"
#include "lib/entry.hpp"
#include "lib/registry.hpp"
#include "lib/stored_format_args.hpp"

namespace agent::lib {
namespace {

py::object snapshot_turn_body(const Args& a) {
  // No truth test here: the integer 0 is the text "0".
  std::string text = a[0].is_none() ? std::string() : arg_text(a[0]);
  JsonValue calls = json_or(a[1], JsonValue::array());
  return text_to_str(to_json_pretty(snapshot_legacy_step(text, calls)));
}

void register_snapshot_turn(py::module_& m) {
  def_function(m, "snapshot_turn", "snapshot_turn(text, calls)", "",
               Signature{"snapshot_turn", {{"text", true}, {"calls", true}}}, snapshot_turn_body);
}

}  // namespace

AGENT_MODULE_NAME(snapshot_turn, register_snapshot_turn);

}  // namespace agent::lib
