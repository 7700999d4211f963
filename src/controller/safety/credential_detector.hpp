// The finding half of the credential filter: scan_credentials looks for
// credential-like values in one text (cookie strings, session tokens, JSON Web
// Tokens, bearer credentials, vendor keys, private keys, card numbers and
// security codes, bank numbers, one-time codes, national identity numbers,
// URL secrets, and all of these again inside base64, hexadecimal and
// percent-encoded runs) and returns their byte spans. It never changes the
// text; redaction.hpp replaces the spans and decides about withholding.
//
// Every pattern runs in time linear in the text. A search that still hits the
// regex engine's match limit marks the tally `unchecked`, and the filter then
// withholds the value rather than pass what it could not check.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/regex.hpp"
#include "common/result.hpp"

namespace agent {

// The kind labels, exactly as they appear in placeholders and counts.
struct CredentialKind {
  static constexpr std::string_view cookie = "cookie";
  static constexpr std::string_view session = "session";
  static constexpr std::string_view jwt = "jwt";
  static constexpr std::string_view bearer = "bearer";
  static constexpr std::string_view api_key = "api_key";
  static constexpr std::string_view private_key = "private_key";
  static constexpr std::string_view card = "card";
  static constexpr std::string_view cvv = "cvv";
  static constexpr std::string_view bank = "bank";
  static constexpr std::string_view otp = "otp";
  static constexpr std::string_view national_id = "national_id";
  static constexpr std::string_view url_credential = "url_credential";
  static constexpr std::string_view encoded = "encoded";
  // Members blanked by name (redaction only; never a scan finding).
  static constexpr std::string_view secret_field = "secret_field";
  // A text that could not be fully scanned and was hidden whole.
  static constexpr std::string_view unchecked = "unchecked";
};

// One span of the scanned text, in UTF-8 byte offsets (end exclusive).
struct CredentialFinding {
  std::string_view kind;  // one of the CredentialKind labels (static text)
  uint64_t start = 0;
  uint64_t end = 0;
  // Card numbers only: the placeholder keeps the first 6 and last 4 digits.
  bool keep_digits = false;

  bool operator==(const CredentialFinding&) const = default;
};

// What one or more scans found; owned by the caller.
struct CredentialTally {
  // Spans (and members redacted by name) per kind, ordered by the labels' bytes.
  std::map<std::string, uint64_t> kind_counts;
  uint64_t credential_chars = 0;  // characters hidden by redaction
  uint64_t total_chars = 0;       // characters examined
  uint64_t session_cookies = 0;   // most cookie pairs in one ";"-separated text
  uint64_t values = 0;            // text values examined by redact_json
  uint64_t values_with_findings = 0;
  bool private_key = false;
  bool card = false;
  bool cvv = false;
  bool otp = false;
  // A search hit the regex engine's limits: part of the text went unchecked.
  bool unchecked = false;

  // Adds `source` into this tally (values and values_with_findings excepted).
  void merge(const CredentialTally& source);
  // Sum of kind_counts.
  uint64_t total() const;
};

// The compiled pattern table, in its fixed order (index 0 is the cookie pair,
// index N-1 is rule N of the scan).
struct DetectorPatterns {
  std::vector<Regex> rules;
};

inline constexpr size_t kDetectorPatternCount = 26;

// Compiles the table; a pattern that does not compile gives "detector pattern".
Result<DetectorPatterns> build_sensitive_data_patterns();
// The process-wide table, built once on first use; null only if the build
// failed (a defect of the build itself).
const DetectorPatterns* sensitive_data_patterns();

// Scans one text. `nested` true is a re-scan of decoded text: the encoded-run
// stage is skipped. Writes only session_cookies, the four flags and
// `unchecked` of the tally. Findings come in stage and rule order, neither
// sorted nor merged. Findings that are exactly one of the filter's own
// placeholders are dropped, so redacted output can be scanned again.
std::vector<CredentialFinding> scan_credentials(std::string_view text, bool nested,
                                                CredentialTally& tally);
std::vector<CredentialFinding> scan_credentials(std::string_view text, bool nested,
                                                CredentialTally& tally,
                                                const DetectorPatterns& patterns);

// The encoded-run stage: base64 runs, hexadecimal runs and percent escapes
// are decoded and scanned again (nested); a run whose decoded text holds a
// finding becomes an "encoded" finding. Appends to `findings`; only
// `unchecked` of the tally is written.
void scan_encoded_runs(std::string_view text, std::vector<CredentialFinding>& findings,
                       CredentialTally& tally, const DetectorPatterns& patterns);

// The bytes as text when they are valid UTF-8 and control characters are at
// most a tenth of the characters.
std::optional<std::string> readable_decoded_text(std::string_view bytes);

// True when `text` is exactly one of the filter's own placeholders:
// "[REDACTED:<kind>#<n>]", a card's "<digits>[REDACTED:card#<n>]<digits>",
// or "[REDACTED:secret_field]".
bool is_own_placeholder(std::string_view text);

// Validity tests of the detector's rules, on ASCII digit strings.
bool luhn_valid(std::string_view digits);
bool card_network_valid(std::string_view digits);
bool iban_valid(std::string_view candidate);
bool verhoeff_valid(std::string_view digits);

}  // namespace agent
