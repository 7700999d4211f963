// The encoded-run stage of a top-level scan: credentials handed back inside a
// base64 blob, a hexadecimal dump or a percent-encoded query are decoded and
// scanned once more (one level deep); a run that hides something becomes an
// "encoded" finding over the run itself.
#include <algorithm>

#include "common/codec.hpp"
#include "common/text.hpp"
#include "controller/run_script/credential_detector.hpp"

namespace agent {
namespace {

constexpr size_t kBase64Run = 22;
constexpr size_t kHexRun = 23;
constexpr size_t kPercentEscape = 24;

bool is_control_char(char32_t c) {
  return (c <= 0x1F && !(c >= 0x09 && c <= 0x0D)) || (c >= 0x7F && c <= 0x9F);
}

std::vector<RegexMatch> all_matches(const DetectorPatterns& p, size_t rule, std::string_view text,
                                    CredentialTally& tally) {
  auto r = p.rules[rule].find_all(text);
  if (!r) {
    tally.unchecked = true;
    return {};
  }
  return std::move(*r);
}

// True when the decoded bytes are readable text in which a nested scan finds
// something. A nested scan that could not finish counts as a finding.
bool hides_credential(const std::optional<std::string>& bytes, CredentialTally& tally,
                      const DetectorPatterns& p) {
  if (!bytes) return false;
  auto text = readable_decoded_text(*bytes);
  if (!text) return false;
  CredentialTally inner;
  bool found = !scan_credentials(*text, true, inner, p).empty();
  if (inner.unchecked) {
    tally.unchecked = true;
    return true;
  }
  return found;
}

std::optional<std::string> decode_base64_run(std::string_view run) {
  using A = Base64Alphabet;
  using P = Base64Padding;
  if (auto b = base64_decode(run, A::Standard, P::Canonical)) return b;
  if (auto b = base64_decode(run, A::UrlSafe, P::Canonical)) return b;
  std::string_view bare = run;
  while (!bare.empty() && bare.back() == '=') bare.remove_suffix(1);
  if (auto b = base64_decode(bare, A::Standard, P::None)) return b;
  return base64_decode(bare, A::UrlSafe, P::None);
}

// Answers "does an earlier finding cover [s, e)?" for runs that arrive in
// increasing order of s: a sweep over the findings sorted by start, keeping
// the largest end seen so far.
class Coverage {
 public:
  explicit Coverage(const std::vector<CredentialFinding>& findings) {
    spans_.reserve(findings.size());
    for (const auto& f : findings) spans_.emplace_back(f.start, f.end);
    std::sort(spans_.begin(), spans_.end());
  }
  bool covers(uint64_t s, uint64_t e) {
    while (next_ < spans_.size() && spans_[next_].first <= s) {
      max_end_ = std::max(max_end_, spans_[next_].second);
      ++next_;
    }
    return next_ > 0 && max_end_ >= e;
  }

 private:
  std::vector<std::pair<uint64_t, uint64_t>> spans_;
  size_t next_ = 0;
  uint64_t max_end_ = 0;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> readable_decoded_text(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  size_t n = 0, controls = 0, pos = 0;
  while (pos < bytes.size()) {
    char32_t c = utf8_next(bytes, pos);
    ++n;
    if (is_control_char(c)) ++controls;
  }
  if (controls * 10 > std::max<size_t>(n, 1)) return std::nullopt;
  return std::string(bytes);
}

void scan_encoded_runs(std::string_view text, std::vector<CredentialFinding>& findings,
                       CredentialTally& tally, const DetectorPatterns& p) {
  // Base64 runs. Runs come left to right without overlapping, so an
  // "encoded" finding added here never covers a later run; only the findings
  // of the earlier stages need the coverage test.
  Coverage coverage(findings);
  for (const auto& m : all_matches(p, kBase64Run, text, tally)) {
    if (coverage.covers(m.start(), m.end())) continue;
    if (hides_credential(decode_base64_run(m.str()), tally, p)) {
      findings.push_back(CredentialFinding{CredentialKind::encoded, m.start(), m.end(), false});
    }
  }

  // Hexadecimal runs (no coverage test).
  for (const auto& m : all_matches(p, kHexRun, text, tally)) {
    if (m.str().size() % 2 != 0) continue;
    if (hides_credential(hex_decode(m.str()), tally, p)) {
      findings.push_back(CredentialFinding{CredentialKind::encoded, m.start(), m.end(), false});
    }
  }

  // Percent escapes: the whole text is decoded once and scanned again.
  auto escapes = all_matches(p, kPercentEscape, text, tally);
  if (escapes.empty()) return;
  std::string decoded = to_valid_utf8(percent_decode(text));
  if (decoded == text) return;
  CredentialTally inner;
  bool found = !scan_credentials(decoded, true, inner, p).empty();
  if (inner.unchecked) {
    tally.unchecked = true;
    found = true;
  }
  if (!found) return;
  // Every white-space-separated token of the original text that holds an
  // escape is hidden. An escape is three ASCII bytes, so it lies inside the
  // token that holds its first byte.
  size_t next_escape = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t token_start = pos;
    size_t token_end = pos;
    while (pos < text.size()) {
      size_t at = pos;
      char32_t c = utf8_next(text, pos);
      if (is_unicode_whitespace(c)) {
        token_end = at;
        break;
      }
      token_end = pos;
    }
    while (next_escape < escapes.size() && escapes[next_escape].start() < token_start) ++next_escape;
    if (token_end > token_start && next_escape < escapes.size() &&
        escapes[next_escape].start() < token_end) {
      findings.push_back(CredentialFinding{CredentialKind::encoded, token_start, token_end, false});
    }
  }
}

}  // namespace agent
