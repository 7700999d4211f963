#include "controller/safety/redaction.hpp"

#include <gtest/gtest.h>

#include "small_stack.hpp"

#include <string>

namespace agent {
namespace {

const std::string kKey1 = "sk-ant-api03-abcdefghij1234567890";
const std::string kKey2 = "ghp_" + std::string(35, 'a') + "1";
const std::string kJwt = "eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0";

std::string withheld_rule(std::string_view reason, uint64_t total) {
  return "result withheld: " + std::string(reason) + " (" + std::to_string(total) +
         " credential-like value" + (total == 1 ? "" : "s") +
         "). Cookies, tokens, passwords, one-time codes and card numbers never leave the "
         "browser; continue the task without them and do not try to read them another way";
}

JsonValue codes(std::string_view text) {
  JsonValue a = JsonValue::array();
  for (char c : text) a.push_back(static_cast<int>(c));
  return a;
}

TEST(RedactText, EmptyAndClean) {
  auto r = redact_text("");
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.tally.total_chars, 0u);
  r = redact_text("nothing here, café");
  EXPECT_EQ(r.text, "nothing here, café");
  EXPECT_EQ(r.tally.total_chars, 18u);
  EXPECT_TRUE(r.tally.kind_counts.empty());
}

TEST(RedactText, MarkersNumberedPerKindInPositionOrder) {
  auto r = redact_text("a " + kKey1 + " b " + kJwt + " c " + kKey2);
  EXPECT_EQ(r.text, "a [REDACTED:api_key#1] b [REDACTED:jwt#1] c [REDACTED:api_key#2]");
  EXPECT_EQ(r.tally.kind_counts, (std::map<std::string, uint64_t>{{"api_key", 2}, {"jwt", 1}}));
  EXPECT_EQ(r.tally.total(), 3u);
  EXPECT_EQ(r.tally.credential_chars, kKey1.size() + kJwt.size() + kKey2.size());
}

TEST(RedactText, CardKeepsSixAndFour) {
  auto r = redact_text("pay with 4111 1111 1111 1111 today");
  EXPECT_EQ(r.text, "pay with 411111[REDACTED:card#1]1111 today");
  EXPECT_EQ(r.tally.credential_chars, 9u);
  EXPECT_TRUE(r.tally.card);
}

// Printed forms redact like the plain ones; look-alikes stay as written.
TEST(RedactText, PrintedFormsAndLookAlikes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"card 4111\u00A01111\u00A01111\u00A01111 exp", "card 411111[REDACTED:card#1]1111 exp"},
      {"card 4111.1111.1111.1111", "card 411111[REDACTED:card#1]1111"},
      {"IBAN DE89 3704 0044 0532 0130 00", "IBAN [REDACTED:bank#1]"},
      {"ssn 123 45 6789", "ssn [REDACTED:national_id#1]"},
      {"Authorization: required", "Authorization: required"},
      {"curl -H 'Authorization: Bearer YOUR_API_KEY'", "curl -H 'Authorization: Bearer YOUR_API_KEY'"},
      {"GET /v1?api_key=<your-key>", "GET /v1?api_key=<your-key>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.in).text, c.out) << c.in;
}

TEST(RedactText, OverlapsFoldIntoFirstFinding) {
  // Card and bank rules claim the same digits: one placeholder, card's kind,
  // and the folded card keeps no digits.
  auto r = redact_text("account number 4111 1111 1111 1111");
  EXPECT_EQ(r.text, "account number [REDACTED:card#1]");
  EXPECT_EQ(r.tally.kind_counts, (std::map<std::string, uint64_t>{{"card", 1}}));
  // A session value that is also a token: the longer span starts first.
  r = redact_text("x session_id=" + kJwt + ";y");
  EXPECT_EQ(r.text, "x session_id=[REDACTED:session#1];y");
  // A private key swallows everything else.
  r = redact_text("-----BEGIN PRIVATE KEY----- " + kKey1);
  EXPECT_EQ(r.text, "[REDACTED:private_key#1]");
}

TEST(RedactText, CountsCharactersNotBytes) {
  auto r = redact_text("a=abcdefgé; b=12345678é");
  EXPECT_EQ(r.text, "a=[REDACTED:cookie#1]; b=[REDACTED:cookie#2]");
  EXPECT_EQ(r.tally.credential_chars, 17u);
  EXPECT_EQ(r.tally.total_chars, 23u);
}

TEST(RedactText, PlaceholderPrefixDoesNotHideLiveValues) {
  auto r = redact_text("[REDACTED:api_key#1] then " + kKey1);
  EXPECT_EQ(r.text, "[REDACTED:api_key#1] then [REDACTED:api_key#1]");
  EXPECT_EQ(r.tally.total_chars, 26u + kKey1.size());
  // Already-redacted text passes unchanged.
  r = redact_text("a=[REDACTED:cookie#1]; b=[REDACTED:cookie#2]");
  EXPECT_EQ(r.text, "a=[REDACTED:cookie#1]; b=[REDACTED:cookie#2]");
  EXPECT_TRUE(r.tally.kind_counts.empty());
}

TEST(RedactText, MatchLimitHidesTheWholeText) {
  auto set = build_sensitive_data_patterns();
  ASSERT_TRUE(set.ok());
  for (auto& rule : set->rules) rule = rule.with_limits(1, 1);
  auto r = redact_text("card 4111 1111 1111 1111 and words", *set);
  EXPECT_EQ(r.text, "[REDACTED:unchecked#1]");
  EXPECT_TRUE(r.tally.unchecked);
  EXPECT_EQ(r.tally.credential_chars, r.tally.total_chars);

  auto v = withhold_verdict(JsonValue::parse(R"({"a": "card 4111 1111 1111 1111"})"), *set);
  ASSERT_TRUE(v.withheld.has_value());
  EXPECT_EQ(*v.withheld, kUncheckedWithheld);
}

TEST(RedactJson, SecretMembersByName) {
  struct Case {
    std::string name;
    JsonValue value;
    bool blanked;
  };
  const std::vector<Case> cases = {
      {"Password", "abcd", true},
      {"pass_word", "abcd", true},
      {"PASS-WORD", "  abcd  ", true},
      {"password", "********", false},
      {"password", "\u2022\u2022\u2022\u2022", false},
      {"password", "null", false},
      {"password", "Undefined", false},
      {"password", "abc", false},
      {"password", "[REDACTED:secret_field]", false},
      // A live value behind a placeholder-like prefix is still blanked.
      {"password", "[REDACTED: hunter22", true},
      {"otp", "123456", true},
      {"otp", "123456789", false},
      {"otp", "123456a", false},
      {"token", "abcdefghij", false},
      {"token", "abcdefgh1", true},
      {"token", "abcdefghijklmnopqrst", true},
      {"token", "abcdefghij klmnopqrst1", false},
      {"secret", 12345678, false},
      {"accessToken", "x1y2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " = " + c.value.dump());
    JsonValue obj = JsonValue::object();
    obj[c.name] = c.value;
    CredentialTally t;
    redact_json(obj, t);
    if (c.blanked) {
      EXPECT_EQ(obj[c.name], "[REDACTED:secret_field]");
      EXPECT_EQ(t.kind_counts["secret_field"], 1u);
      EXPECT_EQ(t.values_with_findings, 1u);
      EXPECT_EQ(t.credential_chars, t.total_chars);
    } else {
      EXPECT_EQ(obj[c.name], c.value);
      EXPECT_EQ(t.kind_counts.count("secret_field"), 0u);
    }
  }
  // Arrays and objects under a secret name are walked, not blanked.
  JsonValue obj = JsonValue::parse(R"({"secret": ["x", {"note": "ssn 123-45-6789"}]})");
  CredentialTally t;
  redact_json(obj, t);
  EXPECT_EQ(obj.dump(), R"({"secret":["x",{"note":"ssn [REDACTED:national_id#1]"}]})");
  EXPECT_EQ(t.values, 2u);
  EXPECT_EQ(t.values_with_findings, 1u);
}

TEST(RedactJson, CharacterCodeArrays) {
  // 16 codes spelling a text with a finding: replaced whole.
  JsonValue v = JsonValue::object();
  v["a"] = codes("ssn: 123-45-6789");
  CredentialTally t;
  redact_json(v, t);
  EXPECT_EQ(v["a"], "[REDACTED:encoded#1]");
  EXPECT_EQ(t.kind_counts, (std::map<std::string, uint64_t>{{"encoded", 1}, {"national_id", 1}}));
  EXPECT_EQ(t.values, 1u);
  EXPECT_EQ(t.values_with_findings, 1u);
  EXPECT_EQ(t.total_chars, 16u);
  EXPECT_EQ(t.credential_chars, 11u + 16u);

  // Not arrays of codes: 15 elements, a 127, a float 65.0.
  JsonValue fifteen = codes("ssn 123-45-6789");
  JsonValue with_del = codes("ssn: 123-45-6789");
  with_del.push_back(127);
  JsonValue with_float = codes("ssn: 123-45-6789");
  with_float[0] = 115.0;
  for (const JsonValue& arr : {fifteen, with_del, with_float}) {
    JsonValue copy = arr;
    CredentialTally u;
    redact_json(copy, u);
    EXPECT_EQ(copy, arr);
    EXPECT_EQ(u.values, 0u);
  }

  // A clean array of codes counts its characters and stays.
  JsonValue clean = codes("hello there, world");
  CredentialTally c;
  redact_json(clean, c);
  EXPECT_EQ(clean, codes("hello there, world"));
  EXPECT_EQ(c.values, 1u);
  EXPECT_EQ(c.total_chars, 18u);
}

TEST(WithholdVerdict, Rules) {
  struct Case {
    std::string label;
    std::string json;
    std::optional<std::string> withheld;
  };
  const std::vector<Case> cases = {
      {"private key", R"(["-----BEGIN EC PRIVATE KEY-----"])",
       withheld_rule("it contained a private key", 1)},
      {"cookie jar", R"({"c": "a1=abcdefgh12; b2=abcdefgh13; c3=abcdefgh14"})",
       withheld_rule("it was a cookie jar (3 or more session cookies)", 3)},
      {"card and cvv", R"(["4111 1111 1111 1111", "cvv 123"])",
       withheld_rule("it contained a payment card with its security code", 2)},
      {"card alone", R"(["4111 1111 1111 1111", "expires soon"])", std::nullopt},
      {"one-time code", R"({"m": "Your verification code is 482913"})",
       withheld_rule("it contained a one-time code", 1)},
      {"most values", R"(["123-45-6789", "234-56-7890", "345-67-8901", "plain", "words"])",
       withheld_rule("most of its values were credentials or tokens", 3)},
      {"four values", R"(["123-45-6789", "234-56-7890", "plain", "words"])", std::nullopt},
      {"quarter of the text",
       R"(["ssn 123-45-6789 and 234-56-7890 and 345-67-8901, for the record"])",
       withheld_rule("more than a quarter of it was credentials or tokens", 3)},
      {"clean", R"({"title": "Hello", "items": [1, 2, 3]})", std::nullopt},
      // A key hidden in member names shows in the joined re-scan text.
      {"split token", R"({"AKIAABCDEFGHIJKLMNOP": "x", "y": "z"})",
       std::string(kSplitTokenWithheld)},
      // A blanked private_key member is our own placeholder in the joined
      // text, not a key.
      // A masked key field in a larger result is no key: nothing to withhold.
      {"masked private key member",
       R"({"private_key": "••••••••••••••••••••••", "items": ["a", "b", "c"]})",
       std::nullopt},
      {"blanked private key member", R"({"private_key": "abcdefghijklmnopqrstuvwxyz", "n": "hi"})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto v = withhold_verdict(JsonValue::parse(c.json));
    EXPECT_EQ(v.withheld, c.withheld);
  }
}

// A page's result as deep as the reader allows, with findings at the bottom,
// is redacted on a thread with a small stack.
TEST(WithholdVerdict, ResultsAtTheDepthLimitFitASmallStack) {
  std::string text;
  for (size_t i = 0; i + 1 < kMaxJsonDepth; ++i) text += i % 2 ? R"([1, )" : R"({"note": "ssn 123-45-6789", "k": )";
  text += R"({"password": "hunter22"})";
  for (size_t i = kMaxJsonDepth - 1; i-- > 0;) text += i % 2 ? "]" : "}";
  test::run_on_small_stack([&] {
    std::optional<JsonValue> value = parse_json(text);
    ASSERT_TRUE(value.has_value());
    FilterVerdict v = withhold_verdict(std::move(*value));
    const size_t notes = kMaxJsonDepth / 2;
    EXPECT_EQ(v.tally.values, notes + 1);
    EXPECT_EQ(v.tally.kind_counts["national_id"], notes);
    EXPECT_EQ(v.tally.kind_counts["secret_field"], 1u);
    const JsonValue* bottom = &v.value;
    while (bottom->is_object() ? bottom->contains("k") : bottom->is_array()) {
      bottom = bottom->is_object() ? &(*bottom)["k"] : &bottom->back();
    }
    EXPECT_EQ(*bottom, JsonValue({{"password", "[REDACTED:secret_field]"}}));
  });
}

TEST(WithholdVerdict, ValueTallyAndJoinedRescanText) {
  auto v = withhold_verdict(JsonValue::parse(R"({"password": "hunter22", "note": "hello"})"));
  EXPECT_FALSE(v.withheld);
  EXPECT_EQ(v.value.dump(), R"({"password":"[REDACTED:secret_field]","note":"hello"})");
  EXPECT_EQ(v.tally.values, 2u);
  EXPECT_EQ(v.tally.values_with_findings, 1u);
  EXPECT_EQ(v.tally.total(), 1u);
}

TEST(WithholdVerdict, CutObject) {
  // 2048 characters or fewer: nothing is kept.
  JsonValue small = {{"__cut", 5000}, {"text", std::string(2048, 'a')}, {"other", 1}};
  auto v = withhold_verdict(small);
  EXPECT_EQ(v.value.dump(), R"({"__cut":5000,"text":""})");
  EXPECT_EQ(v.tally.values, 1u);
  EXPECT_EQ(v.tally.total_chars, 0u);

  // The kept part is redacted; the last 2048 characters are dropped.
  std::string text = "ssn 123-45-6789 " + std::string(256000 - 16, 'a');
  JsonValue big = {{"text", text}, {"__cut", 300000u}};
  v = withhold_verdict(big);
  ASSERT_TRUE(v.value.is_object());
  EXPECT_EQ(v.value.begin().key(), "__cut");
  EXPECT_EQ(v.value["__cut"], 300000u);
  const std::string& kept = v.value["text"].get_ref<const std::string&>();
  EXPECT_EQ(kept, "ssn [REDACTED:national_id#1] " + std::string(253952 - 16, 'a'));
  EXPECT_EQ(v.tally.values_with_findings, 1u);
  EXPECT_EQ(v.tally.total_chars, 253952u);

  // A negative or missing count is not a cut object: walked as usual.
  JsonValue neg = {{"__cut", -1}, {"text", "ssn 123-45-6789"}};
  v = withhold_verdict(neg);
  EXPECT_EQ(v.value.dump(), R"({"__cut":-1,"text":"ssn [REDACTED:national_id#1]"})");
}

TEST(Redaction, DigitTests) {
  EXPECT_FALSE(has_digit(""));
  EXPECT_FALSE(has_non_digit(""));
  EXPECT_TRUE(has_digit("ab3"));
  EXPECT_FALSE(has_digit("abc"));
  EXPECT_FALSE(has_non_digit("0123"));
  EXPECT_TRUE(has_non_digit("12\u0663"));  // an Arabic-Indic digit is not ASCII
}

}  // namespace
}  // namespace agent
