/*
 * Tests the text helpers, which treat UTF-8 by Unicode scalar value. They cover trimming by the
 * White_Space property, full lower-casing, counting and cutting by characters, literal
 * replacement, UTF-8 validation and repair, general categories and the float text grammar. Bytes
 * that are not valid UTF-8 are kept, and counted one character each, rather than refused.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace agent {
namespace {

TEST(Text, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(trim(" \t\n\u00a0\u3000\u2028 a b \u2003\r\n"), "a b");
  EXPECT_EQ(trim("\u200b x"), "\u200b x");  // zero-width space is not White_Space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim_start("  é "), "é ");
  EXPECT_EQ(trim_end(" é\u00a0"), " é");
  // A lone byte that is not valid UTF-8 is never taken for white space.
  EXPECT_EQ(trim_end(std::string("a\xa0")), std::string("a\xa0"));  // a stray byte is kept
}

TEST(Text, FullLowerCasing) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"SCRIPT", "script"},
      {"clipPath", "clippath"},
      {"ÉCOLE", "école"},
      {"İ", "i\u0307"},  // full mapping: two characters
      {"ΣΑΣ", "σας"},    // final sigma
      {"ẞ", "ß"},
      {"Ⓐ", "ⓐ"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
  // ascii_lower changes only A to Z, so É keeps its case.
  EXPECT_EQ(ascii_lower("ABC.É"), "abc.É");
}

TEST(Text, CountAndCutByScalarValues) {
  std::string s = "aé€😀b";
  EXPECT_EQ(char_count(s), 5u);
  EXPECT_EQ(cut_chars(s, 0), "");
  EXPECT_EQ(cut_chars(s, 3), "aé€");
  EXPECT_EQ(cut_chars(s, 99), s);
  // floor_char_boundary rounds a byte offset down to the start of the character containing it.
  // Offset 2 lies inside the two-byte é that starts at 1, and offset 8 lies inside the four-byte
  // emoji that starts at 6. Offsets past the end give the size.
  EXPECT_EQ(floor_char_boundary(s, 2), 1u);  // inside "é"
  EXPECT_EQ(floor_char_boundary(s, 8), 6u);  // inside "😀"
  EXPECT_EQ(floor_char_boundary(s, 100), s.size());
  EXPECT_EQ(char_count(std::string("a\xff\xc3")), 3u);
}

// The search resumes after each inserted replacement, so "aaa" with aa to a gives "aa", and b to
// bb does not loop. An empty pattern leaves the text unchanged.
TEST(Text, ReplaceAllLeftToRightWithoutRescanning) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* out;
  };
  for (const Case& c : {Case{"on {current_os} and {current_os}", "{current_os}", "linux", "on linux and linux"},
                        Case{"aaa", "aa", "a", "aa"}, Case{"ab", "b", "bb", "abb"}, Case{"abc", "", "x", "abc"},
                        Case{"", "a", "b", ""}, Case{"max __MAX__", "__MAX__", "", "max "}})
    EXPECT_EQ(replace_all(c.text, c.from, c.to), c.out) << c.text;
}

TEST(Text, Utf8ValidityAndRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  };
  // A cut four-byte sequence becomes one replacement character, while a surrogate encoding or an
  // overlong form gives one replacement per byte.
  const Case cases[] = {
      {"héllo \xEF\xBF\xBD", true, "héllo \xEF\xBF\xBD"},
      {"a\xff" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xc3", false, "\xEF\xBF\xBD"},
      {"\xed\xa0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xf0\x9f\x98", false, "\xEF\xBF\xBD"},                          // cut emoji
      {"\xc0\xaf", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(to_valid_utf8(c.in), c.repaired) << c.in;
  }
}

TEST(Text, GeneralCategories) {
  EXPECT_TRUE(is_control(0x1b));
  EXPECT_TRUE(is_control(0x85));
  EXPECT_FALSE(is_control(0x200b));  // Cf, not Cc
  EXPECT_EQ(general_category(U'A'), "Lu");
  EXPECT_EQ(general_category(0x0663), "Nd");
  EXPECT_EQ(general_category(0x00a0), "Zs");
  EXPECT_TRUE(is_alphanumeric(U'é'));
  EXPECT_TRUE(is_numeric(U'½'));
  EXPECT_FALSE(is_alphanumeric(U'_'));
  EXPECT_TRUE(is_unicode_whitespace(0x3000));
  EXPECT_FALSE(is_unicode_whitespace(0x200b));
}

// Accepts an optional sign, digits with an optional point on either side, an optional exponent,
// and inf, infinity and nan in any case, and overflow gives HUGE_VAL. Leading white space, hex,
// underscores and partial words are refused.
TEST(Text, FloatTextGrammar) {
  const std::vector<std::pair<std::string, double>> read = {
      {"2.5", 2.5}, {"-3", -3.0}, {"+.5", 0.5}, {"5.", 5.0}, {"1e3", 1000.0}, {"2E-1", 0.2}, {"1e400", HUGE_VAL},
  };
  for (const auto& [text, value] : read) EXPECT_EQ(parse_float_text(text), value) << text;
  EXPECT_EQ(parse_float_text("-Infinity"), -HUGE_VAL);
  EXPECT_EQ(parse_float_text("INF"), HUGE_VAL);
  EXPECT_TRUE(std::isnan(*parse_float_text("nan")));
  for (const char* bad : {"", ".", "abc", "1e", "1.2.3", " 1", "0x10", "1_000", "e5", "--1", "infinit"})
    EXPECT_FALSE(parse_float_text(bad).has_value()) << bad;
}

}  // namespace
}  // namespace agent
