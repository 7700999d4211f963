// What the agent loop learns from a batch: how it ended, the `wait` it ends
// on, and whether scrape mode was read in or left. The results are the
// controller's own, so reading them happens here, once, and the loop gets
// values.
#include "common/json_member.hpp"
#include "controller/pause.hpp"
#include "controller/runner.hpp"

namespace agent {

bool result_succeeded(const JsonValue& result) { return text_member_is(result, "status", "success"); }

bool is_scrape_read(const JsonValue& result) {
  if (!(text_member_is(result, "tool", "more") || text_member_is(result, "tool", "run_script"))) return false;
  const JsonValue* flag = member(result, "scrape_mode");
  return result_succeeded(result) && flag && flag->is_boolean() && flag->get<bool>();
}

namespace {

bool is_scrape_exit(const JsonValue& result) {
  return text_member_is(result, "tool", "exit_scrape_mode") && result_succeeded(result);
}

// A `done` that ran (a `done` bundled with other actions still ends the run).
bool is_done(const JsonValue& result) {
  return text_member_is(result, "action", "done") && !text_member_is(result, "status", "error");
}

void note_action(BatchOutcome& outcome, const JsonValue& result) {
  outcome.scrape_read = outcome.scrape_read || is_scrape_read(result);
  outcome.scrape_exit = outcome.scrape_exit || is_scrape_exit(result);
  if (outcome.end == BatchEnd::ran && is_done(result)) {
    outcome.end = BatchEnd::done;
    const JsonValue* summary = member(result, "summary");
    outcome.summary = summary ? value_text(*summary) : std::string("Task completed");
  }
}

}  // namespace

BatchOutcome batch_outcome(JsonValue result, bool wrapped) {
  BatchOutcome outcome;
  const JsonValue* members = wrapped ? member(result, "results") : nullptr;
  if (members && members->is_array()) {
    for (const auto& m : *members) note_action(outcome, m);
    if (!members->empty() && text_member_is(members->back(), "tool", "wait"))
      outcome.wait_seconds = pause_seconds(members->back());
  } else {
    note_action(outcome, result);
    if (text_member_is(result, "tool", "wait")) outcome.wait_seconds = pause_seconds(result);
  }
  if (text_member_is(result, "status", "stopped")) outcome.end = BatchEnd::stopped;
  outcome.result = std::move(result);
  return outcome;
}

}  // namespace agent
