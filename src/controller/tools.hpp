// Every tool the router serves, with one signature: the controller (scanner
// handle, note paths, flags), the action (parameters read with `action_arg`)
// and the mapping copy the router took for this action. A message Error is
// shown to the model as the tool's error result; a host Error passes up.
#pragma once

#include "controller/controller.hpp"

namespace agent {

#define AGENT_TOOL(name) \
  ToolOutcome name(Controller& controller, const JsonValue& action, const MappingRef& mapping)

// pointer and keys
AGENT_TOOL(click_tool);
AGENT_TOOL(hold_click_tool);
AGENT_TOOL(keyboard_tool);
// dialogs, tabs, wait, done, scrape-mode moves
AGENT_TOOL(dialog_tool);
AGENT_TOOL(new_tab_tool);
AGENT_TOOL(close_tab_tool);
AGENT_TOOL(switch_tab_tool);
AGENT_TOOL(update_tab_tool);
AGENT_TOOL(navigate_tab_tool);
AGENT_TOOL(wait_tool);
AGENT_TOOL(done_tool);
AGENT_TOOL(more_tool);
AGENT_TOOL(exit_scrape_mode_tool);
// input, scroll, notes, skills
AGENT_TOOL(input_tool);
AGENT_TOOL(scroll_tool);
AGENT_TOOL(scratchpad_tool);
AGENT_TOOL(todo_list_tool);
AGENT_TOOL(update_todo_tool);
AGENT_TOOL(skills_tool);
// scripts, scrape reads, index store (the router picks run_script_action or run_script_scrape by "script_type")
AGENT_TOOL(run_script_action);
AGENT_TOOL(run_script_scrape);
AGENT_TOOL(index_tool);
AGENT_TOOL(index_read_tool);

#undef AGENT_TOOL

// The router's answer for a name it does not serve.
std::string no_handler_message(std::string_view name);

}  // namespace agent
