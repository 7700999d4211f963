// The tool lists a request carries and the tool-name sets a reply is checked
// against, one of each per kind of step. All are built once per process on
// first read and then shared read-only; callers that change or hand over a
// list copy it.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "tool_registry/tool_definition.hpp"

namespace agent {

// Membership only; iteration is in byte order.
using ToolNameSet = std::set<std::string, std::less<>>;

const ToolList& TOOLS_WITH_REASONING();     // reasoning + catalogue (19)
const ToolList& TOOLS_WITH_AGENT_MEMORY();  // agent_memory + catalogue (19)
const ToolList& TOOLS_WITH_MEMORY();        // memory + catalogue (19)
// The same without new_tab, switch_tab and close_tab (16).
const ToolList& SINGLE_TAB_TOOLS_WITH_REASONING();
const ToolList& SINGLE_TAB_TOOLS_WITH_AGENT_MEMORY();
const ToolList& SINGLE_TAB_TOOLS_WITH_MEMORY();
// index, more, exit_scrape_mode, scratchpad, update_todo, skills (6)
const ToolList& SCRAPE_MODE_TOOLS();

// The names of the main lists plus "dialog"; the scrape list's names alone.
const ToolNameSet& TOOL_NAMES_WITH_REASONING();
const ToolNameSet& TOOL_NAMES_WITH_AGENT_MEMORY();
const ToolNameSet& TOOL_NAMES_WITH_MEMORY();
const ToolNameSet& SCRAPE_MODE_TOOL_NAMES();

// Copies of the elements except objects named new_tab, switch_tab or close_tab.
ToolList without_tab_tools(const ToolList& tools);

// True when the provider, lowercased, is "anthropic", or the API model name,
// lowercased, contains "claude".
bool claude_flag(std::string_view provider, std::string_view api_model_name);

// The main list of a manager: the memory list for speed "fast" (exact), else
// the agent-memory list for Claude models and the reasoning list otherwise;
// in its single-tab form when single_tab is set.
const ToolList& select_main_tools(std::optional<std::string_view> speed, bool claude, bool single_tab);

// The name set and note fields a step's reply is validated with.
struct StepValidationRow {
  const ToolNameSet& names;
  const NoteFields& note_fields;
};
StepValidationRow step_validation_row(bool scrape_step, std::optional<std::string_view> speed, bool claude);

// The list a speed mode sends, as a JSON array: "fast" the memory list,
// "scrape" the scrape-mode list, anything else (or none) the reasoning list;
// rewritten by strict_schema when strict is set.
JsonValue main_tools_debug(std::optional<std::string_view> speed, bool strict);

}  // namespace agent
