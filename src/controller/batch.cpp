// The batch runner: one model turn's tool calls, in order, each through the
// step runner, with the rest of the batch guarded by the stop event, a failed
// action and a popup left open; a `wait` between actions is slept here.
#include <algorithm>
#include <cmath>
#include <string_view>

#include "common/host_hooks.hpp"
#include "common/json_member.hpp"
#include "controller/scrape/scrape_state.hpp"
#include "controller/runner.hpp"

namespace agent {

namespace {

JsonValue record(const JsonValue& action, const char* status, std::string message) {
  JsonValue tool = nullptr;
  if (action.is_object()) {
    if (auto it = action.find("type"); it != action.end()) tool = *it;
  }
  JsonValue out = JsonValue::object();
  out["status"] = status;
  out["tool"] = std::move(tool);
  out["message"] = std::move(message);
  return out;
}

std::string failure_message(size_t position, const JsonValue& failed) {
  const JsonValue* tool = member(failed, "tool");
  return "not run - stopped by the failure of action " + std::to_string(position) + " (" +
         (tool ? value_text(*tool) : std::string("None")) +
         "). The page may have changed, so re-read the latest element_tree before retrying.";
}

std::string popup_message(size_t position) {
  return "not run - action " + std::to_string(position) +
         " opened a popup that freezes the page until it is answered: answer it first (see <dialog> "
         "in the next input)";
}

// The stop event's answer (false without one).
Result<bool> stop_requested(Controller& controller) {
  if (!controller.stop_event) return false;
  return controller.stop_event->is_set();
}

JsonValue batch_result(const char* status, JsonValue results) {
  JsonValue out = JsonValue::object();
  out["status"] = status;
  out["action"] = "multiple";
  out["results"] = std::move(results);
  return out;
}

}  // namespace

Result<void> settle_after_action(Controller& controller, const ActionOutcome& action) {
  if (!action.settles) return {};
  auto stop = stop_requested(controller);
  if (stop && *stop) return {};
  // An ordinary failure of the stop event is dropped; an interrupt is not.
  if (!stop && is_interrupt(stop.error())) return std::move(stop).error();
  (void)wait_page_settled(controller.scanner);
  return {};
}

Result<BatchOutcome> run_action_batch(Controller& controller, const JsonValue& actions) {
  return run_action_batch(controller, actions, BatchSeams{});
}

namespace {

// One action, or an array of one: run it alone, its result unwrapped.
const JsonValue* single_action(const JsonValue& actions) {
  if (actions.is_object()) return &actions;
  if (actions.is_array() && actions.size() == 1) return &actions[0];
  return nullptr;
}

Result<JsonValue> run_single(Controller& controller, const JsonValue& action, const BatchSeams& seams,
                             BatchOutcome& batch) {
  auto outcome = seams.run_one(controller, action);
  if (!outcome) return std::move(outcome).error();
  if (!outcome->popup_opened) {
    if (auto settled = seams.settle(controller, *outcome); !settled) return std::move(settled).error();
  }
  note_effect(batch, outcome->effect, true);
  return std::move(outcome->result);
}

Result<JsonValue> run_several(Controller& controller, const JsonValue& actions, const BatchSeams& seams,
                              BatchOutcome& batch) {
  if (!actions.is_array() || actions.empty()) return batch_result("success", JsonValue::array());

  size_t failed_at = 0;  // position of the failed action, 0: none
  size_t popup_at = 0;   // position of the action that left a popup open
  JsonValue results = JsonValue::array();
  for (size_t i = 1; i <= actions.size(); ++i) {
    const JsonValue& action = actions[i - 1];
    auto stop = stop_requested(controller);
    if (!stop) return std::move(stop).error();
    if (*stop) {
      results.push_back(record(action, "stopped", "stopped by user"));
      continue;
    }
    if (failed_at) {
      results.push_back(record(action, "not_run", failure_message(failed_at, results[failed_at - 1])));
      continue;
    }
    if (popup_at) {
      results.push_back(record(action, "not_run", popup_message(popup_at)));
      continue;
    }
    auto outcome = seams.run_one(controller, action);
    if (!outcome) return std::move(outcome).error();
    JsonValue& result = outcome->result;
    const ToolEffect& effect = outcome->effect;
    // A `wait` before another action is slept here; the one a batch ends on
    // is the caller's.
    if (effect.kind == ToolEffect::Kind::wait && i < actions.size()) {
      auto paused = pause_for(controller.stop_event.get(), effect.seconds, kPauseSlice, seams.sleep);
      if (!paused) return std::move(paused).error();
    } else if (!outcome->popup_opened) {
      if (auto settled = seams.settle(controller, *outcome); !settled) return std::move(settled).error();
    }
    note_effect(batch, effect, i == actions.size());
    if (!result_succeeded(result)) failed_at = i;
    if (outcome->popup_opened) popup_at = i;
    results.push_back(std::move(result));
  }
  const bool stopped = std::any_of(results.begin(), results.end(),
                                  [](const JsonValue& r) { return text_member_is(r, "status", "stopped"); });
  const char* status = stopped ? "stopped" : failed_at ? "error" : "success";
  return batch_result(status, std::move(results));
}

}  // namespace

// The scrape read hands its screenshots over through the scrape store; the
// batch empties it first, so only this batch's reads are handed on.
Result<BatchOutcome> run_action_batch(Controller& controller, const JsonValue& actions,
                                      const BatchSeams& seams) {
  if (auto slot = scrape_shots().lock()) (**slot).clear();
  BatchOutcome outcome;
  const JsonValue* single = single_action(actions);
  auto result = single ? run_single(controller, *single, seams, outcome)
                       : run_several(controller, actions, seams, outcome);
  if (!result) return std::move(result).error();
  finish_outcome(outcome, std::move(*result));
  if (auto slot = scrape_shots().lock()) outcome.scrape_shots.swap(**slot);
  return outcome;
}

}  // namespace agent
