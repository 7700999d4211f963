// One request from start to end: run start (stores reset, skills, the
// compressor's reset, a resumed history), the step loop with its page read,
// and the end sequence with its events and the hand-over of the history.
#include <unistd.h>

#include <cstdio>

#include "agent/main_driver/bookkeeping.hpp"
#include "agent/main_driver/legacy_step.hpp"
#include "controller/run_stores.hpp"
#include "agent/main_driver/run_state.hpp"
#include "common/host_hooks.hpp"
#include "common/text.hpp"

namespace agent::driver {

namespace ops = agent::browser_scanner;

namespace {

// The step is counted up before this limit is checked, so steps 1 to 100 run and the 101st count
// ends the run; the two messages in step_loop spell out 100 themselves and change only with their
// own text.
constexpr uint64_t kStepLimit = 100;
// A step text that holds this substring counts as a concluded run, both for the newest step and in
// the count that numbers the next updated request.
constexpr std::string_view kConcludedMarker = "\"next_goal\": \"Previous run concluded.";

// Run start's resets of the process-wide scrape-mode stores.
void reset_run_stores() {
  forget_scrape_read();
  // Each run opens a new index folder under the data root, named from the current clock time; a
  // resumed run then also reads the index files its prior results name.
  reset_index_store(run_folder_for(data_root(), std::chrono::system_clock::now()));
}

// The resume path: the run's lists become copies of the prior ones, the
// index store follows the prior run's folder, and a concluded prior run gets
// the new request written in as an updated request.
Result<void> resume_prior_history(AgentService& service, RunState& run) {
  auto prior = service.host->read_prior();
  // A failing read of the prior history is a host error and leaves the run's fresh empty lists in
  // place.
  if (!prior) return std::move(prior).error();
  run.assistant = prior->assistant;
  run.tools = prior->tools;
  // A prior history may hold fewer results than steps: the missing ones
  // read as None.
  if (auto r = pad_results(*run.assistant, *run.tools); !r) return r;
  // The index files are read only when scrape_results_pass finds names in the prior results.
  if (auto named = scrape_results_pass(*run.tools)) {
    read_index_files(*named);
  }
  // The step pieces that read RunState see from these flags that the history did not start with
  // this request.
  run.fresh = false;
  run.resumed = true;
  if (prior->task) run.task = *prior->task;

  auto count = run.assistant->size();
  if (!count) return std::move(count).error();
  // An empty prior history fails with the text of an out-of-range list index, so no last step is
  // invented for the check below.
  if (*count == 0) return Error("list index out of range");
  const size_t last = *count - 1;
  auto newest_result = run.tools->at(last);
  if (!newest_result) return std::move(newest_result).error();
  auto newest_step = run.assistant->str_at(last);
  if (!newest_step) return std::move(newest_step).error();
  // The new request is written in only when the newest step recorded no result (None) and its text
  // says the run concluded.
  if (newest_result->kind == HistoryEntry::Kind::none &&
      newest_step->find(kConcludedMarker) != std::string::npos) {
    // k starts as the count of concluded steps; each string result then passes the running k
    // through highest_request_number, and next_request_number numbers the new tag from the final
    // value.
    int64_t k = 0;
    for (size_t i = 0; i < *count; ++i) {
      auto e = run.assistant->at(i);
      if (!e) return std::move(e).error();
      if (e->text.find(kConcludedMarker) != std::string::npos) ++k;
    }
    for (size_t i = 0; i < *count; ++i) {
      auto e = run.tools->at(i);
      if (!e) return std::move(e).error();
      if (e->kind == HistoryEntry::Kind::str) k = highest_request_number(e->text, k);
    }
    const int64_t next = next_request_number(k);
    // The tag takes the place of the newest result, the None slot checked above, so the replayed
    // history shows the new request after the concluded step.
    if (auto r = run.tools->set(last, updated_user_request_tag(next, run.request_text)); !r) return r;
  }
  service.out("Resumed memory: " + std::to_string(*count) + " prior step(s) loaded\n");
  return {};
}

// Where a scan read the page; or the run's end; or a host error.
enum class ReadEnd { page, ended };

// The scrape path checks for a stop before touching the browser and builds the page from the fixed
// scrape text and the tab list, with no screenshot; the scan path scans, checks for a stop, then
// reads the tree, the popup and the timing.
Result<ReadEnd> read_page_view(AgentService& service, RunState& run, bool scrape, PageView& page) {
  service.out("\n" + std::string(60, '=') + "\n");
  if (scrape) {
    service.out("Step " + std::to_string(run.step) + ": scraping mode - no scan, no picture.\n");
    auto stop = stop_requested(service);
    if (!stop) return std::move(stop).error();
    if (*stop) {
      run.result = {"incomplete", "Stopped by user"};
      return ReadEnd::ended;
    }
    (void)ops::scrape_glow_sync(service.scanner);
    ops::scrape_frame(service.scanner, service.frontend);
    // The dialog switch is cleared in scrape mode, since no popup is read on this path.
    service.llm->set_dialog_step(false);
    auto tabs = ops::tabs(service.scanner);
    if (!tabs) return std::move(tabs).error();
    page = PageView{std::string(kScrapeModeText), std::move(*tabs), std::nullopt, false};
    return ReadEnd::page;
  }

  service.out("Step " + std::to_string(run.step) + ": Scanning snapshot.\n");
  auto scanned = ops::scan_elements(service.scanner, service.frontend);
  if (!scanned) {
    // An interrupt (nullopt) turns the scrape glow off and returns the host error, which skips the
    // end sequence; any other scan failure ends the run with an error result.
    auto text = ordinary_text(service, scanned.error());
    if (!text) {
      (void)ops::scrape_glow_off(service.scanner);
      return std::move(scanned).error();
    }
    service.out("Error processing request: " + terminal_lines(*text) + "\n");
    run.result = {"error", "could not read the page: " + *text};
    return ReadEnd::ended;
  }
  // The stop is checked again after the scan, so a stop asked for during a long scan ends the run
  // before the model is asked.
  auto stop = stop_requested(service);
  if (!stop) return std::move(stop).error();
  if (*stop) {
    run.result = {"incomplete", "Stopped by user"};
    return ReadEnd::ended;
  }
  auto data = ops::get_scan_data(service.scanner);
  if (!data) return std::move(data).error();
  auto popup = ops::dialog_view(service.scanner);
  if (!popup) return std::move(popup).error();
  service.llm->set_dialog_step(popup->has_value());
  const bool fast = service.speed == Speed::fast;
  // Fast mode drops the screenshot here, so has_image below reads false and no picture reaches the
  // model.
  if (fast) data->screenshot.reset();
  auto seconds = ops::last_scan_seconds(service.scanner);
  if (!seconds) return std::move(seconds).error();
  char total[64];
  // For a last scan of 1.234 seconds this gives "total time - 1.23s".
  std::snprintf(total, sizeof total, "total time - %.2fs", *seconds);
  if (data->screenshot) {
    service.out("Image captured - annotated: " + std::to_string(data->screenshot->size()) + " chars (" + total + ")\n");
  } else if (popup->has_value()) {
    service.out(std::string("Popup open - shown in place of the scan (") + total + ")\n");
  } else if (fast) {
    service.out(std::string("Tree only - fast mode sends no screenshot (") + total + ")\n");
  } else {
    service.out(std::string("NO IMAGE - annotated image is None! (") + total + ")\n");
  }
  // An open popup replaces the element tree as the page text; a screenshot, when kept, still goes
  // with it.
  page.view = popup->has_value() ? "<dialog>\n" + **popup + "\n</dialog>"
                                 : "<element_tree>\n" + data->tree + "\n</element_tree>";
  page.tabs = std::move(data->all_tabs);
  page.has_image = data->screenshot.has_value();
  page.screenshot = std::move(data->screenshot);
  return ReadEnd::page;
}

// The step's message list becomes the service's `last_messages`.
Result<void> publish_messages(AgentService& service, const JsonValue& messages) {
  // The host converts the list first; the lock is taken only for the swap, so no host call happens
  // under it.
  auto host_list = service.host->host_messages(messages);
  if (!host_list) return std::move(host_list).error();
  std::shared_ptr<void> previous;
  {
    auto st = service.state.lock();
    if (!st) return Error(SharedAgentState::poisoned_message());
    previous = std::exchange((**st).last_messages, std::move(*host_list));
  }
  return {};  // the previous list goes here, outside the lock, and at once
}

// The step loop: true when it left for the end sequence (result set).
Result<void> step_loop(AgentService& service, RunState& run) {
  // Each pass checks for a stop, applies pending compression outside scrape mode, counts the step,
  // reads the page, builds and publishes the messages, then runs one model turn.
  for (;;) {
    auto stop = stop_requested(service);
    if (!stop) return std::move(stop).error();
    if (*stop) {
      service.out("\nAgent stopped by user.\n");
      run.result = {"incomplete", "Stopped by user"};
      return {};
    }
    // Compression would shift the positions scrape mode keeps, so it waits
    // until scrape mode is over.
    bool scrape = scrape_mode_on(service);
    if (!scrape) {
      if (auto r = service.compression->apply_pending(*run.assistant, *run.tools); !r) return r;
    }
    ++run.step;
    if (run.step > kStepLimit) {
      service.out("\nMax step limit reached (100). Exiting agent loop.\n");
      run.result = {"incomplete", "Reached the 100-step limit without finishing"};
      return {};
    }
    scrape = scrape_mode_on(service);
    service.llm->set_scrape_step(scrape);
    // The turn event's hasImage is true in every step outside scrape mode, even when fast mode
    // later drops the screenshot.
    if (auto r = service.host->emit_event("turn", JsonValue{{"hasImage", !scrape}}); !r) return r;

    PageView page;
    auto read = read_page_view(service, run, scrape, page);
    if (!read) return std::move(read).error();
    // On ended, read_page_view has already set run.result, so the loop returns straight to the end
    // sequence.
    if (*read == ReadEnd::ended) return {};

    std::string state_message = build_state_message(service, run, page, scrape);
    auto messages = build_step_messages(service, run, state_message);
    if (!messages) return std::move(messages).error();
    // The cache mark goes on before publishing, so last_messages holds the list exactly as it is
    // sent.
    apply_cache_mark(*messages, service.llm->provider());
    if (auto r = publish_messages(service, *messages); !r) return r;

    // Cleared before each turn so that a failing turn fills result slots only from calls it handed
    // over itself.
    run.pending.reset();
    auto turn = agent_turn(service, run, *messages, page.has_image, page.screenshot);
    if (!turn) {
      auto text = ordinary_text(service, turn.error());
      if (!text) {
        (void)ops::scrape_glow_off(service.scanner);
        return std::move(turn).error();
      }
      service.out("Error processing request: " + terminal_lines(*text) + "\n");
      if (run.pending) {
        // The calls of the failed turn get "error: " plus the failure text as their results, so
        // the history keeps one result per step.
        if (auto r = fill_last_results(*run.tools, run.pending->run_calls, run.pending->note_results,
                                       run.pending->error_results, "error: " + *text);
            !r)
          return r;
      }
      run.result = {"error", *text};
      return {};
    }
    // A true turn ends the run, its result already set by the turn; false goes on to the next
    // step.
    if (*turn) return {};
  }
}

// The history a run ends with becomes the service's.
Result<void> hand_over(AgentService& service, RunState& run) {
  HistoryListPtr old_a, old_t;
  {
    auto st = service.state.lock();
    if (!st) return Error(SharedAgentState::poisoned_message());
    old_a = std::exchange((**st).assistant_messages, run.assistant);
    old_t = std::exchange((**st).tool_responses, run.tools);
  }
  return {};  // the previous lists are released here, outside the lock
}

// The scanner is stopped first, its result ignored; an error status always reports "llm service
// not responding", and an incomplete status reports "agent interrupted" only when its message
// holds "stop" in any case, so "Stopped by user" does and the step-limit message does not.
Result<RunResult> end_sequence(AgentService& service, RunState& run) {
  (void)ops::stop(service.scanner);
  const auto& result = run.result;
  if (result.status == "error") {
    if (auto r = service.host->emit_event("error", JsonValue{{"text", "llm service not responding"}}); !r)
      return std::move(r).error();
  } else if (result.status == "incomplete" && to_lower(result.message).find("stop") != std::string::npos) {
    if (auto r = service.host->emit_event("error", JsonValue{{"text", "agent interrupted"}}); !r)
      return std::move(r).error();
  }
  if (auto r = service.host->emit_event("run_end", std::nullopt); !r) return std::move(r).error();
  // A failing finish_run still hands the history over before its error is returned.
  if (auto r = service.compression->finish_run(); !r) {
    (void)hand_over(service, run);
    return std::move(r).error();
  }
  if (auto r = hand_over(service, run); !r) return std::move(r).error();
  return result;
}

}  // namespace

const std::string_view kScrapeModeText =
    "<scrape_mode>\nYou are in scrape mode. No page was scanned this step: the records your last read returned, "
    "attached to that call above, and a clean screenshot of each screen it covered (with this input, top to "
    "bottom, after any screenshot of the page) are the whole input. The only tools this step are `index`, "
    "`more`, `scratchpad`, `update_todo`, `skills` and `exit_scrape_mode`; there is no notes call and no page "
    "tool. The scraping skill is loaded in <skills>: follow it. Check the records against the screenshots, then, "
    "in the same turn: `index` what the task needs from this chunk (title, pending, value), then `more` for the "
    "next 3 screens while what the task needs goes on below, or `exit_scrape_mode` once it is met. A chunk with "
    "nothing useful gets no index. The records go to `index`, never to `scratchpad`: the scratchpad takes the "
    "milestone and the answer they settle. The screenshots are for this step only. After the exit, the steps of "
    "the mode leave your history and your read becomes one line per index it stored; <scraped_index> lists them "
    "every step, `index_read` brings one back in full, and the scratchpad keeps what you wrote.\n</scrape_mode>";

Result<bool> stop_requested(AgentService& service) {
  // Without a stop event the run is never stopped from outside.
  if (!service.stop_event) return false;
  return service.stop_event->is_set();
}

std::optional<std::string> ordinary_text(AgentService& service, const Error& error) {
  // Errors that are not host errors give their message; host errors ask the host, which answers
  // nullopt for an interrupt.
  if (!error.is_host()) return error.message;
  return service.host->ordinary_text(error);
}

bool scrape_mode_on(AgentService& service) {
  auto st = service.state.lock();
  // A lock that cannot be taken reads as scrape mode off.
  return st && (**st).scrape_mode;
}

// The text is split at each line feed, each piece goes through terminal_text and the feeds go back
// between them; "a\nb\n" yields the pieces "a", "b" and an empty last one, so the trailing feed is
// kept.
std::string terminal_lines(std::string_view text) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t end = text.find('\n', pos);
    out += terminal_text(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    out += '\n';
    pos = end + 1;
  }
  return out;
}

OutputSink stdout_sink() {
  return [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Each write is flushed so a line shows at once, even when stdout is not a terminal.
    std::fflush(stdout);
  };
}

Result<RunResult> process_request(AgentService& service, std::string request_text) {
  RunState run;
  // The request text is copied before task takes the moved string; a resume may replace task but
  // never request_text.
  run.request_text = request_text;
  run.task = std::move(request_text);

  reset_run_stores();
  // A run starts clean of the scrape mode and the switches the last one left
  // behind.
  service.llm->set_dialog_step(false);
  service.llm->set_scrape_step(false);
  {
    std::vector<std::string> dropped;
    if (auto st = service.state.lock()) {
      (**st).scrape_mode = false;
      (**st).scrape_start.reset();
      // The pending pictures are swapped into a local vector so they are freed after the lock is
      // released, not while it is held.
      dropped.swap((**st).pending_shots);
    }
  }
  if (service.web_dir) {
    // Skills load only when a web folder is set and skill_folders finds its folders; otherwise the
    // run goes on without them.
    if (auto folders = skill_folders(*service.web_dir)) load_skills(folders->skills, folders->domain);
  }
  // The run gets new empty lists before the resume check, so a run without a prior history starts
  // from these.
  run.assistant = service.host->new_list();
  run.tools = service.host->new_list();

  if (auto r = service.compression->reset(); !r) return std::move(r).error();
  auto resumes = service.host->resumes();
  if (!resumes) return std::move(resumes).error();
  if (*resumes) {
    if (auto r = resume_prior_history(service, run); !r) return std::move(r).error();
  }
  service.out("\nProcessing with " + service.llm->model() + "\n");
  if (auto r = service.host->emit_event("run_start", std::nullopt); !r) return std::move(r).error();

  if (auto r = step_loop(service, run); !r) {
    // The history of a run that raises still reaches the service.
    (void)hand_over(service, run);
    return std::move(r).error();
  }
  return end_sequence(service, run);
}

}  // namespace agent::driver
