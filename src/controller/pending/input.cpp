// Handlers whose tools are not built yet answer as the router does for an
// unknown name.
#include "controller/tools.hpp"

namespace agent {

ToolOutcome input_tool(Controller&, const JsonValue&, const MappingRef&) {
  return Error(no_handler_message("input"));
}

ToolOutcome scroll_tool(Controller&, const JsonValue&, const MappingRef&) {
  return Error(no_handler_message("scroll"));
}

ToolOutcome scratchpad_tool(Controller&, const JsonValue&, const MappingRef&) {
  return Error(no_handler_message("scratchpad"));
}

ToolOutcome todo_list_tool(Controller&, const JsonValue&, const MappingRef&) {
  return Error(no_handler_message("todo_list"));
}

ToolOutcome update_todo_tool(Controller&, const JsonValue&, const MappingRef&) {
  return Error(no_handler_message("update_todo"));
}

ToolOutcome skills_tool(Controller&, const JsonValue&, const MappingRef&) {
  return Error(no_handler_message("skills"));
}

}  // namespace agent
