// The run_script tool: "script_type" picks an ordinary call or a scrape read
// (scrape_mode.cpp). An ordinary call is gated, run in the checked tab (over
// DevTools or through the extension), filtered for credentials, cut for the
// model and audited.
#include <string>

#include "common/text.hpp"
#include "controller/script/evaluate.hpp"
#include "controller/safety/redaction.hpp"
#include "controller/script/script_run.hpp"
#include "controller/tools.hpp"

namespace agent {
namespace {

// The answer whenever "script_type" is neither "action" nor "scrape".
constexpr const char* kRunScriptType =
    "run_script's `type` is \"action\" (do something in the page) or \"scrape\" (read data out of it)";

// Runs the gated script in its tab; the reply in the DevTools shape.
Result<JsonValue> run_in_tab(const ScannerHandle& scanner, const GatePass& pass,
                             const std::string& script) {
  // page_changed_since_gate is checked under the same lock hold as the run; any message it gives
  // is returned instead of running the script.
  auto guard = lock_scanner_state(scanner);
  if (!guard) return std::move(guard).error();
  ScannerInner& state = **guard;
  if (auto changed = page_changed_since_gate(state, pass)) return Error(*changed);
  return run_code_in_tab(state, pass.target_id, script);
}

}  // namespace

ToolOutcome run_script_route(Controller& controller, const JsonValue& action, const MappingRef& mapping,
                             ToolHandler action_tool, ToolHandler scrape_tool) {
  JsonValue type = action_arg(action, "script_type");
  // A falsy type becomes empty text and so the type error; the match ignores case and surrounding
  // space, so " Scrape " goes to the scrape handler.
  const std::string sub = to_lower(trim(value_text_if_truthy(&type)));
  if (sub == "action") return action_tool(controller, action, mapping);
  if (sub == "scrape") return scrape_tool(controller, action, mapping);
  return Error(kRunScriptType);
}

ToolOutcome run_script_tool(Controller& controller, const JsonValue& action, const MappingRef& mapping) {
  return run_script_route(controller, action, mapping, run_script_action, run_script_scrape);
}

ToolOutcome run_script_action(Controller& controller, const JsonValue& action, const MappingRef&) {
  auto args = script_arguments(action);
  if (!args) return std::move(args).error();
  const std::optional<int64_t> tab = args->tab;
  const std::string& script = args->script;

  // The gate runs before the scanner lock is taken; its pass carries the target tab id and the
  // audit record every outcome below writes to.
  auto pass = gate_script(controller.scanner, *tab, script);
  if (!pass) return std::move(pass).error();

  auto reply = run_in_tab(controller.scanner, *pass, script);
  if (!reply) return std::move(reply).error();
  const std::string n = std::to_string(*tab);

  // A thrown exception is reported through script_error_text, which can withhold parts of it; the
  // audit line records it as "error" with zero characters and zero dropped.
  if (auto thrown = exception_text(*reply)) {
    ScriptErrorText shown = script_error_text(*thrown);
    write_audit_line(pass->record, "error", shown.withheld, shown.tally, shown.text, 0, 0);
    return Error("script error in tab [" + n + "]: " + shown.text);
  }

  // The filtered result replaces the raw one; when the whole result is withheld, the call fails
  // and the audit records that message and the filtered character total.
  FilterVerdict verdict = withhold_verdict(result_value(*reply));
  if (verdict.withheld) {
    write_audit_line(pass->record, "withheld", verdict.withheld, verdict.tally, verdict.withheld,
                     verdict.tally.total_chars, 0);
    return Error("tab [" + n + "]: " + *verdict.withheld);
  }
  // The result is cut to kResultChars characters; dropped counts what was cut, and the message
  // asks for less when it is above 0.
  auto [shown, dropped] = cut_result_text(std::move(verdict.value));
  std::string message;
  if (dropped > 0) {
    message = "ran in tab [" + n + "] - result cut at " + std::to_string(kResultChars) +
              " characters (" + std::to_string(dropped) +
              " more dropped): return less - pick fields, slice text, or page through it";
  } else if (shown.is_null()) {
    // A null result gets a hint that code with statements needs `return`, since that is one way to
    // get null back.
    message = "ran in tab [" + n +
              "] - result is null: nothing matched, or, in code with statements, nothing was "
              "returned (`return` hands a value back)";
  } else {
    message = "ran in tab [" + n + "]";
  }
  // Any counted redaction adds a note to the message and a "redacted" field with the counts.
  const bool redacted = verdict.tally.total() > 0;
  if (redacted) message += " - " + redaction_note(verdict.tally);
  // Each successful run writes one "ok" audit line with the character total and the dropped count.
  write_audit_line(pass->record, "ok", std::nullopt, verdict.tally, std::nullopt,
                   verdict.tally.total_chars, dropped);

  JsonValue out{{"status", "success"},
                {"tool", "run_script"},
                {"id", *tab},
                {"result", std::move(shown)},
                {"message", std::move(message)}};
  if (redacted) out["redacted"] = redacted_counts_json(verdict.tally);
  return out;
}

}  // namespace agent
