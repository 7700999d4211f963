// The deciding half of the credential filter: every text of a script result
// or scrape read has its credential-like spans replaced by numbered
// placeholders, members whose names say they hold a secret are blanked, and a
// result that carries too much is withheld whole behind a fixed explanation.
// Pure functions: no browser, file or lock; they never fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "controller/safety/credential_detector.hpp"

namespace agent {

struct RedactedText {
  std::string text;
  CredentialTally tally;  // values and values_with_findings stay 0
};

// Replaces each credential-like span of `text` by "[REDACTED:<kind>#<n>]"
// (a card keeps its first six and last four digits). A text that could not
// be fully checked comes back as one "[REDACTED:unchecked#1]".
RedactedText redact_text(std::string_view text);
RedactedText redact_text(std::string_view text, const DetectorPatterns& patterns);

// Redacts every string of `value` in place, reads long arrays of character
// codes as text, blanks secret members by name; adds the counts to `tally`.
void redact_json(JsonValue& value, CredentialTally& tally);
void redact_json(JsonValue& value, CredentialTally& tally, const DetectorPatterns& patterns);

struct FilterVerdict {
  JsonValue value;        // the filtered value, in every case
  CredentialTally tally;  // counts of the whole result
  // When set, the caller gives the model this text and drops the value.
  std::optional<std::string> withheld;
};

// Filters one script result (or the record array of one scrape read) and
// decides whether it must be withheld.
FilterVerdict withhold_verdict(JsonValue value);
FilterVerdict withhold_verdict(JsonValue value, const DetectorPatterns& patterns);

// The fixed explanation of a withheld result that held a token split across
// fields, and of one that could not be fully checked.
extern const std::string_view kSplitTokenWithheld;
extern const std::string_view kUncheckedWithheld;

// True when one of the characters is an ASCII digit / is not one.
bool has_digit(std::string_view text);
bool has_non_digit(std::string_view text);

}  // namespace agent
