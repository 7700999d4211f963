// What the run_script tool and the scrape reads share: the guardrail gate run
// against the live scanner state, the check that the tab still shows the
// page the gate passed, and the redaction note of a filtered result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "browser/session/scanner_inner.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "controller/safety/audit_log.hpp"
#include "controller/safety/credential_detector.hpp"

namespace agent {

// The tab number and the script (as received) of a run_script action: the
// "'{}' is not a valid tab number" and "run_script needs JavaScript in
// `value`" errors otherwise.
struct ScriptArguments {
  int64_t tab = 0;
  std::string script;
};
Result<ScriptArguments> script_arguments(const JsonValue& action);

// With the scanner lock held: runs `code` in the tab, through the extension
// or over DevTools (evaluate.hpp); the reply in the DevTools shape, or the
// failure's message (an extension's host error unchanged).
Result<JsonValue> run_code_in_tab(ScannerInner& state, const std::string& target_id,
                                  const std::string& code);

// A script the gate let through, and the tab it checked.
struct GatePass {
  AuditRecord record;
  std::string target_id;
};

// The host's data folder as the audit log takes it (none: no audit line).
std::optional<std::string> audit_data_root();

// Reads the scanner state under its lock (a poisoned lock reads as
// unusable), then runs the gate. An error is the refusal text, already
// audited.
Result<GatePass> gate_script(const ScannerHandle& scanner, int64_t tab, std::string_view script);

// Called with the scanner lock held, just before the script runs: when the
// tab's origin is no longer the one the gate checked, writes the "refused"
// audit line and gives the refusal text.
std::optional<std::string> page_changed_since_gate(ScannerInner& state, const GatePass& pass);

// "{} value{} redacted ({}): cookies, tokens, passwords, one-time codes and
// card numbers never leave the browser"
std::string redaction_note(const CredentialTally& tally);
// One member per kind, in the tally's order, with its count.
JsonValue redacted_counts_json(const CredentialTally& tally);

}  // namespace agent

namespace agent {

// A script's one-line error text made fit for the model and the audit line:
// credential-like values redacted, the whole text withheld when it is mostly
// credentials (or holds a token, key or card), cut to 300 characters.
struct ScriptErrorText {
  std::string text;
  std::optional<std::string> withheld;  // the audit note when withheld
  CredentialTally tally;
};
ScriptErrorText script_error_text(std::string_view thrown);

}  // namespace agent
