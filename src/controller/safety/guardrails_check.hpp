// The guardrail gate in front of every model-written script (run_script and
// scrape reads). Before anything runs in a page it checks that the script
// goes to the tab the agent is working in, that this tab shows an ordinary
// web page, that the script is not overlong, and that a normalised copy of it
// (simple escapes decoded, invisible characters dropped, fullwidth forms made
// ASCII) neither reads credentials, causes side effects, hides code, nor
// sends data to another site. Nothing of the script runs here.
//
// Every refusal leaves one "refused" audit line and comes back as the text
// for the model; a pass hands back the AuditRecord that the caller completes
// when the run ends.
//
// The scanner state is read by the caller, under the scanner lock, into a
// GateReading (read_gate_state does that from the scanner's fields); the gate
// itself then works on plain values with no lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "browser/cdp/connection.hpp"
#include "common/regex.hpp"
#include "common/result.hpp"
#include "controller/safety/audit_log.hpp"

namespace agent {

inline constexpr size_t kScriptCharLimit = 16384;

// One row of a rule table: the pattern searched for in the normalised
// script, what the script does, and what to do instead.
struct GuardrailRow {
  std::string_view pattern;
  std::string_view what;
  std::string_view advice;
};

struct GuardrailRule {
  Regex pattern;
  std::string_view what;
  std::string_view advice;
};

// Compiles the rows in order; a row that does not compile gives the error
// "guardrail pattern".
Result<std::vector<GuardrailRule>> compile_guardrail_rules(std::span<const GuardrailRow> rows);

// The process-wide tables, each compiled on first use; null only when the
// build itself is broken. Searched in this order: sensitive reads, side
// effects, hidden code.
const std::vector<GuardrailRule>* sensitive_read_rules();
const std::vector<GuardrailRule>* side_effect_rules();
const std::vector<GuardrailRule>* hidden_code_rules();

// The ten patterns of a send to an absolute or protocol-relative URL; the
// host is group "h" (group "h2" for a WebSocket on a ws/wss URL). A pattern
// that does not compile gives the error "send pattern".
Result<std::vector<Regex>> build_send_patterns();
const std::vector<Regex>* send_patterns();

// The registrable site of a host (or host:port) by the public suffix list,
// private section included (user.github.io and other.github.io are two
// sites); a public suffix itself, IP addresses and bracketed IPv6 hosts stand
// for themselves.
std::string site_of_host(std::string_view host);

// The text between byte offsets start and end (on character boundaries),
// cut to 60 characters, with line feeds shown as spaces.
std::string match_excerpt(std::string_view text, size_t start, size_t end);

// The copy of the script that the rules read: zero-width and bidirectional
// control characters dropped, fullwidth ASCII forms made ASCII, and \xHH,
// \uHHHH and \u{H...} escapes decoded; every other backslash stays.
std::string normalized_script(std::string_view script);

// What the gate reads of the scanner state under the scanner lock.
struct GateReading {
  // The lock was not poisoned and a tab is bound.
  bool usable = false;
  // The bound tab's target id.
  std::string bound_tab;
  // The target id of the tab number the model gave, when the last tab list
  // has that entry.
  std::optional<std::string> listed_target;
  // That tab's current address; empty when it could not be read.
  std::string address;
  // kAuditModeExtension or kAuditModePort.
  std::string_view mode = kAuditModePort;
};

// Fills a GateReading from the scanner's fields; the caller holds the
// scanner lock (and passes `poisoned` true, with nothing else read, when the
// lock was poisoned). `target_url` is the scanner's address lookup, asked
// only for a listed tab of a usable state.
GateReading read_gate_state(bool poisoned, const std::optional<std::string>& bound_tab,
                            const std::vector<std::string>& listed_tabs, bool extension_mode,
                            int64_t tab,
                            const std::function<std::string(const std::string&)>& target_url);

// The address of a tab over the DevTools connection: "targetInfo"."url" of
// Target.getTargetInfo (2 s, no session); the empty text on any failure.
std::string devtools_target_url(CdpConnection& cdp, std::string_view target_id);

// The origin and registrable site of a tab's address, as the gate reads it:
// "about:blank" passes with an empty site; an address that cannot be read,
// is not http(s) or has no host gives the gate's refusal text.
struct PageOrigin {
  std::string origin;
  std::string site;
};
Result<PageOrigin> page_origin(std::string_view address);

// The gate proper. `tab` is the tab number as the model gave it, `script` the
// script as received (not trimmed), `data_root` the host's data folder for
// the audit line (none: no line). Gives the AuditRecord of a script that may
// run, or an error whose message is the refusal text for the model; the
// error is never a host error.
Result<AuditRecord> run_script_precheck(const GateReading& reading, int64_t tab,
                                        std::string_view script,
                                        const std::optional<std::string>& data_root);

}  // namespace agent
