/*
 * Replaces credential-like spans in texts and JSON results with numbered placeholders, and decides
 * whether a whole result is withheld. A text's findings from scan_credentials go through
 * merged_spans and then become placeholders, and each one adds its kind and its characters to a
 * CredentialTally. redact_json walks a JSON value: each string or character-code array goes
 * through redact_text, and members named as secrets are blanked. withhold_verdict runs that walk,
 * or a text-only path for cut objects, then rescans the joined result for split tokens and applies
 * rule_reason's thresholds to the summed tally. When no pattern table exists, each entry point
 * flags the result unchecked.
 */
#include "controller/safety/redaction.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "common/text.hpp"

namespace agent {

// These are the fixed explanations that withhold_verdict uses. The split-token text is used when a
// rejoined result showed a key or token, and the unchecked text when a scan could not finish.
const std::string_view kSplitTokenWithheld =
    "result withheld: it carried a token split across fields. Cookies, tokens, passwords, "
    "one-time codes and card numbers never leave the browser; continue the task without them";
const std::string_view kUncheckedWithheld =
    "result withheld: it could not be fully checked for credentials. Cookies, tokens, "
    "passwords, one-time codes and card numbers never leave the browser; continue the task "
    "without them";

namespace {

// These placeholders are always numbered #1, however many occur, unlike the per-kind counted
// placeholders that redact_text builds.
constexpr std::string_view kSecretFieldPlaceholder = "[REDACTED:secret_field]";
constexpr std::string_view kEncodedPlaceholder = "[REDACTED:encoded#1]";
constexpr std::string_view kUncheckedPlaceholder = "[REDACTED:unchecked#1]";

// True when byte i is a UTF-8 continuation byte (10xxxxxx). It is false past the end, so callers
// may step up to i == size.
bool is_continuation(std::string_view text, size_t i) {
  return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
}

// A finding widened to whole characters; keep_digits asks for the card form of placeholder.
struct Span {
  std::string_view kind;
  size_t start;
  size_t end;
  bool keep_digits;
};

// Sorted by start, longer first on equal starts; overlapping findings fold
// into the span that starts first, touching ones stay apart.
std::vector<Span> merged_spans(std::string_view text, const std::vector<CredentialFinding>& findings) {
  std::vector<Span> spans;
  spans.reserve(findings.size());
  for (const auto& f : findings) {
    // Offsets are clamped to the text, then widened outward to code point boundaries so a
    // placeholder never leaves half a UTF-8 character behind. For example, a finding that ends
    // inside a three-byte character moves its end past that character's last byte.
    size_t s = std::min<size_t>(f.start, text.size());
    size_t e = std::min<size_t>(f.end, text.size());
    while (s > 0 && is_continuation(text, s)) --s;
    while (is_continuation(text, e)) ++e;
    spans.push_back(Span{f.kind, s, e, f.keep_digits});
  }
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end > b.end;
  });
  std::vector<Span> kept;
  for (const auto& s : spans) {
    if (kept.empty() || s.start >= kept.back().end) {
      kept.push_back(s);
    } else {
      // A fold takes the farther end, so [0,10) and [5,20) become [0,20), while touching [0,10)
      // and [10,15) stay two spans. The folded text is no longer one card, so it loses the
      // digit-keeping form.
      kept.back().end = std::max(kept.back().end, s.end);
      kept.back().keep_digits = false;
    }
  }
  return kept;
}

// Keeps the first six and last four ASCII digits around the placeholder. For example, "4111 1111
// 1111 1234" numbered 1 gives "411111[REDACTED:<kind>#1]1234".
std::string card_placeholder(std::string_view span, std::string_view kind, uint64_t n) {
  std::string digits;
  for (char c : span) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  size_t head = std::min<size_t>(6, digits.size());
  size_t tail = std::min<size_t>(4, digits.size());
  return digits.substr(0, head) + "[REDACTED:" + std::string(kind) + "#" + std::to_string(n) +
         "]" + digits.substr(digits.size() - tail);
}

// Member names are compared by their ASCII letters and digits, lower-cased.
std::string normalised_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c + 32));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

// Whether the value is made only of mask characters (asterisks, X, x, bullets), as a hidden field
// shows; such a value is not blanked.
bool is_mask_only(std::string_view v) {
  size_t pos = 0;
  while (pos < v.size()) {
    char32_t c = utf8_next(v, pos);
    if (c != U'*' && c != U'X' && c != U'x' && c != 0x2022 && c != 0x25CF) return false;
  }
  return true;
}

bool all_ascii_digits(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a string member is to be blanked for its name alone.
bool secret_by_name(std::string_view name, std::string_view value) {
  // There are three lists of normalised names. kAlways blanks any real-looking value, kTokenLike
  // only a token-shaped value, and kShortDigits only a short all-digit code. For example,
  // "Api_Key" normalises to "apikey" and falls in kAlways.
  static constexpr std::array<std::string_view, 19> kAlways = {
      "pwd",        "ssn",          "iban",        "passwd",       "secret",
      "apikey",     "idtoken",      "password",    "ccnumber",     "authtoken",
      "passphrase", "privatekey",   "cardnumber",  "accesstoken",  "bearertoken",
      "clientsecret", "refreshtoken", "sessiontoken", "authorization"};
  static constexpr std::array<std::string_view, 7> kTokenLike = {
      "jwt", "token", "cookie", "session", "cookies", "sessionid", "csrftoken"};
  static constexpr std::array<std::string_view, 5> kShortDigits = {
      "cvv", "cvc", "otp", "onetimecode", "securitycode"};
  auto in = [](const auto& list, std::string_view n) {
    return std::find(list.begin(), list.end(), n) != list.end();
  };
  std::string n = normalised_name(name);
  bool always = in(kAlways, n), token_like = in(kTokenLike, n), short_digits = in(kShortDigits, n);
  if (!always && !token_like && !short_digits) return false;

  // Whatever the name, these values are kept: values under four characters after trimming, mask
  // strings, the filter's own placeholders and the listed non-values. So "password": "********"
  // stays as it is.
  std::string_view v = trim(value);
  if (v.size() < 4 || is_mask_only(v)) return false;
  // Only our own placeholder is left alone: a live secret behind a
  // "[REDACTED:" prefix is still blanked.
  if (is_own_placeholder(v)) return false;
  static constexpr std::array<std::string_view, 6> kNonValues = {
      "true", "null", "none", "false", "undefined", "[object object]"};
  if (in(kNonValues, to_lower(v))) return false;

  if (always) return true;
  // A token-like value needs at least 8 characters, no space, and either 20 or more characters or
  // a digit. So "session": "abc12345" is blanked, while "session": "logged in" is not.
  if (token_like) {
    return v.size() >= 8 && v.find(' ') == std::string_view::npos &&
           (v.size() >= 20 || has_digit(v));
  }
  // Short-digit names blank only values of 4 to 8 ASCII digits. So "cvv": "123" stays because it
  // is under four characters, while "otp": "123456" is blanked.
  return v.size() < 9 && all_ascii_digits(v);
}

// 16 or more integers, each a printable ASCII code: the text they spell.
std::optional<std::string> char_code_text(const JsonValue& array) {
  // The whole array is rejected if it has fewer than 16 elements, any non-integer element, or any
  // code outside 32..126. Ordinary numeric arrays are therefore walked as arrays instead.
  if (!array.is_array() || array.size() < 16) return std::nullopt;
  std::string text;
  text.reserve(array.size());
  for (const auto& e : array) {
    if (e.is_number_unsigned()) {
      auto v = e.get<uint64_t>();
      if (v < 32 || v > 126) return std::nullopt;
      text.push_back(static_cast<char>(v));
    } else if (e.is_number_integer()) {
      auto v = e.get<int64_t>();
      if (v < 32 || v > 126) return std::nullopt;
      text.push_back(static_cast<char>(v));
    } else {
      return std::nullopt;
    }
  }
  return text;
}

// The shape of a result cut short in the page: a non-negative integer "__cut" beside a string
// "text". Both members are required.
bool is_cut_object(const JsonValue& value) {
  if (!value.is_object()) return false;
  auto cut = value.find("__cut");
  auto text = value.find("text");
  if (cut == value.end() || text == value.end() || !text->is_string()) return false;
  if (cut->is_number_unsigned()) return true;
  return cut->is_number_integer() && cut->get<int64_t>() >= 0;
}

// The checks run in this order, so the first one that holds is the reason reported.
std::optional<std::string> rule_reason(const CredentialTally& t) {
  if (t.private_key) return "it contained a private key";
  if (t.session_cookies >= 3) return "it was a cookie jar (3 or more session cookies)";
  if (t.card && t.cvv) return "it contained a payment card with its security code";
  if (t.otp) return "it contained a one-time code";
  // At least half the values had findings. For example, 6 values with 3 findings passes (6 <= 6),
  // while 7 with 3 does not.
  if (t.values >= 5 && t.values <= 2 * t.values_with_findings) {
    return "most of its values were credentials or tokens";
  }
  // Credential characters are above a quarter of all characters, for example 26 of 100 (104 >
  // 100), and total() is at least 3.
  if (t.total() >= 3 && t.total_chars > 0 && 4 * t.credential_chars > t.total_chars) {
    return "more than a quarter of it was credentials or tokens";
  }
  return std::nullopt;
}

}  // namespace

bool has_digit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool has_non_digit(std::string_view text) {
  // Any non-ASCII character has bytes outside "0".."9" too.
  return std::any_of(text.begin(), text.end(), [](char c) { return c < '0' || c > '9'; });
}

RedactedText redact_text(std::string_view text) {
  if (const DetectorPatterns* p = sensitive_data_patterns()) return redact_text(text, *p);
  // Without a pattern table nothing can be checked: hide the text whole.
  RedactedText out;
  // The tally is flagged unchecked even for an empty text. Only a non-empty text is replaced,
  // given the unchecked kind and counted whole as credential characters.
  out.tally.total_chars = char_count(text);
  out.tally.unchecked = true;
  out.text = text.empty() ? "" : std::string(kUncheckedPlaceholder);
  if (!text.empty()) {
    out.tally.kind_counts[std::string(CredentialKind::unchecked)] = 1;
    out.tally.credential_chars = out.tally.total_chars;
  }
  return out;
}

RedactedText redact_text(std::string_view text, const DetectorPatterns& patterns) {
  RedactedText out;
  CredentialTally& tally = out.tally;
  tally.total_chars = char_count(text);
  if (text.empty()) return out;

  auto findings = scan_credentials(text, false, tally, patterns);
  if (tally.unchecked) {
    // Fail closed: what could not be checked does not pass.
    out.text = std::string(kUncheckedPlaceholder);
    // Earlier kind counts from the partial scan are dropped, so the tally reports only the one
    // unchecked placeholder.
    tally.kind_counts.clear();
    tally.kind_counts[std::string(CredentialKind::unchecked)] = 1;
    tally.credential_chars = tally.total_chars;
    return out;
  }
  if (findings.empty()) {
    out.text = std::string(text);
    return out;
  }

  // Per-kind counters number the placeholders, so two spans of one kind read "#1" and "#2".
  std::map<std::string, uint64_t> counts;
  std::string result;
  result.reserve(text.size());
  size_t last = 0;
  // Text between spans is copied unchanged. Merged spans are sorted and disjoint, so s.start is
  // never below last.
  for (const Span& s : merged_spans(text, findings)) {
    result.append(text.substr(last, s.start - last));
    uint64_t n = ++counts[std::string(s.kind)];
    std::string_view span = text.substr(s.start, s.end - s.start);
    uint64_t chars = char_count(span);
    if (s.keep_digits) {
      result += card_placeholder(span, s.kind, n);
      // The ten kept digits are not counted as credential characters. For example, a 19-character
      // span "4111 1111 1111 1234" adds 9.
      tally.credential_chars += chars >= 10 ? chars - 10 : 0;
    } else {
      result += "[REDACTED:" + std::string(s.kind) + "#" + std::to_string(n) + "]";
      tally.credential_chars += chars;
    }
    last = s.end;
  }
  result.append(text.substr(last));
  // kind_counts is replaced, not added to, by this text's per-kind counts.
  tally.kind_counts = std::move(counts);
  out.text = std::move(result);
  return out;
}

// Without patterns the value is left as it is. Only the unchecked flag marks it, and
// withhold_verdict withholds on that flag.
void redact_json(JsonValue& value, CredentialTally& tally) {
  if (const DetectorPatterns* p = sensitive_data_patterns()) {
    redact_json(value, tally, *p);
    return;
  }
  // Without a pattern table nothing can be checked.
  tally.unchecked = true;
}

namespace {

// One value of a result: a text or a text spelled as character codes is
// redacted in place; answers whether the value's own members and elements
// still need a look.
bool redact_one(JsonValue& value, CredentialTally& tally, const DetectorPatterns& patterns) {
  // An array that does not spell text returns true, so its elements are visited one by one. One
  // that does spell text is handled whole here, and its elements are not visited.
  if (value.is_array()) {
    auto text = char_code_text(value);
    if (!text) return true;
    ++tally.values;
    RedactedText r = redact_text(*text, patterns);
    uint64_t chars = char_count(*text);
    // A clean spelled text stays an array, and only its characters are counted. One with findings
    // is replaced whole by the encoded placeholder: all its characters count as credential
    // characters, and the kinds found inside are merged in too.
    if (r.tally.kind_counts.empty()) {
      tally.total_chars += chars;
      return false;
    }
    ++tally.values_with_findings;
    tally.merge(r.tally);
    ++tally.kind_counts[std::string(CredentialKind::encoded)];
    tally.credential_chars += chars;
    value = std::string(kEncodedPlaceholder);
    return false;
  }
  // A string is replaced by its redacted text only when something was found. Its tally,
  // total_chars included, is merged either way.
  if (value.is_string()) {
    ++tally.values;
    RedactedText r = redact_text(value.get_ref<const std::string&>(), patterns);
    if (!r.tally.kind_counts.empty()) {
      ++tally.values_with_findings;
      value = std::move(r.text);
    }
    tally.merge(r.tally);
    return false;
  }
  // Objects return true so the walk can then check their members by name.
  return value.is_object();  // null, booleans and numbers are left alone
}

}  // namespace

// A walk with its own stack: a result is as deep as the page makes it. The
// tally only adds up, so the order of the visits does not matter.
void redact_json(JsonValue& value, CredentialTally& tally, const DetectorPatterns& patterns) {
  // Each popped value is visited once. Arrays push their elements, and objects push the members
  // that were not blanked by name.
  std::vector<JsonValue*> pending{&value};
  while (!pending.empty()) {
    JsonValue& v = *pending.back();
    pending.pop_back();
    if (!redact_one(v, tally, patterns)) continue;
    if (v.is_array()) {
      for (auto& element : v) pending.push_back(&element);
      continue;
    }
    // A string member whose name marks it as secret is blanked before any pattern scan. It is
    // counted as one value with a finding. Every other member, string or not, is pushed and
    // checked on its own.
    for (auto& [name, member] : v.items()) {
      if (member.is_string() && secret_by_name(name, member.get_ref<const std::string&>())) {
        uint64_t chars = char_count(member.get_ref<const std::string&>());
        ++tally.values;
        ++tally.values_with_findings;
        tally.credential_chars += chars;
        tally.total_chars += chars;
        ++tally.kind_counts[std::string(CredentialKind::secret_field)];
        member = std::string(kSecretFieldPlaceholder);
        continue;
      }
      pending.push_back(&member);
    }
  }
}

// With no pattern table, the value is returned as it came, with the unchecked explanation set.
FilterVerdict withhold_verdict(JsonValue value) {
  if (const DetectorPatterns* p = sensitive_data_patterns()) {
    return withhold_verdict(std::move(value), *p);
  }
  FilterVerdict v;
  v.value = std::move(value);
  v.tally.unchecked = true;
  v.withheld = std::string(kUncheckedWithheld);
  return v;
}

FilterVerdict withhold_verdict(JsonValue value, const DetectorPatterns& patterns) {
  FilterVerdict v;
  CredentialTally& tally = v.tally;
  bool split_token = false;

  // Only the text of a cut object is filtered. The rebuilt object holds "__cut" and the redacted
  // text, and any other member is dropped.
  if (is_cut_object(value)) {
    // An over-long result cut in the page: the end of its text is dropped
    // and the rest redacted; there is no re-scan.
    const std::string& text = value["text"].get_ref<const std::string&>();
    size_t n = char_count(text);
    std::string_view kept = n > 2048 ? cut_chars(text, n - 2048) : std::string_view();
    RedactedText r = redact_text(kept, patterns);
    // The text counts as one value, so the half-of-values rule cannot fire, and the split-token
    // rescan is not run.
    tally.values = 1;
    tally.values_with_findings = r.tally.kind_counts.empty() ? 0 : 1;
    tally.merge(r.tally);
    JsonValue cut = JsonValue::object();
    cut["__cut"] = value["__cut"];
    cut["text"] = std::move(r.text);
    value = std::move(cut);
  } else {
    redact_json(value, tally, patterns);
    // A split needs at least two values. The rescan reads the redacted value serialised compactly,
    // so pieces of a key left in two strings stand next to each other.
    if (tally.values >= 2) {
      // A token split across fields can come together in the joined text.
      std::string joined = to_json_compact(value);
      CredentialTally scratch;
      // Only a private key, API key or JWT in the joined text counts as a split token. The scratch
      // tally's counts are thrown away, so nothing is counted twice.
      for (const auto& f : scan_credentials(joined, true, scratch, patterns)) {
        if (f.kind == CredentialKind::private_key || f.kind == CredentialKind::api_key ||
            f.kind == CredentialKind::jwt) {
          split_token = true;
          break;
        }
      }
      if (scratch.unchecked) tally.unchecked = true;
    }
  }

  // The order of precedence is an unchecked scan, then a split token, then the tally rules.
  if (tally.unchecked) {
    v.withheld = std::string(kUncheckedWithheld);
  } else if (split_token) {
    v.withheld = std::string(kSplitTokenWithheld);
  } else if (auto reason = rule_reason(tally)) {
    // For example, a total of 3 reads "... (3 credential-like values). ...", and a total of 1
    // drops the plural s.
    uint64_t total = tally.total();
    v.withheld = "result withheld: " + *reason + " (" + std::to_string(total) +
                 " credential-like value" + (total == 1 ? "" : "s") +
                 "). Cookies, tokens, passwords, one-time codes and card numbers never leave "
                 "the browser; continue the task without them and do not try to read them "
                 "another way";
  }
  v.value = std::move(value);
  return v;
}

}  // namespace agent
