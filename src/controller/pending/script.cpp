// Handlers whose tools are not built yet answer as the router does for an
// unknown name.
#include "controller/run_script/index_store.hpp"
#include "controller/run_script/scrape_state.hpp"
#include "controller/tools.hpp"

namespace agent {

ToolOutcome run_script_action(Controller&, const JsonValue&, const MappingRef&) {
  return Error(no_handler_message("run_script"));
}

ToolOutcome run_script_scrape(Controller&, const JsonValue&, const MappingRef&) {
  return Error(no_handler_message("run_script"));
}

ToolOutcome index_tool(Controller&, const JsonValue&, const MappingRef&) {
  return Error(no_handler_message("index"));
}

ToolOutcome index_read_tool(Controller&, const JsonValue&, const MappingRef&) {
  return Error(no_handler_message("index_read"));
}

ToolOutcome scrape_read(const ScannerHandle&, const ScrapeRead& read) {
  return Error(no_handler_message(read.label));
}

// Until the index store is built nothing is ever kept in it.
std::vector<std::string> render_index_store() { return {}; }

std::optional<std::filesystem::path> current_scrapes_dir() { return std::nullopt; }

}  // namespace agent
