// The router: one action, by its tool name, to the tool that serves it.
#include <array>

#include "common/text.hpp"
#include "controller/runner.hpp"
#include "controller/tools.hpp"

namespace agent {

namespace {

constexpr StoreGate kBound = StoreGate::bound_tab;

// One row per tool. The page tools that act where the popup or the Web Store
// would take the input are gated; the ones that change the page settle.
constexpr std::array<ToolRoute, 22> kRoutes{{
    {.name = "more", .handler = more_tool, .popup_gate = true},
    {.name = "wait", .handler = wait_tool},
    {.name = "done", .handler = done_tool},
    {.name = "click", .handler = click_tool, .popup_gate = true, .store_gate = kBound, .settles = true},
    {.name = "input", .handler = input_tool, .popup_gate = true, .store_gate = kBound, .settles = true},
    {.name = "index", .handler = index_tool},
    {.name = "dialog", .handler = dialog_tool, .settles = true, .answers_popup = true},
    {.name = "skills", .handler = skills_tool},
    {.name = "scroll", .handler = scroll_tool, .popup_gate = true, .store_gate = kBound, .settles = true},
    {.name = "new_tab", .handler = new_tab_tool, .tab_list_tool = true},
    {.name = "keyboard", .handler = keyboard_tool, .popup_gate = true, .store_gate = kBound, .settles = true},
    {.name = "close_tab", .handler = close_tab_tool, .tab_list_tool = true},
    {.name = "todo_list", .handler = todo_list_tool},
    {.name = "switch_tab", .handler = switch_tab_tool, .tab_list_tool = true},
    {.name = "update_tab", .handler = update_tab_tool, .popup_gate = true},
    {.name = "hold_click", .handler = hold_click_tool, .popup_gate = true, .store_gate = kBound, .settles = true},
    {.name = "run_script", .handler = run_script_tool, .store_gate = StoreGate::named_tab, .settles = true},
    {.name = "index_read", .handler = index_read_tool},
    {.name = "scratchpad", .handler = scratchpad_tool},
    {.name = "update_todo", .handler = update_todo_tool},
    {.name = "navigate_tab", .handler = navigate_tab_tool, .popup_gate = true},
    {.name = "exit_scrape_mode", .handler = exit_scrape_mode_tool},
}};

// Ctrl-C during one of the tool's browser waits ended that wait with a
// message; the host's exception goes up in place of the tool's outcome.
std::optional<Error> take_interrupt(Controller& controller) {
  if (!controller.scanner) return std::nullopt;
  auto locked = lock_scanner_state(controller.scanner);
  if (!locked) return std::nullopt;
  return (**locked).cdp.take_interrupt();
}

}  // namespace

std::span<const ToolRoute> tool_routes() { return kRoutes; }

const ToolRoute* find_route(std::string_view name) {
  for (const ToolRoute& route : kRoutes) {
    if (route.name == name) return &route;
  }
  return nullptr;
}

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
  for (const ToolRoute& route : routes) {
    if (route.name != name) continue;
    if (controller.single_tab && route.tab_list_tool) return error_result(name, kSingleTabRefusal);
    ToolOutcome outcome = route.handler(controller, action, *mapping);
    if (auto raised = take_interrupt(controller)) return std::move(*raised);
    if (outcome) return outcome;
    if (outcome.error().is_host()) return std::move(outcome).error();
    return error_result(name, std::move(outcome).error().message);
  }
  return error_result(name, no_handler_message(name));
}

}  // namespace agent
