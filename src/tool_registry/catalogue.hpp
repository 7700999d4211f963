// The 18 tools through which the model works on the browser and keeps its own
// records, behind the note tool of the list being built.
#pragma once

#include "tool_registry/tool_definition.hpp"

namespace agent {

// A copy of `note_tool` first when one is given, then new_tab, switch_tab,
// close_tab, update_tab, navigate_tab, click, hold_click, input, keyboard,
// run_script, scroll, wait, scratchpad, todo_list, update_todo, skills,
// index_read, done. Every catalogue field is required.
ToolList tool_catalogue(const ToolDefinition* note_tool);

}  // namespace agent
