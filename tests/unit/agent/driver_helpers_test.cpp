/*
 * Unit tests that fix the exact output of the driver's small helpers. They cover JSON truthiness,
 * spotting a done call, pairing actions with results, trimming text, the step marker line,
 * numbered user-request tags and the conversation log header, both as a string and as a file on
 * disk. Most checks compare whole strings, so any change to a helper's format must be matched
 * here. The file-writing cases share a fixture that makes a fresh folder under /tmp for each test
 * and removes it afterwards.
 */
#include "agent/main_driver/driver_helpers.hpp"
#include "json_text.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>

#include "agent/main_driver/legacy_step.hpp"
#include "agent/main_driver/log_header.hpp"
#include "agent/main_driver/stored_step.hpp"
#include "common/json_member.hpp"

namespace agent {
namespace {

namespace fs = std::filesystem;

using test::J;

// is_truthy_value hands back the same pointer for a truthy value and null for a falsy one. A
// string is truthy whenever it is non-empty, even "0", and any nonzero number is truthy, including
// -0.5. Empty containers, the empty string, both zeros, false and JSON null are falsy, and a null
// pointer yields null.
TEST(DriverHelpers, Truthiness) {
  const JsonValue truthy[] = {J(R"({"a": 1})"), J("[0]"), "0", 1, -0.5, true};
  // Streaming v after the check makes a failure name the input that broke.
  for (const auto& v : truthy) EXPECT_EQ(is_truthy_value(&v), &v) << v;
  const JsonValue falsy[] = {J("{}"), J("[]"), "", 0, 0.0, -0.0, false, nullptr};
  for (const auto& v : falsy) EXPECT_EQ(is_truthy_value(&v), nullptr) << v;
  EXPECT_EQ(is_truthy_value(nullptr), nullptr);
}

TEST(DriverHelpers, DoneCallAndNoteFiltering) {
  // Only an object whose "type" is exactly the string "done" counts. "Done" fails on case, a
  // "name" member is ignored, a bare string is not an object, and an empty list has no done call.
  EXPECT_TRUE(has_done_call({J(R"({"type": "click"})"), J(R"({"type": "done"})")}));
  EXPECT_FALSE(has_done_call({J(R"({"type": "Done"})"), J(R"({"name": "done"})"), "done"}));
  EXPECT_FALSE(has_done_call({}));

  // Actions and results are paired by index and stop at the shorter list. Index 0 (reasoning, "a")
  // is dropped by the name filter, index 1 (click, "b") is kept, and scroll at index 2 has no
  // result, so it is left out.
  auto [actions, calls] = pair_calls_with_results(
      {J(R"({"type": "reasoning"})"), J(R"({"type": "click"})"), J(R"({"type": "scroll"})")},
      {"a", "b"}, "reasoning");
  EXPECT_EQ(JsonValue(actions), J(R"([{"type": "click"}])"));
  EXPECT_EQ(JsonValue(calls), J(R"(["b"])"));

  // Actions without a string "type" are kept; the empty name drops nothing real.
  auto [kept, kept_calls] = pair_calls_with_results(
      {J(R"({"type": "reasoning"})"), 5, J(R"({"type": 1})")}, {"a", "b", "c"}, "");
  // Three in and three out shows that pairing is strictly by index when nothing matches the name.
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept_calls.size(), 3u);
}

TEST(DriverHelpers, TrimmedTexts) {
  // Trimming removes the no-break space U+00A0 as well as ASCII whitespace. A number prints as its
  // text and JSON null prints as "None".
  EXPECT_EQ(value_text_trimmed(" \u00a0hello\n"), "hello");
  EXPECT_EQ(value_text_trimmed(5), "5");
  EXPECT_EQ(value_text_trimmed(nullptr), "None");
  // trimmed_member gives "" unless the value is an object whose member holds a string. A number
  // member, a missing key and an array all give "".
  EXPECT_EQ(trimmed_member(J(R"({"thinking": 42})"), "thinking"), "");
  EXPECT_EQ(trimmed_member(J(R"({"thinking": " t "})"), "thinking"), "t");
  EXPECT_EQ(trimmed_member(J(R"({"x": "t"})"), "thinking"), "");
  EXPECT_EQ(trimmed_member(J("[1]"), "thinking"), "");
  // Unlike value_text_trimmed, a null value gives "" here rather than "None", while true still
  // prints as "True".
  EXPECT_EQ(optional_value_text(nullptr), "");
  EXPECT_EQ(optional_value_text(" x "), "x");
  EXPECT_EQ(optional_value_text(true), "True");
  // An empty legacy step decodes to empty content with an empty array and an empty object, not
  // JSON nulls, so later code can iterate them directly.
  DecodedStep legacy = legacy_decoded_step("");
  EXPECT_EQ(legacy.content, "");
  EXPECT_EQ(legacy.tool_calls, JsonValue::array());
  EXPECT_EQ(legacy.provider_meta, JsonValue::object());
}

TEST(StepMarker, SplitsOnlyALeadingMarkerLine) {
  EXPECT_EQ(step_marker(12), "<Step_no=12 />");
  auto m = step_marker_pattern().find("<Step_no=12 />\nline one\nline two");
  // find returns a result that wraps an optional match, so both the call and the match are checked
  // before the groups are read.
  ASSERT_TRUE(m.ok() && *m);
  // Group 1 keeps the marker's trailing newline, so groups 1 and 2 joined rebuild the input
  // exactly.
  EXPECT_EQ(*(**m).group(1), "<Step_no=12 />\n");
  EXPECT_EQ(*(**m).group(2), "line one\nline two");
  EXPECT_EQ(strip_step_marker("<Step_no=12 />\nrest\nmore"), "rest\nmore");
  EXPECT_EQ(strip_step_marker("<Step_no=\u0663 />\nrest"), "rest");  // any decimal digit
  // Each kept case misses one condition: the marker not at the start, no newline after it, a space
  // instead of a newline, and no digits.
  for (const char* kept : {"x <Step_no=1 />\nrest", "<Step_no=1 />", "<Step_no=1 /> rest",
                           "<Step_no= />\nrest"}) {
    EXPECT_EQ(strip_step_marker(kept), kept);
  }
}

TEST(RequestTag, TextAndNumbers) {
  // The number appears in both the opening and the closing tag, with the text on its own line
  // between them.
  EXPECT_EQ(updated_user_request_tag(3, "T"),
            "<updated_user_request no=\"3\">\nT\n</updated_user_request no=\"3\">");
  // A negative number and empty text are formatted as given, leaving an empty middle line.
  EXPECT_EQ(updated_user_request_tag(-2, ""),
            "<updated_user_request no=\"-2\">\n\n</updated_user_request no=\"-2\">");
  // The texts hold tags 2 and 3, a tag whose number overflows int64 and a tag whose number uses a
  // non-ASCII digit. The results 3 with floor 2 and 5 with floor 5 show that the last two tags are
  // skipped and that the answer is the larger of the floor and the best tag.
  const std::string texts = updated_user_request_tag(2, "a") + "\n" + updated_user_request_tag(3, "b") +
                            "<updated_user_request no=\"99999999999999999999\">" +
                            "<updated_user_request no=\"\u0664\">";
  EXPECT_EQ(highest_request_number(texts, 2), 3);
  EXPECT_EQ(highest_request_number(texts, 5), 5);
  EXPECT_EQ(highest_request_number("none here", 0), 0);

  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::string at_limit = "<updated_user_request no=\"9223372036854775807\">";
  // int64 max itself still parses, while one digit more, as in the overflowing tag above, is
  // ignored.
  EXPECT_EQ(highest_request_number(at_limit, 1), kMax);
  // next_request_number stays at int64 max instead of wrapping, and otherwise adds one, so 3
  // becomes 4.
  EXPECT_EQ(next_request_number(kMax), kMax);
  EXPECT_EQ(next_request_number(3), 4);
}

TEST(LogHeader, Layout) {
  // The layout is title, start time, provider and model lines, a 60-character '=' rule, a blank
  // line, the prompt section, the prompt followed by two newlines, the rule again and a blank
  // line. A prompt that ends in "\n" therefore leaves three newlines before the rule.
  EXPECT_EQ(conversation_log_header("2026-03-02 05:00:09", "openai", "gpt-x", "Be brief.\n"),
            "=== CONVERSATION LOG ===\n"
            "Session Started: 2026-03-02 05:00:09\n"
            "Provider: openai\n"
            "Model: gpt-x\n" +
                std::string(60, '=') +
                "\n\n=== SYSTEM PROMPT ===\n"
                "Be brief.\n\n\n" +
                std::string(60, '=') + "\n\n");
  // With an empty prompt the section heading is followed directly by the two padding newlines.
  EXPECT_EQ(conversation_log_header("t", "p", "m", ""),
            "=== CONVERSATION LOG ===\nSession Started: t\nProvider: p\nModel: m\n" +
                std::string(60, '=') + "\n\n=== SYSTEM PROMPT ===\n\n\n" + std::string(60, '=') +
                "\n\n");
  // Only the shape of the clock reading is checked, since its value changes on every run.
  EXPECT_TRUE(std::regex_match(now_timestamp(),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
}

class LogHeaderFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array; on success
    // root_ takes the created name.
    char pattern[] = "/tmp/log_header_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // Owner permissions are added back on the root before removal so that removing its entries is
    // not refused.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  std::string read(const fs::path& p) {
    // The file is read in binary mode so that the bytes compare exactly with the expected text.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path root_;
};

TEST_F(LogHeaderFile, WritesPrivatelyAndReplacesWhole) {
  const fs::path folder = root_ / "conversation";
  fs::create_directory(folder);
  // The old file holds 10000 'x' bytes, so any leftover 'x' would show the header was appended or
  // only partly overwritten.
  std::ofstream(folder / "conversation.txt") << std::string(10000, 'x');
  // A non-ASCII prompt must reach the file byte for byte.
  const std::string prompt = "Réponds en français.\n";
  ASSERT_TRUE(write_conversation_log_header("anthropic", "claude", prompt, folder).ok());
  const std::string text = read(folder / "conversation.txt");
  EXPECT_TRUE(text.starts_with("=== CONVERSATION LOG ===\nSession Started: "));
  EXPECT_NE(text.find("\nProvider: anthropic\nModel: claude\n"), std::string::npos);
  EXPECT_NE(text.find("=== SYSTEM PROMPT ===\n" + prompt + "\n\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with(std::string(60, '=') + "\n\n"));
  EXPECT_EQ(text.find('x'), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((folder / "conversation.txt").c_str(), &st), 0);
  // The file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A single entry in the folder shows no temporary or backup file was left beside the log.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(LogHeaderFile, FailsWithTheIoError) {
  auto missing = write_conversation_log_header("p", "m", "s", root_ / "absent");
  ASSERT_FALSE(missing.ok());
  // The failing path is prefixed to the system's error text.
  EXPECT_EQ(missing.error().message,
            (root_ / "absent" / "conversation.txt").string() + ": No such file or directory");

  if (::geteuid() != 0) {  // root writes anywhere
    fs::create_directory(root_ / "locked");
    // With read and exec but no write on the folder, creating the log inside it must fail.
    fs::permissions(root_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    auto locked = write_conversation_log_header("p", "m", "s", root_ / "locked");
    ASSERT_FALSE(locked.ok());
    EXPECT_TRUE(locked.error().message.ends_with(": Permission denied"));
  }
}

}  // namespace
}  // namespace agent
