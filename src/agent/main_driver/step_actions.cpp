// The second half of a turn: the step's actions run as one batch, their
// results land in the step's slot, a stop or a `done` ends the run, scrape
// mode is entered or left, and a requested wait is slept with the stop event
// in view.
#include <chrono>
#include <thread>

#include "agent/main_driver/bookkeeping.hpp"
#include "common/json_member.hpp"
#include "controller/scrape/index_store.hpp"
#include "controller/tools/skills.hpp"
#include "agent/main_driver/run_state.hpp"
#include "common/host_hooks.hpp"
#include "common/text.hpp"
#include "controller/scrape/scrape_state.hpp"

namespace agent::driver {

namespace {

const JsonValue* results_of(const JsonValue& result) {
  if (!result.is_object()) return nullptr;
  auto it = result.find("results");
  return it != result.end() && it->is_array() ? &*it : nullptr;
}

bool is_exit_success(const JsonValue& v) {
  return text_member_is(v, "tool", "exit_scrape_mode") && text_member_is(v, "status", "success");
}

// The `done` result that ran in this batch: the batch's own, or one of its
// members (a `done` bundled with other actions still ends the run).
const JsonValue* done_result(const JsonValue& result) {
  if (text_member_is(result, "action", "done")) return &result;
  if (const JsonValue* members = results_of(result)) {
    for (const auto& m : *members)
      if (text_member_is(m, "action", "done") && !text_member_is(m, "status", "error")) return &m;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> first_failure_summary(const JsonValue& results) {
  if (!results.is_array()) return std::nullopt;
  for (const auto& m : results) {
    if (text_member_is(m, "status", "success")) continue;
    std::string tool = "call";
    std::string message;
    if (m.is_object()) {
      if (auto t = m.find("tool"); t != m.end() && t->is_string()) tool = t->get<std::string>();
      if (auto msg = m.find("message"); msg != m.end()) message = value_text(*msg);
    }
    return tool + ": " + message;
  }
  return std::nullopt;
}

std::string result_excerpt_text(const JsonValue& result) {
  std::string compact = result.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  return "no message in the result: " + std::string(cut_chars(compact, 300));
}

bool is_scrape_read_success(const JsonValue& value) {
  if (!(text_member_is(value, "tool", "more") || text_member_is(value, "tool", "run_script"))) return false;
  if (!text_member_is(value, "status", "success")) return false;
  auto it = value.find("scrape_mode");
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

Result<bool> execute_step_actions(StepContext& ctx) {
  AgentService& service = ctx.service;
  RunState& run = ctx.run;

  auto stop = stop_requested(service);
  if (!stop) return std::move(stop).error();
  if (*stop) {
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
    service.out("\nAgent stopped by user (step discarded - no action ran).\n");
    run.result = {"incomplete", "Stopped by user"};
    return true;
  }

  service.out("\nExecuting action...\n");
  JsonValue mapping = JsonValue::object();
  {
    auto locked = lock_scanner_state(service.scanner);
    if (!locked) return Error(ScannerState::poisoned_message());
    if (!ctx.turn_scrape) mapping = (**locked).mapping;
  }
  service.controller->set_element_mapping(std::move(mapping));
  auto batch = run_action_batch(*service.controller, JsonValue(ctx.actions));
  if (!batch) return std::move(batch).error();
  const JsonValue& result = *batch;

  std::vector<std::string> shots;
  if (auto s = scrape_shots().lock()) shots.swap(**s);
  if (auto st = service.state.lock()) (**st).pending_shots.swap(shots);
  shots.clear();

  auto store = [&]() { return store_step_results(*run.tools, ctx.calls, ctx.note_results, ctx.error_results, result); };
  if (text_member_is(result, "status", "stopped")) {
    service.out("\nAgent stopped by user (action interrupted).\n");
    if (auto r = store(); !r) return std::move(r).error();
    run.result = {"incomplete", "Stopped by user"};
    return true;
  }
  if (const JsonValue* done = done_result(result)) {
    std::string summary = "Task completed";
    if (auto it = done->find("summary"); it != done->end()) summary = value_text(*it);
    service.out("\nTask Complete: " + terminal_lines(summary) + "\n");
    service.out("Agent has finished all tasks. Exiting loop.\n");
    if (auto r = store(); !r) return std::move(r).error();
    run.result = {"success", summary};
    return true;
  }
  if (auto r = store(); !r) return std::move(r).error();

  // Scrape-mode bookkeeping. The compressor's reset runs outside the service
  // lock: a host thread reading an attribute waits for that lock.
  const JsonValue* members = results_of(result);
  bool scrape_read = is_scrape_read_success(result);
  bool leaving = is_exit_success(result);
  if (members) {
    for (const auto& m : *members) {
      scrape_read = scrape_read || is_scrape_read_success(m);
      leaving = leaving || is_exit_success(m);
    }
  }
  bool state_sound = true;
  if (scrape_read || leaving) {
    bool began = false;
    {
      auto st = service.state.lock();
      if (!st) {
        state_sound = false;
      } else if (scrape_read) {
        (**st).scrape_mode = !leaving;
        if (!(**st).scrape_start) {
          auto n = run.assistant->size();
          (**st).scrape_start = n && *n > 0 ? *n - 1 : 0;
          began = true;
        }
      } else {
        (**st).scrape_mode = false;
      }
    }
    if (state_sound && began) {
      mark_index_count();
      if (auto r = service.compression->reset(); !r) return std::move(r).error();
    }
    if (state_sound && scrape_read) autoload_scraping_skill();
    if (state_sound && leaving) {
      std::optional<uint64_t> start;
      if (auto st = service.state.lock()) start = std::exchange((**st).scrape_start, std::nullopt);
      if (start) {
        const uint64_t k = *start;
        auto n = run.assistant->size();
        if (!n) return std::move(n).error();
        uint64_t retired = *n > k ? *n - k - 1 : 0;
        if (auto r = truncate_history(*run.assistant, *run.tools, k); !r) return std::move(r).error();
        std::vector<StoredIndex> records = indexes_stored_since();
        if (auto r = annotate_stored_indexes(*run.tools, k, records); !r) return std::move(r).error();
        service.out("Scraping mode left: " + std::to_string(retired) + " step(s) retired from the history, " +
                    std::to_string(records.size()) + " index(es) stored.\n");
      }
    }
  }
  if (!scrape_mode_on(service)) (void)browser_scanner::scrape_glow_off(service.scanner);

  // A requested wait: only the batch's last one is slept here.
  if (result.is_object()) {
    const JsonValue* duration = nullptr;
    if (text_member_is(result, "tool", "wait")) {
      if (auto it = result.find("duration"); it != result.end()) duration = &*it;
    } else if (text_member_is(result, "action", "multiple") && members && !members->empty() &&
               text_member_is(members->back(), "tool", "wait")) {
      if (auto it = members->back().find("duration"); it != members->back().end()) duration = &*it;
    }
    if (duration && duration->is_number() && duration->get<double>() > 0) {
      const double d = duration->get<double>();
      service.out("Waiting " + value_text(*duration) + "s (requested) before next scan...\n");
      double elapsed = 0;
      while (elapsed < d) {
        auto s = stop_requested(service);
        if (!s) return std::move(s).error();
        if (*s) break;
        if (auto interrupted = check_signals()) return std::move(*interrupted);
        double slice = std::max(0.0, std::min(d - elapsed, 0.5));
        std::this_thread::sleep_for(std::chrono::duration<double>(slice));
        elapsed += 0.5;
      }
    }
  }

  if (text_member_is(result, "status", "success")) {
    service.out("Action executed successfully\n");
    if (text_member_is(result, "action", "todo_created")) service.out("Todo list created\n");
    if (text_member_is(result, "action", "todo_updated")) service.out("Todo task marked complete\n");
  } else {
    std::optional<std::string> line;
    if (members) line = first_failure_summary(*members);
    if (!line && result.is_object() && result.contains("message")) line = value_text(result["message"]);
    if (!line) line = result_excerpt_text(result);
    service.out("Action result: " + terminal_lines(*line) + "\n");
  }
  run.fresh = false;
  return false;
}

}  // namespace agent::driver
