// The encoded-run stage of a top-level scan: credentials handed back inside a
// base64 blob, a hexadecimal dump or a percent-encoded query are decoded and
// scanned once more (one level deep); a run that hides something becomes an
// "encoded" finding over the run itself.
#include <algorithm>

#include "common/codec.hpp"
#include "common/text.hpp"
#include "controller/safety/credential_detector.hpp"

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

bool base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '_' || c == '-';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The percent-decoded text as valid UTF-8, with the span of the original
// text that each of its bytes came from, so that a finding in the decoded
// text can be placed in the original.
struct MappedText {
  std::string text;
  std::vector<size_t> from;  // original start of each byte's source
  std::vector<size_t> to;    // original end of each byte's source
};

MappedText percent_decode_mapped(std::string_view text) {
  MappedText raw;
  raw.text.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw.text.push_back(static_cast<char>(hi * 16 + lo));
        raw.from.push_back(i);
        raw.to.push_back(i + 3);
        i += 2;
        continue;
      }
    }
    raw.text.push_back(text[i]);
    raw.from.push_back(i);
    raw.to.push_back(i + 1);
  }
  if (is_valid_utf8(raw.text)) return raw;
  // Bytes that do not form UTF-8 become U+FFFD, each mapped to their span.
  MappedText out;
  size_t pos = 0;
  while (pos < raw.text.size()) {
    const size_t at = pos;
    const char32_t c = utf8_next(raw.text, pos);
    const size_t before = out.text.size();
    utf8_append(out.text, c);
    for (size_t k = before; k < out.text.size(); ++k) {
      out.from.push_back(raw.from[at]);
      out.to.push_back(raw.to[pos - 1]);
    }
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

namespace {

// Base64 runs. Runs come left to right without overlapping, so an
// "encoded" finding added here never covers a later run; only the findings
// of the earlier stages need the coverage test. PEM and MIME wrap base64
// at a fixed width (64 or 76 columns): consecutive runs on consecutive
// lines, all but the last of one width (a multiple of 4) and without
// padding, are decoded as one run first; when that hides nothing, each
// line is tried alone as before.
void find_base64_runs(std::string_view text, std::vector<CredentialFinding>& findings, CredentialTally& tally,
                      const DetectorPatterns& p) {
  Coverage coverage(findings);
  auto runs = all_matches(p, kBase64Run, text, tally);
  auto joins = [&](const RegexMatch& a, const RegexMatch& b, size_t width) {
    if (a.end() - a.start() != width || a.str().back() == '=') return false;
    std::string_view between = text.substr(a.end(), b.start() - a.end());
    return between == "\n" || between == "\r\n";
  };
  for (size_t i = 0; i < runs.size();) {
    const size_t width = runs[i].end() - runs[i].start();
    size_t last = i;
    if (width % 4 == 0) {
      while (last + 1 < runs.size() && joins(runs[last], runs[last + 1], width)) ++last;
      if (last + 1 - i < 2) last = i;
    }
    if (last > i && !coverage.covers(runs[i].start(), runs[last].end())) {
      std::string joined;
      for (size_t k = i; k <= last; ++k) joined += runs[k].str();
      // A last line shorter than a run of its own (under 24 characters)
      // still belongs to the block; it may also be a word after the block
      // ("-----END"), so the block is tried without it as well.
      size_t tail_end = runs[last].end();
      std::string_view tail;
      if (runs[last].end() - runs[last].start() == width) {
        size_t at = tail_end;
        if (text.substr(at, 2) == "\r\n") at += 2;
        else if (text.substr(at, 1) == "\n") at += 1;
        size_t stop = at;
        while (stop < text.size() && stop - at < width && base64_char(text[stop])) ++stop;
        while (stop < text.size() && text[stop] == '=') ++stop;
        if (at > tail_end && stop > at && (stop == text.size() || !base64_char(text[stop]))) {
          tail = text.substr(at, stop - at);
          tail_end = stop;
        }
      }
      size_t end = 0;
      if (!tail.empty() &&
          hides_credential(decode_base64_run(joined + std::string(tail)), tally, p)) {
        end = tail_end;
      } else if (hides_credential(decode_base64_run(joined), tally, p)) {
        end = runs[last].end();
      }
      if (end != 0) {
        findings.push_back(CredentialFinding{CredentialKind::encoded, runs[i].start(), end, false});
        i = last + 1;
        continue;
      }
    }
    for (; i <= last; ++i) {
      const auto& m = runs[i];
      if (coverage.covers(m.start(), m.end())) continue;
      if (hides_credential(decode_base64_run(m.str()), tally, p)) {
        findings.push_back(CredentialFinding{CredentialKind::encoded, m.start(), m.end(), false});
      }
    }
  }
}

// Hexadecimal runs (no coverage test).
void find_hex_runs(std::string_view text, std::vector<CredentialFinding>& findings, CredentialTally& tally,
                   const DetectorPatterns& p) {
  for (const auto& m : all_matches(p, kHexRun, text, tally)) {
    if (m.str().size() % 2 != 0) continue;
    if (hides_credential(hex_decode(m.str()), tally, p)) {
      findings.push_back(CredentialFinding{CredentialKind::encoded, m.start(), m.end(), false});
    }
  }
}

// The whitespace-separated tokens of the text that hold a percent escape and
// that one of the hidden spans (byte ranges of the text) reaches into.
void find_escaped_tokens(std::string_view text, const std::vector<RegexMatch>& escapes,
                         std::vector<std::pair<size_t, size_t>> hidden, std::vector<CredentialFinding>& findings) {
  std::sort(hidden.begin(), hidden.end());
  // An escape is three ASCII bytes, so it lies inside the token that holds
  // its first byte.
  size_t next_escape = 0, next_hidden = 0, reach = 0;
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
    while (next_hidden < hidden.size() && hidden[next_hidden].first < token_end) {
      reach = std::max(reach, hidden[next_hidden].second);
      ++next_hidden;
    }
    if (token_end > token_start && next_escape < escapes.size() &&
        escapes[next_escape].start() < token_end && reach > token_start) {
      findings.push_back(CredentialFinding{CredentialKind::encoded, token_start, token_end, false});
    }
  }
}

// Percent escapes: the whole text is decoded once and scanned again; a
// token that holds an escape is hidden when a finding of the decoded text
// reaches into it (every such token, when the scan could not finish).
void find_percent_escapes(std::string_view text, std::vector<CredentialFinding>& findings,
                          CredentialTally& tally, const DetectorPatterns& p) {
  auto escapes = all_matches(p, kPercentEscape, text, tally);
  if (escapes.empty()) return;
  MappedText decoded = percent_decode_mapped(text);
  if (decoded.text == text) return;
  CredentialTally inner;
  auto inner_findings = scan_credentials(decoded.text, true, inner, p);
  std::vector<std::pair<size_t, size_t>> hidden;
  if (inner.unchecked) {
    tally.unchecked = true;
    hidden.emplace_back(0, text.size());
  } else {
    for (const auto& f : inner_findings) {
      if (f.end <= f.start || f.end > decoded.text.size()) continue;
      hidden.emplace_back(decoded.from[f.start], decoded.to[f.end - 1]);
    }
  }
  if (hidden.empty()) return;
  find_escaped_tokens(text, escapes, std::move(hidden), findings);
}

}  // namespace

void scan_encoded_runs(std::string_view text, std::vector<CredentialFinding>& findings,
                       CredentialTally& tally, const DetectorPatterns& p) {
  find_base64_runs(text, findings, tally, p);
  find_hex_runs(text, findings, tally, p);
  find_percent_escapes(text, findings, tally, p);
}

}  // namespace agent
