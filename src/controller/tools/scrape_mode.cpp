// The tools that end or pace a turn: `wait` (the batch runner and the agent
// loop do the sleeping), `done`, and the scrape-mode moves `more` (read on
// below the last read) and `exit_scrape_mode` (forget it).
#include "browser/overlay/cursor.hpp"
#include "common/text.hpp"
#include "controller/element.hpp"
#include "controller/scrape/scrape_state.hpp"
#include "controller/tools/tabs.hpp"
#include "controller/tools.hpp"

namespace agent {

ToolOutcome wait_tool(Controller&, const JsonValue& action, const MappingRef&) {
  const double seconds = wait_seconds(action_arg(action, "value"));
  return JsonValue{{"status", "success"},
                   {"tool", "wait"},
                   {"duration", seconds},
                   {"message", "waiting " + format_seconds(seconds) + "s"}};
}

ToolOutcome done_tool(Controller& controller, const JsonValue& action, const MappingRef&) {
  // The cursor is commentary: a poisoned state only leaves it drawn.
  if (auto locked = lock_scanner_state(controller.scanner)) hide_cursor(**locked);
  const JsonValue value = action_arg(action, "value");
  std::string summary = json_truthy(value) ? std::string(trim(value_text(value))) : std::string();
  if (summary.empty()) summary = "Task completed";
  return JsonValue{{"status", "success"}, {"action", "done"}, {"tool", "done"}, {"summary", summary}};
}

ToolOutcome more_tool(Controller& controller, const JsonValue&, const MappingRef&) {
  std::optional<ScrapeState> last;
  if (auto slot = scrape_state().lock()) last = **slot;
  if (!last)
    return make_error(
        "no read is in progress: run_script with type \"scrape\" reads first, then `more` goes on");
  if (last->at_end)
    return make_error(
        "the page ends at the last screen read: there is nothing below it - `index` the last chunk if you "
        "have not, then exit_scrape_mode");

  int64_t tab = 0;
  {
    auto locked = lock_scanner_state(controller.scanner);
    if (!locked) return std::move(locked).error();
    const auto& listed = (**locked).listed_tabs;
    for (size_t i = 0; i < listed.size(); ++i) {
      if (listed[i] == last->target_id) {
        tab = static_cast<int64_t>(i) + 1;
        break;
      }
    }
  }
  if (tab == 0) return make_error("the tab being read is gone - exit_scrape_mode");
  return scrape_read(controller.scanner, ScrapeRead{tab, last->target_id, last->script, last->next_y, "more"});
}

ToolOutcome exit_scrape_mode_tool(Controller&, const JsonValue& action, const MappingRef&) {
  const JsonValue value = action_arg(action, "value");
  if (auto slot = scrape_state().lock()) (*slot)->reset();
  const std::string text = value.is_null() ? std::string() : value_text(value);
  const std::string message(trim("scrape mode left. " + std::string(trim(text))));
  return JsonValue{{"status", "success"}, {"tool", "exit_scrape_mode"}, {"message", message}};
}

}  // namespace agent
