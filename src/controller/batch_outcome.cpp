// What the agent loop learns from a batch: how it ended, the `wait` it ends
// on, whether scrape mode was read in or left, and what the terminal says of
// it. The effects come from the tools that had them; the rest is read here,
// once, from the controller's own results, and the loop gets values.
#include "common/json_member.hpp"
#include "common/text.hpp"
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

// "tool: message" of the first result that is not a success.
std::optional<std::string> first_failure_summary(const JsonValue& results) {
  if (!results.is_array()) return std::nullopt;
  for (const auto& m : results) {
    if (result_succeeded(m)) continue;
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

std::string failure_text(const JsonValue& result) {
  std::optional<std::string> line;
  if (const JsonValue* members = member(result, "results"); members && members->is_array())
    line = first_failure_summary(*members);
  if (!line) {
    if (const JsonValue* message = member(result, "message")) line = value_text(*message);
  }
  return line ? *line : result_excerpt_text(result);
}

}  // namespace

void note_effect(BatchOutcome& outcome, const ToolEffect& effect, bool last) {
  using Kind = ToolEffect::Kind;
  outcome.scrape_read = outcome.scrape_read || effect.kind == Kind::scrape_read;
  outcome.scrape_exit = outcome.scrape_exit || effect.kind == Kind::scrape_exit;
  // A `done` bundled with other actions still ends the run.
  if (outcome.end == BatchEnd::ran && effect.kind == Kind::done) {
    outcome.end = BatchEnd::done;
    outcome.summary = effect.summary;
  }
  if (last && effect.kind == Kind::wait) outcome.wait_seconds = effect.seconds;
}

void finish_outcome(BatchOutcome& outcome, JsonValue result) {
  if (text_member_is(result, "status", "stopped")) outcome.end = BatchEnd::stopped;
  outcome.succeeded = result_succeeded(result);
  if (outcome.succeeded) {
    if (text_member_is(result, "action", "todo_created")) outcome.todo = TodoChange::created;
    if (text_member_is(result, "action", "todo_updated")) outcome.todo = TodoChange::updated;
  }
  if (!outcome.succeeded) outcome.failure = failure_text(result);
  outcome.result = std::move(result);
}

}  // namespace agent
