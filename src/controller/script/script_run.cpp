/*
 * Prepares and checks run_script work around the scanner state. script_arguments reads the tab
 * number and script from an action. gate_script copies the gate's inputs out of the scanner under
 * its lock, then runs the precheck on that copy. page_changed_since_gate compares the tab's
 * current origin with the one the gate recorded, just before the code runs. run_code_in_tab sends
 * the code through the bridge when one is set, and otherwise attaches a DevTools session and
 * evaluates it there. The remaining functions turn a credential tally into shown text or JSON.
 */
#include "controller/script/script_run.hpp"

#include "browser/session/bind.hpp"
#include "common/host_hooks.hpp"
#include "common/text.hpp"
#include "controller/controller.hpp"
#include "controller/script/evaluate.hpp"
#include "controller/safety/guardrails_check.hpp"
#include "controller/safety/redaction.hpp"

namespace agent {
namespace {

// Applied after redaction and after any withholding swap, so the withheld notice is cut to this
// cap as well.
constexpr size_t kErrorChars = 300;

// Which redactions make a script error's whole text unfit to show.
bool withhold_error(const CredentialTally& t) {
  // A tally with no redacted kinds always keeps the text. Otherwise any of these withholds it: a
  // private key, two or more session cookies, any jwt, api_key or card, or credential characters
  // over half the text. For example, 120 credential characters of 200 gives 240 > 200, so the text
  // is withheld; the total_chars check stops an empty text from counting.
  if (t.kind_counts.empty()) return false;
  return t.private_key || t.session_cookies >= 2 || t.kind_counts.count("jwt") ||
         t.kind_counts.count("api_key") || t.kind_counts.count("card") ||
         (t.total_chars != 0 && 2 * t.credential_chars > t.total_chars);
}

}  // namespace

ScriptErrorText script_error_text(std::string_view thrown) {
  RedactedText redacted = redact_text(thrown);
  ScriptErrorText out;
  out.tally.merge(redacted.tally);
  out.text = std::move(redacted.text);
  if (withhold_error(out.tally)) {
    out.text = "error text withheld (it contained credential-like values)";
    out.withheld = "error text withheld";
  }
  out.text = std::string(cut_chars(out.text, kErrorChars));
  return out;
}

Result<ScriptArguments> script_arguments(const JsonValue& action) {
  const JsonValue id = action_arg(action, "id");
  const JsonValue value = action_arg(action, "value");
  const std::optional<int64_t> tab = json_to_int(id);
  if (!tab) return Error("'" + value_text(id) + "' is not a valid tab number");
  // A null value becomes empty and fails the trim check below; a script that passes keeps its
  // untrimmed text.
  std::string script = value.is_null() ? std::string() : value_text(value);
  if (trim(script).empty()) return Error("run_script needs JavaScript in `value`");
  return ScriptArguments{*tab, std::move(script)};
}

Result<JsonValue> run_code_in_tab(ScannerInner& state, const std::string& target_id,
                                  const std::string& code) {
  if (state.bridge) {
    return ScannerInner::bridge_request_for_tab(state.bridge, target_id,
                                                JsonValue{{"type", "run_script"}, {"code", code}});
  }
  auto session = state.cdp.attach(target_id);
  if (!session) return Error(session.error().message);
  auto reply = evaluate_script(state.cdp, *session, code);
  if (!reply) return Error(reply.error().message);
  return std::move(*reply);
}

std::optional<std::string> audit_data_root() {
  auto root = data_root();
  if (!root || root->empty()) return std::nullopt;
  return root->string();
}

Result<GatePass> gate_script(const ScannerHandle& scanner, int64_t tab, std::string_view script) {
  GateReading reading;
  {
    // A missing handle or a failed lock reads as unusable with no listed tabs and no URL lookup,
    // so the precheck still runs on that reading.
    auto guard = scanner ? scanner->lock() : std::nullopt;
    if (!guard) {
      reading = read_gate_state(true, std::nullopt, {}, false, tab, nullptr);
    } else {
      ScannerInner& state = **guard;
      reading = read_gate_state(false, state.bound_tab, state.listed_tabs,
                                static_cast<bool>(state.bridge), tab,
                                [&](const std::string& id) { return target_url(state, id); });
    }
  }
  // The scanner lock was released at the end of the block above, so the precheck and its audit
  // line see only the copied reading.
  auto record = run_script_precheck(reading, tab, script, audit_data_root());
  if (!record) return std::move(record).error();
  return GatePass{std::move(*record), reading.listed_target.value_or(std::string())};
}

std::optional<std::string> page_changed_since_gate(ScannerInner& state, const GatePass& pass) {
  auto now = page_origin(target_url(state, pass.target_id));
  // A URL with no origin counts as a change, just as any origin different from the gated one does.
  if (now && now->origin == pass.record.origin) return std::nullopt;
  std::string message = "the tab's page changed since the check - run the script again";
  write_audit_line(pass.record, "refused", std::nullopt, CredentialTally{}, message, 0, 0);
  return message;
}

std::string redaction_note(const CredentialTally& tally) {
  const uint64_t total = tally.total();
  std::string kinds;
  for (const auto& [kind, count] : tally.kind_counts) {
    if (!kinds.empty()) kinds += ", ";
    kinds += kind + " " + std::to_string(count);
  }
  return std::to_string(total) + (total == 1 ? " value" : " values") + " redacted (" + kinds +
         "): cookies, tokens, passwords, one-time codes and card numbers never leave the browser";
}

JsonValue redacted_counts_json(const CredentialTally& tally) {
  JsonValue out = JsonValue::object();
  for (const auto& [kind, count] : tally.kind_counts) out[kind] = count;
  return out;
}

}  // namespace agent
