#include "controller/safety/credential_detector.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "common/codec.hpp"
#include "common/text.hpp"

namespace agent {
namespace {

// The pattern table. Where a pattern could rescan the same long run from many
// start positions, it is written with possessive quantifiers and (*SKIP) so
// the engine resumes after the run instead: those start positions share the
// run's end and everything after it, so none of them could have matched.
// The matches (and every group a rule uses) are the same as without them.
constexpr std::array<std::string_view, kDetectorPatternCount> kPatternTexts = {
    // 1. Cookie pair, matched against one ";"-separated piece.
    R"re(^\s*([A-Za-z0-9_.\-]{1,64})=(\S{8,})\s*$)re",
    // 2. Session cookie or token by name; group 2 is the value. A name that
    // runs on to the end of a "__Secure-"/"__Host-" run skips the rest of the
    // run when it fails; only "express:sess" can start inside such a run and
    // reach past it, so that one name is tried from there before skipping.
    R"re((?i)\b(PHPSESSID|JSESSIONID|ASP\.NET_SessionId|ASPSESSIONID[A-Z]*+|sessionid|session_id|connect\.sid|express:sess|laravel_session|_session_id|rack\.session|ci_session|wordpress_logged_in_[a-f0-9]++|wp_woocommerce_session_[a-f0-9]++|auth_token|access_token|refresh_token|id_token|csrftoken|XSRF-TOKEN|_csrf|__Secure-[^=\s:]++(*SKIP)(?:(?<=\bexpress):sess)??|__Host-[^=\s:]++(*SKIP)(?:(?<=\bexpress):sess)??|SID|HSID|SSID|APISID|SAPISID|NID|li_at|c_user|datr|ds_user_id|remember_token|remember_me)\s*[=:]\s*[\x22']?([^;\s\x22',}]{6,}))re",
    // 3. JSON Web Token: "eyJ" is how base64url of '{"' begins.
    R"re(\beyJ[A-Za-z0-9_-]{10,}+(*SKIP)\.[A-Za-z0-9_-]{10,}+(?:\.[A-Za-z0-9_-]{10,}+)?)re",
    // 4. Bearer or basic credential; group 2.
    R"re((?i)\b(bearer|basic)\s+([A-Za-z0-9\-._~+/]{16,}=*))re",
    // 5. Authorization field; group 1.
    R"re((?i)\bauthorization\b\s*[:=]\s*[\x22']?([^\x22'\s]{8,}))re",
    // 6. Vendor API keys and tokens, prefixes as the vendors publish them.
    R"re(\b(?:sk-ant-[A-Za-z0-9_\-]{20,}|sk-proj-[A-Za-z0-9_\-]{20,}|sk-or-v1-[a-f0-9]{64}|sk-[A-Za-z0-9_\-]{20,}|[sr]k_(?:live|test)_[A-Za-z0-9]{16,}|whsec_[A-Za-z0-9]{24,}|gh[pousr]_[A-Za-z0-9]{36,}|github_pat_[A-Za-z0-9_]{60,}|glpat-[A-Za-z0-9_\-]{20,}|xox[baprs]-[A-Za-z0-9\-]{10,}|AKIA[0-9A-Z]{16}|ASIA[0-9A-Z]{16}|ya29\.[0-9A-Za-z_\-]{20,}|GOCSPX-[A-Za-z0-9_\-]{20,}|EAA[A-Za-z0-9]{60,}|SG\.[A-Za-z0-9_\-]{22}\.[A-Za-z0-9_\-]{43}|npm_[A-Za-z0-9]{36}|hf_[A-Za-z0-9]{30,}|pplx-[A-Za-z0-9]{40,}|gsk_[A-Za-z0-9]{40,}|csk-[A-Za-z0-9]{40,}|r8_[A-Za-z0-9]{30,}|shpat_[a-f0-9]{32}|shpss_[a-f0-9]{32}|sq0atp-[A-Za-z0-9_\-]{22}|AIza[0-9A-Za-z_\-]{35}|hooks\.slack\.com/(?:services|workflows|triggers)/T[A-Z0-9]{6,}/[A-Za-z0-9/_\-]{20,}|discord(?:app)?\.com/api/webhooks/\d{15,20}/[A-Za-z0-9_\-]{60,}|\d{8,10}:AA[A-Za-z0-9_\-]{33}|do[opr]_v1_[a-f0-9]{64}|glrt-[A-Za-z0-9_\-]{20,}|GR1348941[A-Za-z0-9_\-]{20,}|glcbt-[A-Za-z0-9_\-]{20,}|glptt-[A-Za-z0-9_\-]{20,}|xapp-\d-[A-Z0-9]+-\d+-[a-f0-9]{32,}))re",
    // 7. Azure Storage connection string account key; group 1.
    R"re(AccountKey=([A-Za-z0-9+/]{80,}={0,2}))re",
    // 8. Armoured private-key begin line (PEM, OpenSSH, PGP) or a PuTTY key file.
    R"re(-----BEGIN [A-Z ]*PRIVATE KEY(?: BLOCK)?-----|PuTTY-User-Key-File-)re",
    // 9. Private key in JSON.
    R"re(\x22private_key\x22\s*:\s*\x22([^\x22]{20,})\x22)re",
    // 10. Card number.
    R"re(\b(?:\d[ \-.\x{A0}\x{202F}]?){12,18}\d\b)re",
    // 11. Card security code; group 2.
    R"re((?i)\b(cvv|cvc|cvv2|csc|security code)\b\D{0,12}(\d{3,4})\b)re",
    // 12. IBAN; group 1.
    R"re(\b([A-Z]{2}\d{2}(?:[A-Z0-9]{11,30}|(?: [A-Z0-9]{4}){2,7}(?: [A-Z0-9]{1,3})?))\b)re",
    // 13. Account, routing, sort-code or SWIFT/BIC number by label; group 2.
    R"re((?i)\b(account (?:number|no\.?)|acct(?:\.|ount)? ?(?:number|no\.?)|routing (?:number|no\.?)|sort code|swift|bic)\b\D{0,20}(\d[\d \-]{5,}\d))re",
    // 14. One-time code after its label; group 2.
    R"re((?i)\b(otp|one[- ]time (?:code|password|passcode)|verification code|verify code|security code|login code|authentication code|2fa code|two[- ]factor code|passcode|confirmation code)\b[^0-9\n]{0,40}\b(\d{6,8})\b)re",
    // 15. One-time code before its label; group 1.
    R"re((?i)\b(\d{6,8})\b[^0-9\n]{0,40}\bis your (?:code|verification|otp|one[- ]time))re",
    // 16. US Social Security number.
    R"re(\b(\d{3})([\- ])(\d{2})\2(\d{4})\b)re",
    // 17. UK National Insurance number.
    R"re(\b[A-CEGHJ-PR-TW-Z]{2}(?:\d{6}| \d{2} \d{2} \d{2} )[A-D]\b)re",
    // 18. Indian PAN.
    R"re(\b[A-Z]{5}\d{4}[A-Z]\b)re",
    // 19. Aadhaar number.
    R"re(\b([2-9]\d{3})\s?(\d{4})\s?(\d{4})\b)re",
    // 20. Canadian Social Insurance Number; group 1.
    R"re((?i)\b(?:sin|social insurance)\b\D{0,20}(\d{3}[ \-]?\d{3}[ \-]?\d{3})\b)re",
    // 21. Password in a URL; group 1.
    R"re([a-zA-Z][a-zA-Z0-9+.\-]*+(*SKIP)://[^/\s:@\x22']++:([^/\s:@\x22']++)@)re",
    // 22. Secret query parameter; group 2.
    R"re((?i)[?&](access_token|token|auth|api_key|apikey|sig|signature|session|sessionid|otp|password|pwd|secret|X-Amz-Signature|X-Amz-Credential|X-Amz-Security-Token|code|key)=([^&\s\x22'<>]{8,}))re",
    // 23. Base64-like run.
    R"re([A-Za-z0-9+/_\-]{24,}={0,2})re",
    // 24. Hexadecimal run.
    R"re(\b[0-9a-fA-F]{32,}\b)re",
    // 25. Percent escape.
    R"re(%[0-9A-Fa-f]{2})re",
    // 26. Aadhaar context words.
    R"re((?i)\b(aadhaar|aadhar|uidai|uid)\b)re",
};

enum Rule : size_t {
  kCookiePair = 0,
  kSessionName = 1,
  kJwt = 2,
  kBearer = 3,
  kAuthorization = 4,
  kVendorKey = 5,
  kStorageKey = 6,
  kPrivateKeyBlock = 7,
  kPrivateKeyJson = 8,
  kCard = 9,
  kCvv = 10,
  kIban = 11,
  kBankLabel = 12,
  kOtpAfter = 13,
  kOtpBefore = 14,
  kSsn = 15,
  kUkNino = 16,
  kPan = 17,
  kAadhaar = 18,
  kSin = 19,
  kUrlPassword = 20,
  kSecretQuery = 21,
  kBase64Run = 22,
  kHexRun = 23,
  kPercentEscape = 24,
  kAadhaarContext = 25,
};

// Cookie names that carry no credential (compared in ASCII lower case).
bool non_secret_cookie_name(const std::string& lowered) {
  static constexpr std::array<std::string_view, 17> kExact = {
      "_ga",     "_gid",        "_gat",         "_fbp",           "_fbc",
      "lang",    "theme",       "locale",       "_uetsid",        "_uetvid",
      "consent", "timezone",    "next_locale",  "euconsent-v2",   "optanonconsent",
      "cookieconsent_status",   "optanonalertboxclosed"};
  for (auto name : kExact) {
    if (lowered == name) return true;
  }
  auto starts = [&](std::string_view p) { return lowered.compare(0, p.size(), p) == 0; };
  return starts("_hj") || starts("_gat_") || starts("_gcl_");
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_digits(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (is_ascii_digit(c)) out.push_back(c);
  }
  return out;
}

int prefix_number(std::string_view digits, size_t n) {
  int v = 0;
  for (size_t i = 0; i < n && i < digits.size(); ++i) v = v * 10 + (digits[i] - '0');
  return v;
}

bool plain_letters(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// A stand-in that documentation and forms print where a credential goes:
// "<token>", "{{token}}", "${TOKEN}", "YOUR_API_KEY", "your-token-here", or
// a run of one mask character. None of these is a value.
bool is_stand_in(std::string_view v) {
  if (v.empty()) return true;
  if (v[0] == '<' || v[0] == '{' || v.starts_with("${")) return true;
  if (ascii_lower(v.substr(0, 4)) == "your") return true;
  const bool shouting = std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || c == '_' || c == '-' || c == '.';
  });
  if (shouting) return true;
  return std::all_of(v.begin(), v.end(), [&](char c) { return c == v[0]; }) &&
         (v[0] == 'x' || v[0] == 'X' || v[0] == '*');
}

// One scan's working state.
class Scan {
 public:
  Scan(std::string_view text, CredentialTally& tally, const DetectorPatterns& p)
      : text_(text), tally_(tally), p_(p) {}

  std::vector<CredentialFinding> findings;

  // Successive non-overlapping matches of one rule; a search error marks the
  // tally unchecked and yields what was found before it.
  std::vector<RegexMatch> matches(Rule rule) {
    auto r = p_.rules[rule].find_all(text_);
    if (!r) {
      tally_.unchecked = true;
      return {};
    }
    return std::move(*r);
  }

  void add(std::string_view kind, size_t start, size_t end, bool keep_digits = false) {
    if (end <= start) return;
    if (is_own_placeholder(text_.substr(start, end - start))) return;
    findings.push_back(CredentialFinding{kind, start, end, keep_digits});
  }
  void add_group(std::string_view kind, const RegexMatch& m, size_t group) {
    const auto& span = m.span(group);
    if (span) add(kind, span->start, span->end);
  }

  void cookie_stage();
  void pattern_rules();

 private:
  void session_names();
  void bearer();
  void vendor_keys();
  void private_key();
  void cards();
  void ibans();
  void ssns();
  void aadhaar();
  void sins();
  bool aadhaar_context(size_t start, size_t end);

  std::string_view text_;
  CredentialTally& tally_;
  const DetectorPatterns& p_;
};

void Scan::cookie_stage() {
  size_t first = findings.size();
  uint64_t pairs = 0;
  size_t offset = 0;
  while (true) {
    size_t semi = text_.find(';', offset);
    size_t piece_end = semi == std::string_view::npos ? text_.size() : semi;
    std::string_view piece = text_.substr(offset, piece_end - offset);
    // A pair needs "=" and a value of 8 or more characters; skip the regex
    // for pieces that cannot hold one.
    if (piece.size() >= 10 && piece.find('=') != std::string_view::npos) {
      auto r = p_.rules[kCookiePair].find(piece);
      if (!r) {
        tally_.unchecked = true;
      } else if (*r) {
        const RegexMatch& m = **r;
        std::string name = ascii_lower(*m.group(1));
        const auto& value = *m.span(2);
        std::string_view value_text = piece.substr(value.start, value.size());
        if (!non_secret_cookie_name(name) && !is_own_placeholder(value_text)) {
          ++pairs;
          add(CredentialKind::cookie, offset + value.start, offset + value.end);
        }
      }
    }
    if (semi == std::string_view::npos) break;
    offset = semi + 1;
  }
  if (pairs >= 2) {
    tally_.session_cookies = std::max(tally_.session_cookies, pairs);
  } else {
    findings.resize(first);  // a lone name=value pair is not a cookie string
  }
}

void Scan::session_names() {
  for (const auto& m : matches(kSessionName)) {
    if (!is_stand_in(*m.group(2))) add_group(CredentialKind::session, m, 2);
  }
}

void Scan::bearer() {
  for (const auto& m : matches(kBearer)) {
    std::string_view value = *m.group(2);
    if (!plain_letters(value) && !is_stand_in(value)) add_group(CredentialKind::bearer, m, 2);
  }
  // "Authorization: required" names the field and holds no credential; a
  // scheme word alone ("Bearer") leaves the value to the rule above.
  for (const auto& m : matches(kAuthorization)) {
    std::string_view value = *m.group(1);
    if (!plain_letters(value) && !is_stand_in(value)) add_group(CredentialKind::bearer, m, 1);
  }
}

void Scan::vendor_keys() {
  for (const auto& m : matches(kVendorKey)) {
    std::string_view s = m.str();
    bool aws = s.starts_with("AKIA") || s.starts_with("ASIA");
    bool letter = std::any_of(s.begin(), s.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    bool digit = std::any_of(s.begin(), s.end(), is_ascii_digit);
    if (aws || (letter && digit)) add(CredentialKind::api_key, m.start(), m.end());
  }
  for (const auto& m : matches(kStorageKey)) add_group(CredentialKind::api_key, m, 1);
}

void Scan::private_key() {
  bool found = false;
  auto block = p_.rules[kPrivateKeyBlock].is_match(text_);
  if (!block) {
    tally_.unchecked = true;
  } else {
    found = *block;
  }
  if (!found) {
    // A key field whose value is only our own placeholder, a mask or a
    // stand-in ("<private key>") holds no key.
    for (const auto& m : matches(kPrivateKeyJson)) {
      const std::string_view v = *m.group(1);
      bool mask = true;
      for (size_t pos = 0; mask && pos < v.size();) {
        const char32_t c = utf8_next(v, pos);
        mask = c == U'*' || c == U'x' || c == U'X' || c == U' ' || c == 0x2022 || c == 0x25CF;
      }
      if (!is_own_placeholder(v) && !mask && !is_stand_in(v)) {
        found = true;
        break;
      }
    }
  }
  if (found && !text_.empty()) {
    tally_.private_key = true;
    findings.push_back(CredentialFinding{CredentialKind::private_key, 0, text_.size(), false});
  }
}

void Scan::cards() {
  for (const auto& m : matches(kCard)) {
    std::string digits = ascii_digits(m.str());
    if (digits.size() < 13 || digits.size() > 19) continue;
    if (!luhn_valid(digits) || !card_network_valid(digits)) continue;
    tally_.card = true;
    add(CredentialKind::card, m.start(), m.end(), true);
  }
  for (const auto& m : matches(kCvv)) {
    tally_.cvv = true;
    add_group(CredentialKind::cvv, m, 2);
  }
}

void Scan::ibans() {
  for (const auto& m : matches(kIban)) {
    const std::string_view found = *m.group(1);
    std::string compact;
    for (char c : found) {
      if (c != ' ') compact.push_back(c);
    }
    if (iban_valid(compact)) add_group(CredentialKind::bank, m, 1);
  }
  for (const auto& m : matches(kBankLabel)) add_group(CredentialKind::bank, m, 2);
}

void Scan::ssns() {
  for (const auto& m : matches(kSsn)) {
    std::string_view area = *m.group(1), group = *m.group(3), serial = *m.group(4);
    auto all_ascii = [](std::string_view s) {
      return std::all_of(s.begin(), s.end(), is_ascii_digit);
    };
    if (!all_ascii(area)) continue;
    int a = prefix_number(area, 3);
    if (a == 0 || a == 666 || a >= 900) continue;
    if (group == "00" || serial == "0000") continue;
    add(CredentialKind::national_id, m.span(1)->start, m.span(4)->end);
  }
}

bool Scan::aadhaar_context(size_t start, size_t end) {
  size_t from = start >= 40 ? start - 40 : 0;
  size_t to = std::min(text_.size(), end + 40);
  // Keep the window on character boundaries, inside the 40 bytes.
  while (from < to && !is_char_boundary(text_, from)) ++from;
  to = floor_char_boundary(text_, to);
  auto r = p_.rules[kAadhaarContext].is_match(text_.substr(from, to - from));
  if (!r) {
    tally_.unchecked = true;
    return true;  // fail closed: treat it as a finding
  }
  return *r;
}

void Scan::aadhaar() {
  for (const auto& m : matches(kAadhaar)) {
    std::string digits = ascii_digits(m.str());
    if (digits.size() != 12 || !verhoeff_valid(digits)) continue;
    if (m.start() > 0) {
      char before = text_[m.start() - 1];
      if (std::string_view("#-./:_").find(before) != std::string_view::npos) continue;
    }
    if (m.end() < text_.size()) {
      char after = text_[m.end()];
      if (std::string_view("#-/:_").find(after) != std::string_view::npos) continue;
    }
    bool spaced = m.str().find(' ') != std::string_view::npos;
    if (spaced || aadhaar_context(m.start(), m.end())) {
      add(CredentialKind::national_id, m.start(), m.end());
    }
  }
}

void Scan::sins() {
  for (const auto& m : matches(kSin)) {
    std::string digits = ascii_digits(*m.group(1));
    if (digits.size() < 2 || !luhn_valid(digits)) continue;
    add_group(CredentialKind::national_id, m, 1);
  }
}

void Scan::pattern_rules() {
  session_names();
  for (const auto& m : matches(kJwt)) add(CredentialKind::jwt, m.start(), m.end());
  bearer();
  vendor_keys();
  private_key();
  cards();
  ibans();
  for (Rule rule : {kOtpAfter, kOtpBefore}) {
    for (const auto& m : matches(rule)) {
      tally_.otp = true;
      add_group(CredentialKind::otp, m, rule == kOtpAfter ? 2 : 1);
    }
  }
  ssns();
  for (Rule rule : {kUkNino, kPan}) {
    for (const auto& m : matches(rule)) add(CredentialKind::national_id, m.start(), m.end());
  }
  aadhaar();
  sins();
  for (const auto& m : matches(kUrlPassword)) add_group(CredentialKind::url_credential, m, 1);
  for (const auto& m : matches(kSecretQuery)) {
    if (!is_stand_in(*m.group(2))) add_group(CredentialKind::url_credential, m, 2);
  }
}

// Four hexadecimal digits at text[i..i+4), or -1.
int32_t hex4(std::string_view text, size_t i) {
  if (i + 4 > text.size()) return -1;
  const auto bytes = hex_decode(text.substr(i, 4));
  if (!bytes) return -1;
  return (static_cast<unsigned char>((*bytes)[0]) << 8) | static_cast<unsigned char>((*bytes)[1]);
}

// A text as it reads inside a JSON string: its JSON escapes decoded, with
// the span of the original that each decoded byte came from. Empty `text`
// when the text holds no "\/", "\u" or "\"" escape.
struct JsonDecoded {
  std::string text;
  std::vector<size_t> from, to;
};

JsonDecoded json_unescaped(std::string_view text) {
  JsonDecoded out;
  bool any = false;
  for (size_t i = text.find('\\'); i != std::string_view::npos && i + 1 < text.size();
       i = text.find('\\', i + 2)) {
    const char c = text[i + 1];
    if (c == '/' || c == '"' || (c == 'u' && hex4(text, i + 2) >= 0)) {
      any = true;
      break;
    }
  }
  if (!any) return out;
  out.text.reserve(text.size());
  auto put = [&](std::string_view bytes, size_t from, size_t to) {
    out.text.append(bytes);
    for (size_t k = 0; k < bytes.size(); ++k) {
      out.from.push_back(from);
      out.to.push_back(to);
    }
  };
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      put(text.substr(i, 1), i, i + 1);
      ++i;
      continue;
    }
    const char c = text[i + 1];
    static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
    if (const size_t k = kFrom.find(c); k != std::string_view::npos) {
      put(kTo.substr(k, 1), i, i + 2);
      i += 2;
      continue;
    }
    const int32_t u = c == 'u' ? hex4(text, i + 2) : -1;
    if (u < 0) {
      put(text.substr(i, 1), i, i + 1);
      ++i;
      continue;
    }
    char32_t cp = static_cast<char32_t>(u);
    size_t end = i + 6;
    if (u >= 0xD800 && u <= 0xDBFF && end + 1 < text.size() && text[end] == '\\' &&
        text[end + 1] == 'u') {
      const int32_t low = hex4(text, end + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
             (static_cast<char32_t>(low) - 0xDC00);
        end += 6;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    std::string bytes;
    utf8_append(bytes, cp);
    put(bytes, i, end);
    i = end;
  }
  return out;
}

std::once_flag g_patterns_once;
std::unique_ptr<DetectorPatterns> g_patterns;

}  // namespace

void CredentialTally::merge(const CredentialTally& source) {
  for (const auto& [kind, count] : source.kind_counts) kind_counts[kind] += count;
  credential_chars += source.credential_chars;
  total_chars += source.total_chars;
  session_cookies = std::max(session_cookies, source.session_cookies);
  private_key = private_key || source.private_key;
  card = card || source.card;
  cvv = cvv || source.cvv;
  otp = otp || source.otp;
  unchecked = unchecked || source.unchecked;
}

uint64_t CredentialTally::total() const {
  uint64_t sum = 0;
  for (const auto& [kind, count] : kind_counts) sum += count;
  return sum;
}

Result<DetectorPatterns> build_sensitive_data_patterns() {
  DetectorPatterns set;
  set.rules.reserve(kPatternTexts.size());
  for (auto text : kPatternTexts) {
    auto r = Regex::compile(text);
    if (!r) return make_error("detector pattern");
    set.rules.push_back(std::move(*r));
  }
  return set;
}

const DetectorPatterns* sensitive_data_patterns() {
  std::call_once(g_patterns_once, [] {
    auto r = build_sensitive_data_patterns();
    if (r) g_patterns = std::make_unique<DetectorPatterns>(std::move(*r));
  });
  return g_patterns.get();
}

std::vector<CredentialFinding> scan_credentials(std::string_view text, bool nested,
                                                CredentialTally& tally) {
  const DetectorPatterns* patterns = sensitive_data_patterns();
  if (!patterns) {
    tally.unchecked = true;
    return {};
  }
  return scan_credentials(text, nested, tally, *patterns);
}

std::vector<CredentialFinding> scan_credentials(std::string_view text, bool nested,
                                                CredentialTally& tally,
                                                const DetectorPatterns& patterns) {
  if (text.empty()) return {};
  Scan scan(text, tally, patterns);
  if (text.find(';') != std::string_view::npos) scan.cookie_stage();
  scan.pattern_rules();
  if (!nested) scan_encoded_runs(text, scan.findings, tally, patterns);
  if (!nested) {
    // Text copied out of a JSON document carries JSON's escapes ("https:\/\/",
    // "\u0040"); it is read a second time as it reads decoded, and what is
    // found there is placed over the escaped original.
    JsonDecoded decoded = json_unescaped(text);
    if (!decoded.text.empty()) {
      Scan again(decoded.text, tally, patterns);
      if (decoded.text.find(';') != std::string_view::npos) again.cookie_stage();
      again.pattern_rules();
      scan_encoded_runs(decoded.text, again.findings, tally, patterns);
      for (const auto& f : again.findings) {
        if (f.end <= f.start || f.end > decoded.text.size()) continue;
        scan.add(f.kind, decoded.from[f.start], decoded.to[f.end - 1], f.keep_digits);
      }
    }
  }
  return std::move(scan.findings);
}

bool is_own_placeholder(std::string_view text) {
  // Optional leading digits belong only to a card placeholder.
  size_t lead = 0;
  while (lead < text.size() && lead < 6 && is_ascii_digit(text[lead])) ++lead;
  std::string_view rest = text.substr(lead);
  constexpr std::string_view kOpen = "[REDACTED:";
  if (!rest.starts_with(kOpen)) return false;
  size_t close = rest.find(']');
  if (close == std::string_view::npos) return false;
  std::string_view inner = rest.substr(kOpen.size(), close - kOpen.size());
  std::string_view tail = rest.substr(close + 1);
  if (inner == CredentialKind::secret_field) return lead == 0 && tail.empty();
  size_t hash = inner.find('#');
  if (hash == std::string_view::npos || hash == 0) return false;
  std::string_view kind = inner.substr(0, hash), number = inner.substr(hash + 1);
  if (number.empty() || number.size() > 20 || number[0] == '0') return false;
  if (!std::all_of(number.begin(), number.end(), is_ascii_digit)) return false;
  static constexpr std::array<std::string_view, 14> kKinds = {
      CredentialKind::cookie,      CredentialKind::session,     CredentialKind::jwt,
      CredentialKind::bearer,      CredentialKind::api_key,     CredentialKind::private_key,
      CredentialKind::card,        CredentialKind::cvv,         CredentialKind::bank,
      CredentialKind::otp,         CredentialKind::national_id, CredentialKind::url_credential,
      CredentialKind::encoded,     CredentialKind::unchecked};
  if (std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end()) return false;
  if (kind == CredentialKind::card) {
    return tail.size() <= 4 && std::all_of(tail.begin(), tail.end(), is_ascii_digit);
  }
  return lead == 0 && tail.empty();
}

bool luhn_valid(std::string_view digits) {
  int sum = 0;
  bool twice = false;
  for (size_t i = digits.size(); i-- > 0;) {
    int d = digits[i] - '0';
    if (twice) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

bool card_network_valid(std::string_view d) {
  if (d.empty()) return false;
  int d1 = d[0] - '0', p2 = prefix_number(d, 2), p3 = prefix_number(d, 3),
      p4 = prefix_number(d, 4);
  bool common = p4 == 6011 || p2 == 65 || (p3 >= 644 && p3 <= 649)  // Discover
                || (p4 >= 3528 && p4 <= 3589)                          // JCB
                || p2 == 62;                                           // UnionPay
  switch (d.size()) {
    case 13: return d1 == 4;
    case 14: return p2 == 36 || p2 == 38 || (p3 >= 300 && p3 <= 305);
    case 15: return p2 == 34 || p2 == 37;
    case 16: return d1 == 4 || (p2 >= 51 && p2 <= 55) || (p4 >= 2221 && p4 <= 2720) || common;
    case 17:
    case 18: return common;
    case 19: return d1 == 4 || common;
    default: return false;
  }
}

bool iban_valid(std::string_view candidate) {
  if (candidate.size() < 15 || candidate.size() > 34) return false;
  std::string moved = std::string(candidate.substr(4)) + std::string(candidate.substr(0, 4));
  unsigned r = 0;
  for (char c : moved) {
    if (is_ascii_digit(c)) {
      r = (r * 10 + static_cast<unsigned>(c - '0')) % 97;
    } else if (c >= 'A' && c <= 'Z') {
      r = (r * 100 + static_cast<unsigned>(c - 'A' + 10)) % 97;
    } else {
      return false;
    }
  }
  return r == 1;
}

bool verhoeff_valid(std::string_view digits) {
  static constexpr int d[10][10] = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 0, 6, 7, 8, 9, 5},
      {2, 3, 4, 0, 1, 7, 8, 9, 5, 6}, {3, 4, 0, 1, 2, 8, 9, 5, 6, 7},
      {4, 0, 1, 2, 3, 9, 5, 6, 7, 8}, {5, 9, 8, 7, 6, 0, 4, 3, 2, 1},
      {6, 5, 9, 8, 7, 1, 0, 4, 3, 2}, {7, 6, 5, 9, 8, 2, 1, 0, 4, 3},
      {8, 7, 6, 5, 9, 3, 2, 1, 0, 4}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}};
  static constexpr int p[8][10] = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 5, 7, 6, 2, 8, 3, 0, 9, 4},
      {5, 8, 0, 3, 7, 9, 6, 1, 4, 2}, {8, 9, 1, 6, 0, 4, 3, 5, 2, 7},
      {9, 4, 5, 3, 1, 2, 6, 8, 7, 0}, {4, 2, 8, 6, 5, 7, 3, 9, 0, 1},
      {2, 7, 9, 3, 8, 0, 6, 4, 1, 5}, {7, 0, 4, 6, 9, 1, 3, 2, 5, 8}};
  int c = 0;
  size_t i = 0;
  for (size_t k = digits.size(); k-- > 0; ++i) {
    int digit = digits[k] - '0';
    if (digit < 0 || digit > 9) return false;
    c = d[c][p[i % 8][digit]];
  }
  return c == 0;
}

}  // namespace agent
