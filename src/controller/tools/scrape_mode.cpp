// Scrape mode: run_script with type "scrape" starts a read of the tab it
// names, `more` reads on below the last read and `exit_scrape_mode` forgets
// it. The reading itself is scrape/scrape_read.cpp.
#include "common/text.hpp"
#include "controller/scrape/scrape_state.hpp"
#include "controller/script/script_run.hpp"
#include "controller/tools.hpp"

namespace agent {

// Starts a new read with no starting height; the 1-based tab number is looked up in listed_tabs
// under the scanner lock, released before the read begins.
ToolOutcome run_script_scrape(Controller& controller, const JsonValue& action, const MappingRef&) {
  auto args = script_arguments(action);
  if (!args) return std::move(args).error();
  const std::optional<int64_t> tab = args->tab;
  std::optional<std::string> target_id;
  {
    auto guard = lock_scanner_state(controller.scanner);
    if (!guard) return std::move(guard).error();
    const auto& listed = (*guard)->listed_tabs;
    // With three listed tabs, 3 maps to listed[2]; 0, a negative number or 4 leaves target_id
    // empty and gives the tab-list error.
    if (*tab >= 1 && static_cast<uint64_t>(*tab) <= listed.size())
      target_id = listed[static_cast<size_t>(*tab - 1)];
  }
  if (!target_id) {
    return Error("tab [" + std::to_string(*tab) +
                 "] is not on the tab list - read the fresh <all_tabs> before acting on a tab");
  }
  return scrape_read(controller.scanner,
                     ScrapeRead{*tab, std::move(*target_id), std::move(args->script), std::nullopt, "run_script"});
}

ToolOutcome more_tool(Controller& controller, const JsonValue&, const MappingRef&) {
  std::optional<ScrapeState> last;
  // The scrape state is copied under its own lock, released before the scanner lock is taken, so
  // this function never holds both; a failed lock counts as no read in progress.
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
    // The tab's number is found again from its target id, since positions in the list can shift
    // between reads; 0 stays when the tab has left the list.
    for (size_t i = 0; i < listed.size(); ++i) {
      if (listed[i] == last->target_id) {
        tab = static_cast<int64_t>(i) + 1;
        break;
      }
    }
  }
  if (tab == 0) return make_error("the tab being read is gone - exit_scrape_mode");
  // Goes on with the same script from the saved next_y.
  return scrape_read(controller.scanner, ScrapeRead{tab, last->target_id, last->script, last->next_y, "more"});
}

ToolOutcome exit_scrape_mode_tool(Controller&, const JsonValue& action, const MappingRef&) {
  const JsonValue value = action_arg(action, "value");
  // A failed lock leaves the state as it was but still answers success.
  if (auto slot = scrape_state().lock()) (*slot)->reset();
  const std::string text = value.is_null() ? std::string() : value_text(value);
  // With no value the message is just "scrape mode left."; the scrape_exit effect tells the caller
  // the mode ended.
  const std::string message(trim("scrape mode left. " + std::string(trim(text))));
  return ToolOutcome(JsonValue{{"status", "success"}, {"tool", "exit_scrape_mode"}, {"message", message}},
                     ToolEffect{ToolEffect::Kind::scrape_exit});
}

}  // namespace agent
