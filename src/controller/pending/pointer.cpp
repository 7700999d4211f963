// Handlers whose tools are not built yet answer as the router does for an
// unknown name.
#include "controller/tools.hpp"

namespace agent {

ToolOutcome click_tool(Controller&, const JsonValue&, const MappingRef&) {
  return Error(no_handler_message("click"));
}

ToolOutcome hold_click_tool(Controller&, const JsonValue&, const MappingRef&) {
  return Error(no_handler_message("hold_click"));
}

ToolOutcome keyboard_tool(Controller&, const JsonValue&, const MappingRef&) {
  return Error(no_handler_message("keyboard"));
}

}  // namespace agent
