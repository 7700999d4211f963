// The run_script audit log: one JSON line per script attempt (run, refused,
// withheld, failed with a script error, too long) in
// <data folder>/audit/run_script.jsonl, so that a person can review later what
// the model ran. A line keeps a fingerprint and the redacted head of the
// script, never a result value. Writing never fails the tool: a problem is
// reported on standard output and the attempt goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "controller/safety/credential_detector.hpp"

namespace agent {

// How the scanner reaches the browser, as written in the "mode" field.
inline constexpr std::string_view kAuditModeExtension = "extension";
inline constexpr std::string_view kAuditModePort = "port";
inline constexpr std::string_view kAuditModeUnknown = "unknown";

// The current file grows past this many bytes before the next line starts a
// new one (the old file becomes "<name>.1").
inline constexpr uint64_t kAuditRotateBytes = 5242880;

// Built once per attempt, when the tab has been read, and written at its end.
struct AuditRecord {
  int64_t tab = 0;             // the tab number as the model gave it
  std::string origin;          // "" when the attempt stopped before it was known
  std::string_view mode;       // one of the kAuditMode texts (static)
  std::string code_sha256;     // of the script's UTF-8 bytes, lowercase hex
  uint64_t code_chars = 0;     // Unicode scalar values of the script
  std::string code_head;       // redacted, first 120 characters, line feeds as spaces
  std::optional<std::string> path;  // the audit file; none: never written
  std::chrono::steady_clock::time_point start;
};

// The record of one attempt. `data_root` is the host's data folder (none or
// empty when the host gives none: then no line is ever written for it).
// Never fails.
AuditRecord audit_record(int64_t tab, std::string origin, std::string_view mode,
                         std::string_view script, const std::optional<std::string>& data_root);

// The line's JSON object, with `time` as its time stamp. `withheld` and
// `tally` are the credential filter's note and counts (none and an empty
// tally when no result was filtered).
JsonValue audit_line_object(const AuditRecord& record, std::string_view outcome,
                            const std::optional<std::string>& withheld,
                            const CredentialTally& tally, const std::optional<std::string>& message,
                            uint64_t result_chars, uint64_t dropped, std::string_view time);

// Appends the attempt's line to the record's file, rotating the file first
// when it has grown past kAuditRotateBytes. The folder is created owner-only
// (0700) and the file owner read-write (0600) from its creation; a file path
// that is a symbolic link is not followed. A failure prints
// "run_script audit not written: <system error>" on standard output.
void write_audit_line(const AuditRecord& record, std::string_view outcome,
                      const std::optional<std::string>& withheld, const CredentialTally& tally,
                      const std::optional<std::string>& message, uint64_t result_chars,
                      uint64_t dropped);

}  // namespace agent
