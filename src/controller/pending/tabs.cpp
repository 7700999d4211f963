// Handlers whose tools are not built yet answer as the router does for an
// unknown name.
#include "controller/tools.hpp"

namespace agent {

// Each handler here ignores its arguments and returns an Error, so its outcome carries no
// ToolEffect.
ToolOutcome dialog_tool(Controller&, const JsonValue&, const MappingRef&) {
  return Error(no_handler_message("dialog"));
}

ToolOutcome new_tab_tool(Controller&, const JsonValue&, const MappingRef&) {
  return Error(no_handler_message("new_tab"));
}

// A tab_list_tool route: under single_tab the router refuses before this handler is reached.
ToolOutcome close_tab_tool(Controller&, const JsonValue&, const MappingRef&) {
  return Error(no_handler_message("close_tab"));
}

ToolOutcome switch_tab_tool(Controller&, const JsonValue&, const MappingRef&) {
  return Error(no_handler_message("switch_tab"));
}

ToolOutcome update_tab_tool(Controller&, const JsonValue&, const MappingRef&) {
  return Error(no_handler_message("update_tab"));
}

ToolOutcome navigate_tab_tool(Controller&, const JsonValue&, const MappingRef&) {
  return Error(no_handler_message("navigate_tab"));
}

// Without an effect, a batch never sleeps a pause for `wait`.
ToolOutcome wait_tool(Controller&, const JsonValue&, const MappingRef&) {
  return Error(no_handler_message("wait"));
}

// The run never ends through `done`, since no done effect is reported.
ToolOutcome done_tool(Controller&, const JsonValue&, const MappingRef&) {
  return Error(no_handler_message("done"));
}

// No scrape_read effect comes from here, so a batch never notes a scrape read.
ToolOutcome more_tool(Controller&, const JsonValue&, const MappingRef&) {
  return Error(no_handler_message("more"));
}

// No scrape_exit effect is reported, so scrape mode is never noted as left.
ToolOutcome exit_scrape_mode_tool(Controller&, const JsonValue&, const MappingRef&) {
  return Error(no_handler_message("exit_scrape_mode"));
}

}  // namespace agent
