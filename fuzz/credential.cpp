// The credential filter: the detector on one text, the text redaction, and,
// when the input is JSON, the filter of a whole script result. Findings lie
// within the text, and redacting valid UTF-8 leaves valid UTF-8.
#include "common/json.hpp"
#include "common/text.hpp"
#include "controller/safety/credential_detector.hpp"
#include "controller/safety/redaction.hpp"
#include "support.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  CredentialTally tally;
  for (bool nested : {false, true}) {
    for (const CredentialFinding& f : scan_credentials(text, nested, tally)) {
      FUZZ_CHECK(f.start <= f.end && f.end <= text.size());
    }
  }
  RedactedText redacted = redact_text(text);
  if (is_valid_utf8(text)) FUZZ_CHECK(is_valid_utf8(redacted.text));

  if (auto value = parse_json(text)) {
    FilterVerdict verdict = withhold_verdict(*value);
    if (verdict.withheld) FUZZ_CHECK(!verdict.withheld->empty());
    (void)to_json_line(verdict.value);
  }
  (void)readable_decoded_text(text);
  (void)is_own_placeholder(text);
  return 0;
}
