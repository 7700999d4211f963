// The second half of a turn: the step's actions run as one batch, their
// results land in the step's slot, a stop or a `done` ends the run, scrape
// mode is entered or left, and a requested wait is slept with the stop event
// in view.
#include <chrono>
#include <utility>

#include "agent/main_driver/bookkeeping.hpp"
#include "controller/run_stores.hpp"
#include "agent/main_driver/run_state.hpp"
#include "common/text.hpp"
#include "controller/pause.hpp"

namespace agent::driver {

namespace {

// Half a second: a requested wait reacts to a stop within one slice.
constexpr std::chrono::milliseconds kRequestedWaitSlice{500};

// A stop before acting discards the step: its two history entries go when
// they are still the last ones (this step's text, and the placeholder).
Result<bool> discard_stopped_step(StepContext& ctx) {
  RunState& run = ctx.run;
  auto na = run.assistant->size();
  if (!na) return std::move(na).error();
  auto nt = run.tools->size();
  if (!nt) return std::move(nt).error();
  if (*na > 0 && *nt > 0) {
    auto last_result = run.tools->at(*nt - 1);
    if (!last_result) return std::move(last_result).error();
    auto last_step = run.assistant->at(*na - 1);
    if (!last_step) return std::move(last_step).error();
    if (last_result->kind == HistoryEntry::Kind::none && last_step->kind == HistoryEntry::Kind::str &&
        last_step->text == ctx.step_text) {
      if (auto r = run.assistant->pop(); !r) return std::move(r).error();
      if (auto r = run.tools->pop(); !r) return std::move(r).error();
    }
  }
  ctx.service.out("\nAgent stopped by user (step discarded - no action ran).\n");
  run.result = {"incomplete", "Stopped by user"};
  return true;
}

// The controller gets this step's mapping (none on a scrape step), then runs
// the batch; its scrape screenshots become the next model input's.
Result<BatchOutcome> run_batch(StepContext& ctx) {
  AgentService& service = ctx.service;
  JsonValue mapping = JsonValue::object();
  {
    auto locked = lock_scanner_state(service.scanner);
    if (!locked) return Error(ScannerState::poisoned_message());
    if (!ctx.turn_scrape) mapping = (**locked).mapping;
  }
  service.controller->set_element_mapping(std::move(mapping));
  auto batch = service.run_batch ? service.run_batch(*service.controller, JsonValue(ctx.actions))
                                 : run_action_batch(*service.controller, JsonValue(ctx.actions));
  if (!batch) return std::move(batch).error();
  std::vector<std::string> shots = std::move(batch->scrape_shots);
  if (auto st = service.state.lock()) (**st).pending_shots.swap(shots);
  return batch;
}

Result<void> store_results(StepContext& ctx, const BatchOutcome& batch) {
  return store_step_results(*ctx.run.tools, ctx.calls, ctx.note_results, ctx.error_results, batch.result);
}

// A stop between actions or a `done` ends the run, with the results stored.
Result<bool> end_run(StepContext& ctx, const BatchOutcome& batch) {
  AgentService& service = ctx.service;
  if (batch.end == BatchEnd::stopped) {
    service.out("\nAgent stopped by user (action interrupted).\n");
    if (auto r = store_results(ctx, batch); !r) return std::move(r).error();
    ctx.run.result = {"incomplete", "Stopped by user"};
    return true;
  }
  service.out("\nTask Complete: " + terminal_lines(batch.summary) + "\n");
  service.out("Agent has finished all tasks. Exiting loop.\n");
  if (auto r = store_results(ctx, batch); !r) return std::move(r).error();
  ctx.run.result = {"success", batch.summary};
  return true;
}

// The scrape-mode flag follows the batch; true when a read began scrape mode
// (its start is this step), nullopt when the service state is poisoned.
std::optional<bool> set_scrape_flag(StepContext& ctx, const BatchOutcome& batch) {
  auto st = ctx.service.state.lock();
  if (!st) return std::nullopt;
  if (!batch.scrape_read) {
    (**st).scrape_mode = false;
    return false;
  }
  (**st).scrape_mode = !batch.scrape_exit;
  if ((**st).scrape_start) return false;
  auto n = ctx.run.assistant->size();
  (**st).scrape_start = n && *n > 0 ? *n - 1 : 0;
  return true;
}

// Leaving scrape mode keeps the step that began it as the last history
// entry, its reads now standing for what was stored, and drops every later
// step.
Result<void> leave_scrape_mode(StepContext& ctx) {
  AgentService& service = ctx.service;
  RunState& run = ctx.run;
  std::optional<uint64_t> start;
  if (auto st = service.state.lock()) start = std::exchange((**st).scrape_start, std::nullopt);
  if (!start) return {};
  const uint64_t k = *start;
  auto n = run.assistant->size();
  if (!n) return std::move(n).error();
  const uint64_t retired = *n > k ? *n - k - 1 : 0;
  if (auto r = truncate_history(*run.assistant, *run.tools, k); !r) return std::move(r).error();
  std::vector<StoredIndex> records = indexes_stored_since();
  if (auto r = annotate_stored_indexes(*run.tools, k, records); !r) return std::move(r).error();
  service.out("Scraping mode left: " + std::to_string(retired) + " step(s) retired from the history, " +
              std::to_string(records.size()) + " index(es) stored.\n");
  return {};
}

// Scrape-mode bookkeeping. The compressor's reset runs outside the service
// lock: a host thread reading an attribute waits for that lock.
Result<void> track_scrape_mode(StepContext& ctx, const BatchOutcome& batch) {
  if (!batch.scrape_read && !batch.scrape_exit) return {};
  std::optional<bool> began = set_scrape_flag(ctx, batch);
  if (!began) return {};
  if (*began) {
    mark_index_count();
    if (auto r = ctx.service.compression->reset(); !r) return std::move(r).error();
  }
  if (batch.scrape_read) autoload_scraping_skill();
  if (batch.scrape_exit) return leave_scrape_mode(ctx);
  return {};
}

// The `wait` a batch ends on is slept here, before the next page read.
Result<void> sleep_requested_wait(AgentService& service, double seconds) {
  if (!(seconds > 0)) return {};
  service.out("Waiting " + value_text(JsonValue(seconds)) + "s (requested) before next scan...\n");
  return pause_for(service.stop_event.get(), seconds, kRequestedWaitSlice, service.sleep);
}

void print_outcome_line(AgentService& service, const BatchOutcome& batch) {
  if (batch.succeeded) {
    service.out("Action executed successfully\n");
    if (batch.todo == TodoChange::created) service.out("Todo list created\n");
    if (batch.todo == TodoChange::updated) service.out("Todo task marked complete\n");
    return;
  }
  service.out("Action result: " + terminal_lines(batch.failure) + "\n");
}

}  // namespace

Result<bool> execute_step_actions(StepContext& ctx) {
  AgentService& service = ctx.service;
  auto stop = stop_requested(service);
  if (!stop) return std::move(stop).error();
  if (*stop) return discard_stopped_step(ctx);

  service.out("\nExecuting action...\n");
  auto batch = run_batch(ctx);
  if (!batch) return std::move(batch).error();
  if (batch->end != BatchEnd::ran) return end_run(ctx, *batch);
  if (auto r = store_results(ctx, *batch); !r) return std::move(r).error();

  if (auto r = track_scrape_mode(ctx, *batch); !r) return std::move(r).error();
  if (!scrape_mode_on(service)) (void)browser_scanner::scrape_glow_off(service.scanner);
  if (auto r = sleep_requested_wait(service, batch->wait_seconds); !r) return std::move(r).error();

  print_outcome_line(service, *batch);
  ctx.run.fresh = false;
  return false;
}

}  // namespace agent::driver
