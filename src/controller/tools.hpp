// Every tool the router serves, with one signature: the controller (scanner
// handle, note paths, flags), the action (parameters read with `action_arg`)
// and the mapping copy the router took for this action. A message Error is
// shown to the model as the tool's error result; a host Error passes up.
// Each body lives in src/controller/tools/<its name or family>.cpp; its row
// (name and rules) is in router.cpp.
#pragma once

#include "controller/controller.hpp"

namespace agent {

using ToolHandler = ToolOutcome (*)(Controller&, const JsonValue&, const MappingRef&);

#define AGENT_TOOL(name) \
  ToolOutcome name(Controller& controller, const JsonValue& action, const MappingRef& mapping)

// click.cpp, keyboard.cpp, input.cpp, scroll.cpp
AGENT_TOOL(click_tool);
AGENT_TOOL(hold_click_tool);
AGENT_TOOL(keyboard_tool);
AGENT_TOOL(input_tool);
AGENT_TOOL(scroll_tool);
// dialog.cpp, tabs.cpp, wait.cpp, done.cpp
AGENT_TOOL(dialog_tool);
AGENT_TOOL(new_tab_tool);
AGENT_TOOL(close_tab_tool);
AGENT_TOOL(switch_tab_tool);
AGENT_TOOL(update_tab_tool);
AGENT_TOOL(navigate_tab_tool);
AGENT_TOOL(wait_tool);
AGENT_TOOL(done_tool);
// notes.cpp, skills.cpp
AGENT_TOOL(scratchpad_tool);
AGENT_TOOL(todo_list_tool);
AGENT_TOOL(update_todo_tool);
AGENT_TOOL(skills_tool);
// run_script.cpp: run_script_tool picks run_script_action, or
// run_script_scrape (scrape_mode.cpp) by "script_type"
AGENT_TOOL(run_script_tool);
AGENT_TOOL(run_script_action);
// scrape_mode.cpp, index.cpp
AGENT_TOOL(run_script_scrape);
AGENT_TOOL(more_tool);
AGENT_TOOL(exit_scrape_mode_tool);
AGENT_TOOL(index_tool);
AGENT_TOOL(index_read_tool);

#undef AGENT_TOOL

// run_script's two bodies, picked by "script_type" ("action" or "scrape",
// trimmed and lower-cased); anything else is the type message.
ToolOutcome run_script_route(Controller& controller, const JsonValue& action, const MappingRef& mapping,
                             ToolHandler action_tool, ToolHandler scrape_tool);

// The router's answer for a name it does not serve.
std::string no_handler_message(std::string_view name);

}  // namespace agent
