// The router: one action, by its tool name, to the tool that serves it.
#include <array>

#include "common/text.hpp"
#include "controller/runner.hpp"
#include "controller/tools.hpp"

namespace agent {

namespace {

constexpr const char* kRunScriptType =
    "run_script's `type` is \"action\" (do something in the page) or \"scrape\" (read data out of it)";

ToolOutcome run_script_tool(Controller& controller, const JsonValue& action, const MappingRef& mapping) {
  return run_script_route(controller, action, mapping, run_script_action, run_script_scrape);
}

constexpr std::array<ToolRoute, 22> kRoutes{{
    {"more", more_tool},
    {"wait", wait_tool},
    {"done", done_tool},
    {"click", click_tool},
    {"input", input_tool},
    {"index", index_tool},
    {"dialog", dialog_tool},
    {"skills", skills_tool},
    {"scroll", scroll_tool},
    {"new_tab", new_tab_tool},
    {"keyboard", keyboard_tool},
    {"close_tab", close_tab_tool},
    {"todo_list", todo_list_tool},
    {"switch_tab", switch_tab_tool},
    {"update_tab", update_tab_tool},
    {"hold_click", hold_click_tool},
    {"run_script", run_script_tool},
    {"index_read", index_read_tool},
    {"scratchpad", scratchpad_tool},
    {"update_todo", update_todo_tool},
    {"navigate_tab", navigate_tab_tool},
    {"exit_scrape_mode", exit_scrape_mode_tool},
}};

bool is_tab_tool(std::string_view name) {
  return name == "new_tab" || name == "close_tab" || name == "switch_tab";
}

// Ctrl-C during one of the tool's browser waits ended that wait with a
// message; the host's exception goes up in place of the tool's outcome.
std::optional<Error> take_interrupt(Controller& controller) {
  if (!controller.scanner) return std::nullopt;
  auto locked = lock_scanner_state(controller.scanner);
  if (!locked) return std::nullopt;
  return (**locked).cdp.take_interrupt();
}

}  // namespace

ToolOutcome run_script_route(Controller& controller, const JsonValue& action, const MappingRef& mapping,
                             ToolHandler action_tool, ToolHandler scrape_tool) {
  JsonValue type = action_arg(action, "script_type");
  const std::string sub = to_lower(trim(value_text_if_truthy(&type)));
  if (sub == "action") return action_tool(controller, action, mapping);
  if (sub == "scrape") return scrape_tool(controller, action, mapping);
  return Error(kRunScriptType);
}

std::span<const ToolRoute> tool_routes() { return kRoutes; }

std::string router_tool_name(const JsonValue& action) {
  if (!action.is_object()) return std::string();
  auto type = action.find("type");
  if (type == action.end() || !json_truthy(*type)) return std::string();
  return std::string(trim(value_text(*type)));
}

JsonValue error_result(const JsonValue& tool, std::string message) {
  JsonValue out = JsonValue::object();
  out["status"] = "error";
  out["tool"] = tool;
  out["message"] = std::move(message);
  return out;
}

ToolOutcome dispatch_action(Controller& controller, const JsonValue& action) {
  return dispatch_action_over(controller, action, kRoutes);
}

ToolOutcome dispatch_action_over(Controller& controller, const JsonValue& action,
                                 std::span<const ToolRoute> routes) {
  const std::string name = router_tool_name(action);
  // The mapping this action resolves against: a scan that replaces the
  // controller's mapping meanwhile does not reach it.
  auto mapping = controller.locked_element_mapping();
  if (!mapping) return error_result(name, mapping.error().message);
  if (controller.single_tab && is_tab_tool(name)) return error_result(name, kSingleTabRefusal);

  for (const ToolRoute& route : routes) {
    if (route.name != name) continue;
    ToolOutcome outcome = route.handler(controller, action, *mapping);
    if (auto raised = take_interrupt(controller)) return std::move(*raised);
    if (outcome) return outcome;
    if (outcome.error().is_host()) return std::move(outcome).error();
    return error_result(name, std::move(outcome).error().message);
  }
  return error_result(name, no_handler_message(name));
}

}  // namespace agent
