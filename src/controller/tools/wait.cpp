// The wait tool: answers the pause it was asked for; the batch runner and the
// agent loop do the sleeping.
#include "controller/element.hpp"
#include "controller/pause.hpp"
#include "controller/tools.hpp"
#include "controller/tools/tabs.hpp"

namespace agent {

ToolOutcome wait_tool(Controller&, const JsonValue& action, const MappingRef&) {
  const double seconds = wait_seconds(action_arg(action, "value"));
  JsonValue result{{"status", "success"},
                   {"tool", "wait"},
                   {"duration", seconds},
                   {"message", "waiting " + format_seconds(seconds) + "s"}};
  const double pause = pause_seconds(result);
  return ToolOutcome(std::move(result), ToolEffect{ToolEffect::Kind::wait, {}, pause});
}

}  // namespace agent
