#include "controller/safety/credential_detector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace agent {
namespace {

std::string rep(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Appends the digit that makes `digits` pass the Luhn test.
std::string with_luhn(std::string digits) {
  for (char c = '0'; c <= '9'; ++c) {
    if (luhn_valid(digits + c)) return digits + c;
  }
  return digits;
}

std::string with_verhoeff(std::string digits) {
  for (char c = '0'; c <= '9'; ++c) {
    if (verhoeff_valid(digits + c)) return digits + c;
  }
  return digits;
}

std::vector<CredentialFinding> scan(std::string_view text, CredentialTally* out = nullptr,
                                    bool nested = true) {
  CredentialTally t;
  auto f = scan_credentials(text, nested, t);
  if (out) *out = t;
  return f;
}

std::vector<std::string> spans_of(std::string_view text, const std::vector<CredentialFinding>& f,
                                  std::string_view kind) {
  std::vector<std::string> out;
  for (const auto& x : f) {
    if (x.kind == kind) out.emplace_back(text.substr(x.start, x.end - x.start));
  }
  return out;
}

TEST(DetectorPatterns, AllCompile) {
  auto set = build_sensitive_data_patterns();
  ASSERT_TRUE(set.ok()) << set.error().message;
  EXPECT_EQ(set->rules.size(), kDetectorPatternCount);
  EXPECT_NE(sensitive_data_patterns(), nullptr);
}

// One case per line: the text, the kind, and the span the kind must cover
// (empty: no finding of that kind at all).
struct RuleCase {
  std::string label;
  std::string text;
  std::string kind;
  std::string span;
};

std::vector<RuleCase> rule_cases() {
  const std::string aadhaar = with_verhoeff("23456789012");
  std::string aadhaar_bad = aadhaar;
  aadhaar_bad.back() = aadhaar.back() == '9' ? '0' : aadhaar.back() + 1;
  const std::string aadhaar_spaced =
      aadhaar.substr(0, 4) + " " + aadhaar.substr(4, 4) + " " + aadhaar.substr(8);
  const std::string amex35 = with_luhn("35123456789012");  // 15 digits, 35: no network
  const std::string visa19 = with_luhn("411111111111111111");
  const std::string visa17 = with_luhn("4111111111111111");
  const std::string disc17 = with_luhn("6011111111111111");
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  return {
      // Cookie strings: two or more pairs of non-excluded names.
      {"cookie pairs", "sid_a=abcdefgh12; tracker=zzzzzzzz99", "cookie", "abcdefgh12"},
      {"cookie excluded names", "_GA=GA1.2.34567890; Theme=darkmode1; _hjSession_1=abcdefgh99", "cookie", ""},
      {"cookie lone pair", "foo=abcdefgh12; just some words here", "cookie", ""},
      {"cookie without semicolon", "foo=abcdefgh12 bar=abcdefgh13", "cookie", ""},
      // Rule 2: session names.
      {"session name", "PHPSESSID=abc123def456", "session", "abc123def456"},
      {"session quoted", "access_token: \"ya29xyzabc\"", "session", "ya29xyzabc"},
      {"session secure prefix", "__Secure-3PSID=AbCdEf123456; x", "session", "AbCdEf123456"},
      {"session express inside secure run", "__Secure-x.express:sess =abcdefgh", "session", "abcdefgh"},
      {"session short value", "sessionid=abc", "session", ""},
      {"session inside word", "mySID=abcdefgh", "session", ""},
      // Rule 3: JSON Web Tokens.
      {"jwt", "token " + jwt + " end", "jwt", jwt},
      {"jwt two segments", "eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0", "jwt", "eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0"},
      {"jwt short segment", "eyJhbGci.eyJzdWIiOiIxMjM0NTY3", "jwt", ""},
      {"jwt no dot", "eyJhbGciOiJIUzI1NiJ9eyJzdWIiOiIxMjM0", "jwt", ""},
      // Rules 4 and 5: bearer, basic, authorization.
      {"bearer", "bearer abcDEF123456ghiJKL", "bearer", "abcDEF123456ghiJKL"},
      {"basic letters only", "basic abcdefghijklmnopqrst", "bearer", ""},
      {"basic with digit", "Basic abcdefghijklmnopqrs1", "bearer", "abcdefghijklmnopqrs1"},
      {"authorization field", "Authorization='xyz12345678'", "bearer", "xyz12345678"},
      {"authorization short", "authorization: short", "bearer", ""},
      // Rule 6: vendor keys (more in VendorKeys below); rule 7: storage key.
      {"anthropic key", "key sk-ant-api03-abcdefghij1234567890", "api_key", "sk-ant-api03-abcdefghij1234567890"},
      {"aws id without digit", "AKIAABCDEFGHIJKLMNOP", "api_key", "AKIAABCDEFGHIJKLMNOP"},
      {"letters-only key", "sk-abcdefghijklmnopqrstuvwxyz", "api_key", ""},
      {"key inside word", "xAKIAABCDEFGHIJKLMNOP", "api_key", ""},
      {"storage key", "AccountName=x;AccountKey=" + rep("Ab1+", 22) + "==;EndpointSuffix=core",
       "api_key", rep("Ab1+", 22) + "=="},
      {"storage key short", "AccountKey=" + rep("Ab1+", 10), "api_key", ""},
      // Rules 8 and 9: private keys, always the whole text.
      {"rsa key", "x\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow", "private_key", "x\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow"},
      {"pkcs8 key", "-----BEGIN PRIVATE KEY-----", "private_key", "-----BEGIN PRIVATE KEY-----"},
      {"pgp key", "-----BEGIN PGP PRIVATE KEY BLOCK-----", "private_key", "-----BEGIN PGP PRIVATE KEY BLOCK-----"},
      {"putty key", "PuTTY-User-Key-File-3: ssh-ed25519", "private_key", "PuTTY-User-Key-File-3: ssh-ed25519"},
      {"json key", "{\"private_key\": \"abcdefghijklmnopqrstuv\"}", "private_key", "{\"private_key\": \"abcdefghijklmnopqrstuv\"}"},
      {"public key", "-----BEGIN PUBLIC KEY-----", "private_key", ""},
      {"json key short", "{\"private_key\": \"abcdefghij\"}", "private_key", ""},
      {"json key placeholder", "{\"private_key\":\"[REDACTED:secret_field]\"}", "private_key", ""},
      // Rule 10: cards, Luhn with network.
      {"visa spaced", "card 4111 1111 1111 1111 exp", "card", "4111 1111 1111 1111"},
      {"visa luhn fails", "card 4111 1111 1111 1112", "card", ""},
      {"visa 13", "4222222222222", "card", "4222222222222"},
      {"diners 14", "30569309025904", "card", "30569309025904"},
      {"amex 15 dashed", "3782-822463-10005", "card", "3782-822463-10005"},
      {"15 digits from 35", amex35, "card", ""},
      {"mastercard 2-series", "2221000000000009", "card", "2221000000000009"},
      {"discover 16", "6011111111111117", "card", "6011111111111117"},
      {"jcb 16", "3530111333300000", "card", "3530111333300000"},
      {"unionpay 16", "6200000000000005", "card", "6200000000000005"},
      {"discover 17", disc17, "card", disc17},
      {"visa 17", visa17, "card", ""},
      {"visa 19", visa19, "card", visa19},
      // Rule 11: security codes.
      {"cvv", "CVV: 123", "cvv", "123"},
      {"cvv too far", "cvv abcdefghijklmno 123", "cvv", ""},
      // Rules 12 and 13: IBAN mod 97, labelled numbers.
      {"iban", "pay GB82WEST12345698765432 now", "bank", "GB82WEST12345698765432"},
      {"iban de", "DE89370400440532013000", "bank", "DE89370400440532013000"},
      {"iban bad check", "GB82WEST12345698765433", "bank", ""},
      {"account number", "Account number: 12345678", "bank", "12345678"},
      {"sort code", "sort code 12-34-56", "bank", "12-34-56"},
      {"account number short", "account number: 12345", "bank", ""},
      // Rules 14 and 15: one-time codes.
      {"otp after label", "Your verification code is 482913", "otp", "482913"},
      {"otp five digits", "verification code: 12345", "otp", ""},
      {"otp before label", "482913 is your code", "otp", "482913"},
      {"otp before other words", "482913 was your code", "otp", ""},
      // Rule 16: SSN rules.
      {"ssn", "ssn 123-45-6789", "national_id", "123-45-6789"},
      {"ssn area 000", "000-12-3456", "national_id", ""},
      {"ssn area 666", "666-12-3456", "national_id", ""},
      {"ssn area 900", "900-12-3456", "national_id", ""},
      {"ssn group 00", "123-00-4567", "national_id", ""},
      {"ssn serial 0000", "123-45-0000", "national_id", ""},
      // Rules 17 and 18: UK NINO, Indian PAN.
      {"nino", "NI AB123456C", "national_id", "AB123456C"},
      {"nino bad letter", "DA123456C", "national_id", ""},
      {"nino bad suffix", "AB123456E", "national_id", ""},
      {"pan", "PAN ABCDE1234F", "national_id", "ABCDE1234F"},
      {"pan short", "ABCD1234F", "national_id", ""},
      // Rule 19: Aadhaar, Verhoeff and context.
      {"aadhaar spaced", "id " + aadhaar_spaced + " ok", "national_id", aadhaar_spaced},
      {"aadhaar spaced then stop", aadhaar_spaced + ".", "national_id", aadhaar_spaced},
      {"aadhaar run with context", "Aadhaar no " + aadhaar, "national_id", aadhaar},
      {"aadhaar run without context", "order " + aadhaar, "national_id", ""},
      {"aadhaar after slash", "/" + aadhaar_spaced, "national_id", ""},
      {"aadhaar before colon", aadhaar_spaced + ":", "national_id", ""},
      {"aadhaar verhoeff fails", aadhaar_bad.substr(0, 4) + " " + aadhaar_bad.substr(4, 4) + " " +
                                     aadhaar_bad.substr(8),
       "national_id", ""},
      // Rule 20: SIN with Luhn.
      {"sin", "SIN: 046 454 286", "national_id", "046 454 286"},
      {"sin luhn fails", "SIN: 046 454 287", "national_id", ""},
      // Rules 21 and 22: URL secrets.
      {"url password", "https://user:s3cretpw@example.com/x", "url_credential", "s3cretpw"},
      {"url without password", "https://user@example.com", "url_credential", ""},
      {"query secret", "https://x.com/cb?code=abcdefgh123&x=1", "url_credential", "abcdefgh123"},
      {"query short", "https://x.com/cb?code=abc&x=1", "url_credential", ""},
  };
}

TEST(CredentialDetector, RuleTable) {
  for (const auto& c : rule_cases()) {
    SCOPED_TRACE(c.label);
    auto spans = spans_of(c.text, scan(c.text), c.kind);
    if (c.span.empty()) {
      EXPECT_TRUE(spans.empty()) << "unexpected " << c.kind << ": " << spans.front();
    } else {
      EXPECT_NE(std::find(spans.begin(), spans.end(), c.span), spans.end())
          << "no " << c.kind << " over '" << c.span << "'";
    }
  }
}

TEST(CredentialDetector, VendorKeyPrefixes) {
  const std::string body = "Ab1" + rep("x", 70);  // letters and a digit, long enough for all
  const std::string hex = rep("0123456789abcdef", 4);
  const std::vector<std::string> keys = {
      "sk-ant-" + body.substr(0, 24),  "sk-proj-" + body.substr(0, 24),
      "sk-or-v1-" + hex,               "sk-" + body.substr(0, 24),
      "sk_live_" + body.substr(0, 20), "rk_live_" + body.substr(0, 20),
      "ghp_" + body.substr(0, 36),     "gho_" + body.substr(0, 36),
      "ghu_" + body.substr(0, 36),     "ghs_" + body.substr(0, 36),
      "ghr_" + body.substr(0, 36),     "github_pat_" + body.substr(0, 60),
      "glpat-" + body.substr(0, 20),   "xoxb-" + body.substr(0, 12),
      "xoxp-" + body.substr(0, 12),    "AKIA1234567890ABCDEF",
      "ASIAABCDEFGHIJ123456",          "ya29." + body.substr(0, 24),
      "GOCSPX-" + body.substr(0, 24),  "EAA" + body.substr(0, 60),
      "SG." + body.substr(0, 22) + "." + body.substr(0, 43),
      "npm_" + body.substr(0, 36),     "hf_" + body.substr(0, 30),
      "pplx-" + body.substr(0, 40),    "gsk_" + body.substr(0, 40),
      "csk-" + body.substr(0, 40),     "r8_" + body.substr(0, 30),
      "shpat_" + hex.substr(0, 32),    "shpss_" + hex.substr(0, 32),
      "sq0atp-" + body.substr(0, 22),  "AIza" + body.substr(0, 35),
  };
  for (const auto& key : keys) {
    std::string text = "key: " + key + " end";
    auto spans = spans_of(text, scan(text), "api_key");
    ASSERT_EQ(spans.size(), 1u) << key;
    EXPECT_EQ(spans[0], key);
  }
}

// Wraps `b64` at `width` columns with `eol`.
std::string wrapped(const std::string& b64, size_t width, const std::string& eol) {
  std::string out;
  for (size_t i = 0; i < b64.size(); i += width) {
    if (i) out += eol;
    out += b64.substr(i, width);
  }
  return out;
}

// Printed forms of the values the rules look for are found by a full scan;
// look-alikes that are plainly not such a value are not. An empty span: no
// finding of that kind.
TEST(CredentialDetector, PrintedFormsAndLookAlikes) {
  // base64 of a text with an Anthropic key that no single wrapped line holds.
  const std::string b64 =
      "Y29uZmlnIGR1bXAgZm9yIHRoZSBzaG9wIHBhZ2UsIGtlZXAgaXQgc2FmZTogc2stYW50LWFwaTAzLWFiY2RlZmdo"
      "aWoxMjM0NTY3ODkwIGFuZCBtb3JlIHdvcmRzIGFmdGVyIGl0";
  const std::string pem = wrapped(b64, 64, "\n");
  const std::string mime = wrapped(b64, 76, "\r\n");
  const std::string body = "Ab1" + rep("x", 70);
  const std::string hex = rep("0123456789abcdef", 4);
  const std::string discord = "https://discord.com/api/webhooks/123456789012345678/" + body.substr(0, 68);
  const std::string slack = "https://hooks.slack.com/services/T0ABCDEF1/B0ABCDEF1/abcdefghijklmnopqrstuvwx";
  const std::vector<RuleCase> cases = {
      // Bank and card numbers as they are printed.
      {"iban in groups of four", "IBAN DE89 3704 0044 0532 0130 00 ok", "bank", "DE89 3704 0044 0532 0130 00"},
      {"iban gb in groups", "GB82 WEST 1234 5698 7654 32", "bank", "GB82 WEST 1234 5698 7654 32"},
      {"iban groups bad check", "DE89 3704 0044 0532 0130 01", "bank", ""},
      {"card no-break spaces", "card 4111\u00A01111\u00A01111\u00A01111 exp", "card", "4111\u00A01111\u00A01111\u00A01111"},
      {"card narrow no-break spaces", "4111\u202F1111\u202F1111\u202F1111", "card", "4111\u202F1111\u202F1111\u202F1111"},
      {"card dots", "card 4111.1111.1111.1111 exp", "card", "4111.1111.1111.1111"},
      {"card dashes", "4111-1111-1111-1111", "card", "4111-1111-1111-1111"},
      {"ssn with spaces", "ssn 123 45 6789", "national_id", "123 45 6789"},
      {"ssn mixed separators", "123-45 6789", "national_id", ""},
      {"nino with spaces", "NI AB 12 34 56 C", "national_id", "AB 12 34 56 C"},
      // base64 wrapped at PEM and MIME widths is one run.
      {"base64 wrapped at 64", "blob:\n" + pem + "\nend", "encoded", pem},
      {"base64 wrapped at 76", "blob:\r\n" + mime + "\r\nend", "encoded", mime},
      // JSON escapes are read decoded, the finding placed over the original.
      {"json escaped slashes", R"({"u":"https:\/\/user:s3cretpw@example.com\/x"})", "url_credential", "s3cretpw"},
      {"json unicode escape", R"({"k":"sk-ant-api03\u002dabcdefghij1234567890"})", "api_key", R"(sk-ant-api03\u002dabcdefghij1234567890)"},
      // Vendor tokens with published prefixes.
      {"stripe test key", "sk_test_" + body.substr(0, 24), "api_key", "sk_test_" + body.substr(0, 24)},
      {"stripe restricted test key", "rk_test_" + body.substr(0, 24), "api_key", "rk_test_" + body.substr(0, 24)},
      {"stripe webhook secret", "whsec_" + body.substr(0, 32), "api_key", "whsec_" + body.substr(0, 32)},
      {"slack webhook", slack, "api_key", slack.substr(8)},
      {"discord webhook", discord, "api_key", discord.substr(8)},
      {"telegram bot token", "bot 123456789:AA" + body.substr(0, 33), "api_key", "123456789:AA" + body.substr(0, 33)},
      {"digitalocean token", "dop_v1_" + hex, "api_key", "dop_v1_" + hex},
      {"gitlab runner token", "glrt-" + body.substr(0, 20), "api_key", "glrt-" + body.substr(0, 20)},
      {"gitlab runner registration", "GR1348941" + body.substr(0, 20), "api_key", "GR1348941" + body.substr(0, 20)},
      // Look-alikes.
      {"placeholder bearer", "Authorization: Bearer YOUR_API_KEY", "bearer", ""},
      {"placeholder angle", "Authorization: <access-token>", "bearer", ""},
      {"placeholder query", "https://api.example/v1?api_key=YOUR_API_KEY", "url_credential", ""},
      {"placeholder template", "https://api.example/v1?token={{api_token}}", "url_credential", ""},
      {"placeholder session", "access_token=your-access-token", "session", ""},
      {"authorization required", "Authorization: required", "bearer", ""},
      {"real bearer still caught", "Authorization: Bearer abcDEF123456ghiJKL", "bearer", "abcDEF123456ghiJKL"},
      {"label inside longer word", "the cvvs 123 and passcodes 12345678", "cvv", ""},
      {"otp label inside longer word", "hotpotato 48291375", "otp", ""},
      {"masked private key field", "{\"private_key\": \"\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\"}", "private_key", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto spans = spans_of(c.text, scan(c.text, nullptr, false), c.kind);
    if (c.span.empty()) {
      EXPECT_TRUE(spans.empty()) << "unexpected " << c.kind << ": " << spans.front();
    } else {
      EXPECT_NE(std::find(spans.begin(), spans.end(), c.span), spans.end())
          << "no " << c.kind << " over '" << c.span << "'";
    }
  }
}

// A finding in one place hides only the percent-escaped tokens it reaches.
TEST(CredentialDetector, PercentEscapesHiddenOnlyWhereTheFindingIs) {
  const std::string text =
      "see https://shop.example/?q=red%20shoes and https://x.example/?t=sk-ant-api03%2Dabcdefghij1234567890 end";
  auto spans = spans_of(text, scan(text, nullptr, false), "encoded");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0], "https://x.example/?t=sk-ant-api03%2Dabcdefghij1234567890");
  // A plain key beside an escaped URL leaves the URL alone.
  const std::string beside = "key sk-ant-api03-abcdefghij1234567890 at https://shop.example/?q=red%20shoes";
  EXPECT_TRUE(spans_of(beside, scan(beside, nullptr, false), "encoded").empty());
}

TEST(CredentialDetector, FlagsAndCookieCount) {
  CredentialTally t;
  scan("a1=abcdefgh12; b2=abcdefgh13; c3=abcdefgh14", &t);
  EXPECT_EQ(t.session_cookies, 3u);
  EXPECT_FALSE(t.card || t.cvv || t.otp || t.private_key);

  // A lone pair leaves the count alone.
  t = {};
  scan("a1=abcdefgh12; plain words", &t);
  EXPECT_EQ(t.session_cookies, 0u);

  // Every match of the security-code and one-time-code rules raises its flag,
  // even where another rule claims the same digits.
  t = {};
  scan("cvv 4111 1111 1111 1111; security code 12345678", &t);
  EXPECT_TRUE(t.card);
  EXPECT_TRUE(t.otp);
  EXPECT_TRUE(t.cvv);

  t = {};
  auto f = scan("-----BEGIN RSA PRIVATE KEY-----\n-----BEGIN EC PRIVATE KEY-----", &t);
  EXPECT_TRUE(t.private_key);
  size_t keys = 0;
  for (const auto& x : f) keys += x.kind == CredentialKind::private_key;
  EXPECT_EQ(keys, 1u);
}

TEST(CredentialDetector, CardFindingKeepsDigitsAndOrderFollowsRules) {
  const std::string text = "PHPSESSID=abcdef123456 card 4111 1111 1111 1111";
  auto f = scan(text);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].kind, CredentialKind::session);
  EXPECT_EQ(f[1].kind, CredentialKind::card);
  EXPECT_TRUE(f[1].keep_digits);
  EXPECT_FALSE(f[0].keep_digits);
  // A session value that is also a JSON Web Token yields both findings.
  const std::string jwt = "eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0";
  auto g = scan("session_id=" + jwt);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].kind, CredentialKind::session);
  EXPECT_EQ(g[1].kind, CredentialKind::jwt);
  EXPECT_EQ(g[0].start, g[1].start);
}

TEST(CredentialDetector, OwnPlaceholdersAreNotFindings) {
  // Redacted output scanned again finds nothing in the placeholders, but a
  // live value after a placeholder is still found.
  for (std::string text : {"session_id=[REDACTED:session#1]", "authorization: [REDACTED:bearer#12]",
                           "a=[REDACTED:cookie#1]; b=[REDACTED:cookie#2]",
                           "https://x.com/?token=[REDACTED:url_credential#1]",
                           "session_id=411111[REDACTED:card#1]1111"}) {
    CredentialTally t;
    EXPECT_TRUE(scan(text, &t).empty()) << text;
    EXPECT_EQ(t.session_cookies, 0u);
  }
  auto f = scan("[REDACTED:session#1] session_id=live123456");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].kind, CredentialKind::session);

  EXPECT_TRUE(is_own_placeholder("[REDACTED:api_key#3]"));
  EXPECT_TRUE(is_own_placeholder("[REDACTED:secret_field]"));
  EXPECT_TRUE(is_own_placeholder("411111[REDACTED:card#2]1111"));
  EXPECT_FALSE(is_own_placeholder("[REDACTED:api_key#3]x"));
  EXPECT_FALSE(is_own_placeholder("1[REDACTED:api_key#3]"));
  EXPECT_FALSE(is_own_placeholder("[REDACTED:secret_field#1]"));
  EXPECT_FALSE(is_own_placeholder("[REDACTED:whatever#1]"));
  EXPECT_FALSE(is_own_placeholder("[REDACTED:jwt#0]"));
}

TEST(CredentialDetector, Validators) {
  EXPECT_TRUE(luhn_valid("4111111111111111"));
  EXPECT_FALSE(luhn_valid("4111111111111112"));
  EXPECT_TRUE(luhn_valid("046454286"));
  EXPECT_TRUE(verhoeff_valid("2363"));
  EXPECT_FALSE(verhoeff_valid("2364"));
  EXPECT_TRUE(iban_valid("GB82WEST12345698765432"));
  EXPECT_FALSE(iban_valid("GB82WEST1234569876543\xD9"));
  struct Net {
    std::string digits;
    bool ok;
  };
  for (const auto& n : std::vector<Net>{{"4222222222222", true},
                                        {"5222222222222", false},
                                        {"36000000000008", true},
                                        {"30600000000000", false},
                                        {"340000000000009", true},
                                        {"350000000000000", false},
                                        {"2720990000000007", true},
                                        {"2721000000000000", false},
                                        {"6440000000000000", true},
                                        {"35280000000000000", true},
                                        {"41111111111111111", false},
                                        {"4111111111111111110", true},
                                        {"5111111111111111110", false}}) {
    EXPECT_EQ(card_network_valid(n.digits), n.ok) << n.digits;
  }
}

TEST(CredentialDetector, NestedScanAndEmptyText) {
  CredentialTally t;
  EXPECT_TRUE(scan_credentials("", false, t).empty());
  EXPECT_EQ(t.total(), 0u);
  // base64 of "authorization=abcdefgh12"
  const std::string blob = "YXV0aG9yaXphdGlvbj1hYmNkZWZnaDEy";
  EXPECT_TRUE(spans_of(blob, scan(blob, nullptr, true), "encoded").empty());
  EXPECT_EQ(spans_of(blob, scan(blob, nullptr, false), "encoded").size(), 1u);
}

// Long runs that a backtracking pattern could rescan from every position.
// They must be scanned to the end within the engine's limits: nothing comes
// back unchecked (speed itself is measured in bench/credentials.cpp).
TEST(CredentialDetector, AdversarialRunsStayWithinLimits) {
  const size_t n = 64 * 1024;
  const std::vector<std::string> texts = {
      rep("a", n),          rep("7", n),           rep(";", n),        rep("%", n),
      rep("%4", n / 2),     rep("a1", n / 2),      rep("-eyJ", n / 4) + ".x",
      rep("__Secure-", n / 9) + " =x",             rep("a", n) + "://h/@",
      rep("1 ", n / 2),     rep("1-", n / 2),      rep("a://", n / 4), rep("swift 1 -", n / 9),
      rep("otp ", n / 4),   rep("=a;", n / 3),     rep("A ", n / 2),   rep("sk-", n / 3),
      rep("0123456789abcdef", n / 16) + "g",       rep("ab", n / 2) + "=" + rep("c", n)};
  for (const auto& text : texts) {
    CredentialTally t;
    scan_credentials(text, false, t);
    EXPECT_FALSE(t.unchecked) << text.substr(0, 16);
  }
}

TEST(CredentialDetector, MatchLimitFailsClosed) {
  auto set = build_sensitive_data_patterns();
  ASSERT_TRUE(set.ok());
  for (auto& r : set->rules) r = r.with_limits(1, 1);
  CredentialTally t;
  scan_credentials("card 4111 1111 1111 1111 and some words", false, t, *set);
  EXPECT_TRUE(t.unchecked);
}

}  // namespace
}  // namespace agent
