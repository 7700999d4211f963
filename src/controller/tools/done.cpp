// The done tool: ends the task with the model's summary and takes the page
// cursor away.
#include "browser/overlay/cursor.hpp"
#include "common/text.hpp"
#include "controller/tools.hpp"

namespace agent {

ToolOutcome done_tool(Controller& controller, const JsonValue& action, const MappingRef&) {
  // The cursor is commentary: a poisoned state only leaves it drawn.
  if (auto locked = lock_scanner_state(controller.scanner)) hide_cursor(**locked);
  const JsonValue value = action_arg(action, "value");
  std::string summary = json_truthy(value) ? std::string(trim(value_text(value))) : std::string();
  if (summary.empty()) summary = "Task completed";
  JsonValue result{{"status", "success"}, {"action", "done"}, {"tool", "done"}, {"summary", summary}};
  return ToolOutcome(std::move(result), ToolEffect{ToolEffect::Kind::done, std::move(summary)});
}

}  // namespace agent
