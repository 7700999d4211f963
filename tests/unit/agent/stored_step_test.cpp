/*
 * Tests the stored form of an assistant step and the wire form of its tool calls. A step's text,
 * calls and optional provider meta are encoded as one JSON line, and decoding turns such a line
 * back into its parts. Text that is not a native entry decodes as plain content with no calls.
 * Each call is reshaped into a function-call object whose arguments become a JSON string, and
 * converting a list stops at the first call that fails.
 */
#include "agent/main_driver/stored_step.hpp"
#include "json_text.hpp"

#include <gtest/gtest.h>

namespace agent {
namespace {

using test::J;

TEST(EncodeNativeStep, KeysAndProviderMeta) {
  struct Case {
    const char* text;
    JsonValue calls;
    std::optional<JsonValue> meta;
    const char* want;
  };
  const Case cases[] = {
      {"", J("{}"), J("{}"), R"({"content": "", "tool_calls": []})"},
      {"hi\n", J(R"([{"id": 1}])"), std::nullopt,
       R"({"content": "hi\n", "tool_calls": [{"id": 1}]})"},
      {"x", J("[]"), false, R"({"content": "x", "tool_calls": []})"},
      {"x", J("[]"), 0, R"({"content": "x", "tool_calls": []})"},
      {"x", J("[]"), "", R"({"content": "x", "tool_calls": []})"},
      {"x", J("[]"), J("[]"), R"({"content": "x", "tool_calls": []})"},
      {"x", J("[]"), true, R"({"content": "x", "tool_calls": [], "provider_meta": true})"},
      {"x", J("[]"), "sig", R"({"content": "x", "tool_calls": [], "provider_meta": "sig"})"},
      {"x", J("[]"), J(R"({"b": 1, "a": 2.0})"),
       R"({"content": "x", "tool_calls": [], "provider_meta": {"b": 1, "a": 2.0}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_native_step(c.text, c.calls, c.meta ? &*c.meta : nullptr), c.want);
  }
}

// A text decodes as native only when it is one whole JSON object with an array `tool_calls`;
// trailing whitespace is allowed, but leading space followed by extra text is not. A missing
// content key is accepted only when there are calls, whereas `looks_native` also requires content
// to be present. Null content becomes "" and 2.0 becomes "2.0", and every result still has an
// array of calls and an object of meta.
TEST(DecodeNativeStep, NativeAndOlderEntries) {
  struct Case {
    const char* text;
    bool native;  // the calls and meta come from the text
    const char* content;
    size_t calls;
    bool looks;
  };
  const Case cases[] = {
      {R"({"content": "a", "tool_calls": []})", true, "a", 0, true},
      {R"({"tool_calls": []})", false, R"({"tool_calls": []})", 0, false},
      {R"({"tool_calls": [{"id": 1}]})", true, "", 1, false},
      {R"({"content": "a", "tool_calls": {}})", false, R"({"content": "a", "tool_calls": {}})", 0,
       false},
      {R"({"content": null, "tool_calls": [1, 2]})", true, "", 2, true},
      {R"({"content": 2.0, "tool_calls": []}  )", true, "2.0", 0, true},
      {"plain words", false, "plain words", 0, false},
      {"", false, "", 0, false},
      {"  {\"content\": \"a\", \"tool_calls\": []} x", false,
       "  {\"content\": \"a\", \"tool_calls\": []} x", 0, false},
      {"[1]", false, "[1]", 0, false},
  };
  for (const auto& c : cases) {
    DecodedStep d = decode_native_step(c.text);
    EXPECT_EQ(d.content, c.content) << c.text;
    EXPECT_EQ(d.tool_calls.size(), c.calls) << c.text;
    EXPECT_TRUE(d.tool_calls.is_array() && d.provider_meta.is_object()) << c.text;
    EXPECT_EQ(looks_native(c.text), c.looks) << c.text;
  }
}

// Meta that is not an object decodes to an empty object. The round trip keeps non-ASCII text,
// quotes, calls and meta intact.
TEST(DecodeNativeStep, ProviderMetaOnlyWhenObject) {
  auto obj = decode_native_step(R"({"content": "a", "tool_calls": [], "provider_meta": {"k": 1}})");
  EXPECT_EQ(obj.provider_meta, J(R"({"k": 1})"));
  auto str = decode_native_step(R"({"content": "a", "tool_calls": [], "provider_meta": "s"})");
  EXPECT_EQ(str.provider_meta, JsonValue::object());
  // Round trip through the encoder.
  JsonValue calls = J(R"([{"id": "c1", "type": "function"}])");
  JsonValue meta = J(R"({"m": [1]})");
  auto back = decode_native_step(encode_native_step("hé \"q\"", calls, &meta));
  EXPECT_EQ(back.content, "hé \"q\"");
  EXPECT_EQ(back.tool_calls, calls);
  EXPECT_EQ(back.provider_meta, meta);
}

// The id is copied as is (null included) and extra keys are dropped. Object arguments are dumped
// in their own key order, a string is quoted as a JSON string, and missing or array arguments
// become "{}". A missing key is reported by its quoted name, and id is checked first, so a
// non-object reports 'id'.
TEST(WireCall, ShapesAndFailures) {
  struct Case {
    const char* call;
    const char* want;  // one-line text of the result, or the error text
  };
  const Case cases[] = {
      {R"({"id": null, "name": "click"})",
       R"({"id": null, "type": "function", "function": {"name": "click", "arguments": "{}"}})"},
      {R"({"name": "n", "arguments": {"b": 1, "a": "é"}, "id": 7, "extra": 1})",
       R"({"id": 7, "type": "function", "function": {"name": "n", "arguments": "{\"b\": 1, \"a\": \"é\"}"}})"},
      {R"({"id": "x", "name": "n", "arguments": "go"})",
       R"({"id": "x", "type": "function", "function": {"name": "n", "arguments": "\"go\""}})"},
      {R"({"id": "x", "name": "n", "arguments": []})",
       R"({"id": "x", "type": "function", "function": {"name": "n", "arguments": "{}"}})"},
      {R"({"name": "n"})", "'id'"},
      {R"({"id": 1})", "'name'"},
      {R"([1])", "'id'"},
  };
  for (const auto& c : cases) {
    auto r = wire_call(J(c.call));
    EXPECT_EQ(r.ok() ? to_json_line(*r) : r.error().message, c.want) << c.call;
  }
}

// The error comes from the first failing call: the second lacks a name, so the third's missing id
// is never reported.
TEST(WireCalls, StopsAtFirstFailure) {
  auto empty = wire_calls(JsonValue::array());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  auto two = wire_calls(J(R"([{"id": 1, "name": "a"}, {"id": 2, "name": "b"}])"));
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1]["function"]["name"], "b");
  auto bad = wire_calls(J(R"([{"id": 1, "name": "a"}, {"id": 2}, {"name": "c"}])"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "'name'");
}

}  // namespace
}  // namespace agent
