#include "common/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace agent {
namespace {

Regex re(std::string_view pattern) {
  auto r = Regex::compile(pattern);
  EXPECT_TRUE(r.ok()) << pattern << ": " << (r.ok() ? "" : r.error().message);
  return std::move(r).value();
}

std::vector<std::string> all(const Regex& r, std::string_view text) {
  auto ms = r.find_all(text);
  EXPECT_TRUE(ms.ok());
  std::vector<std::string> out;
  if (ms.ok()) {
    for (const auto& m : *ms) out.emplace_back(m.str());
  }
  return out;
}

// The Unicode meaning the credential and guardrail patterns rely on.
TEST(Regex, UnicodeSemanticsTable) {
  struct Case {
    const char* pattern;
    const char* text;
    std::vector<std::string> matches;
  };
  const Case cases[] = {
      // \d is any decimal digit: Arabic-Indic and full-width digits count.
      {R"(\d+)", "a١٢٣b４５c", {"١٢٣", "４５"}},
      // \s is any Unicode white space: no-break space, ideographic space.
      {R"(a\sb)", "a\u00a0b a\u3000b a\u2003b a_b", {"a\u00a0b", "a\u3000b", "a\u2003b"}},
      // \b sees non-ASCII letters as word characters.
      {R"(\bkey\b)", "ékey key clékey keyé", {"key"}},
      {R"(\bné\b)", "née né", {"né"}},
      // (?i) folds non-ASCII letters.
      {R"((?i)straße)", "STRASSE Straße STRAẞE", {"Straße", "STRAẞE"}},
      {R"((?i)πάσ)", "ΠΆΣ", {"ΠΆΣ"}},
      {R"((?i)ключ)", "КЛЮЧ", {"КЛЮЧ"}},
      // Leftmost-first alternation, not longest.
      {R"(ab|abc)", "abc", {"ab"}},
      // Successive non-overlapping matches; empty matches step one character.
      {R"(aa)", "aaaaa", {"aa", "aa"}},
      {R"(a*)", "baé", {"", "a", "", ""}},
      // "$" is the end of the text only; "." stops at a line feed unless (?s).
      {R"(x$)", "x\n", {}},
      {R"(^.+)", "ab\ncd", {"ab"}},
      {R"((?s)^.+)", "ab\ncd", {"ab\ncd"}},
      {R"(\x22[a-z]+\x22)", "say \"hi\"", {"\"hi\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(all(re(c.pattern), c.text), c.matches) << c.pattern;
}

TEST(Regex, GroupsByIndexAndName) {
  Regex r = re(R"([\x22'](?:https?:)?//(?P<h>[^/\x22'\s?#]+)(?<rest>/\S*)?)");
  EXPECT_EQ(r.group_count(), 2u);
  EXPECT_EQ(r.group_index("h"), 1u);
  EXPECT_EQ(r.group_index("nope"), std::nullopt);
  auto m = r.find("fetch('https://évil.example/x?y') and \"//a.b\"");
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->group("h"), "évil.example");
  EXPECT_EQ((*m)->group(2), "/x?y')");
  auto ms = r.find_all("fetch('https://évil.example/x') and \"//a.b\"");
  ASSERT_TRUE(ms.ok());
  ASSERT_EQ(ms->size(), 2u);
  EXPECT_EQ((*ms)[1].group("h"), "a.b");
  EXPECT_EQ((*ms)[1].group("rest"), std::nullopt);  // did not take part

  auto rep = re(R"((?P<k>\w+)=(\w+))").replace_all("a=1, bé=2", "${2}:$k$$");
  ASSERT_TRUE(rep.ok());
  EXPECT_EQ(*rep, "1:a$, 2:bé$");
}

TEST(Regex, CompileErrorsAndLimitsAreErrors) {
  auto bad = Regex::compile("(unclosed");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("regex error at offset"), std::string::npos);

  // A catastrophic pattern hits the match limit: an error, not "no match".
  Regex slow = re(R"((a+)+$)").with_limits(1000, 1000);
  std::string text(40, 'a');
  text += "!";
  auto r = slow.is_match(text);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("limit"), std::string::npos);
  auto found = slow.find_all(text);
  EXPECT_FALSE(found.ok());
}

TEST(Regex, InvalidUtf8TextIsSearchedNotRefused) {
  // The matches view into the text, so the text must outlive them.
  const std::string text("1\xff" "23\xc3");
  auto ms = re(R"(\d+)").find_all(text);
  ASSERT_TRUE(ms.ok());
  ASSERT_EQ(ms->size(), 2u);
  EXPECT_EQ((*ms)[1].str(), "23");
}

TEST(Regex, SharedAcrossThreads) {
  Regex r = re(R"((?i)\btoken\s*[:=]\s*(\w{8,}))");
  std::string text;
  for (int i = 0; i < 200; ++i) text += "x TOKEN = abcdefgh" + std::to_string(i) + " ";
  std::vector<std::thread> threads;
  std::vector<size_t> counts(8);
  for (size_t t = 0; t < counts.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 20; ++k) {
        auto ms = r.find_all(text);
        counts[t] = ms.ok() ? ms->size() : 0;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t c : counts) EXPECT_EQ(c, 200u);
}

}  // namespace
}  // namespace agent
