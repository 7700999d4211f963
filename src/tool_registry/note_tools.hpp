// The note tools (the model's per-step notes), the dialog tool and the
// scrape-mode tools, with the note-field lists that validation reads the
// step's notes by. Each value is built once per process on first read and
// then shared read-only; callers that need to change one copy it.
#pragma once

#include "tool_registry/tool_definition.hpp"

namespace agent {

const NoteFields& REASONING_FIELDS();     // thinking, memory, next_goal
const NoteFields& AGENT_MEMORY_FIELDS();  // memory, next_goal
const NoteFields& MEMORY_FIELDS();        // next_goal

const ToolDefinition& REASONING_TOOL();     // "thinking" is optional
const ToolDefinition& AGENT_MEMORY_TOOL();
const ToolDefinition& MEMORY_TOOL();
const ToolDefinition& DIALOG_TOOL();
// index, more, exit_scrape_mode
const ToolList& SCRAPE_TOOLS();

}  // namespace agent
