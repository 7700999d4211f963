/*
 * Tests the JSON layer: shortest round-trip float text, the line, compact and pretty writers,
 * value text and truthiness, and integer conversion. It also tests the two readers: parse_json
 * builds a JsonValue tree, and parse_json_doc builds a document read through JsonElement views.
 * Many tests run each input through both readers and compare the results via to_json_value, so the
 * readers must agree on strings, numbers, repeated keys and the depth limit. Nesting is capped at
 * kMaxJsonDepth, and one test replays every walk over a value at that depth on a small stack.
 */
#include "common/json.hpp"
#include "common/json_doc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "small_stack.hpp"

namespace agent {
namespace {

// Parses text that should be valid. On failure it records a test failure with the parser's message
// and returns a null JsonValue, so the calling test keeps going and fails on its own checks.
JsonValue parse_ok(std::string_view text) {
  std::string err;
  auto v = parse_json(text, &err);
  EXPECT_TRUE(v.has_value()) << text << ": " << err;
  return v ? *v : JsonValue();
}

// Each case checks both the exact text and that strtod reads it back to the same double, so the
// form is both shortest and lossless. Integral values keep a trailing ".0" up to 1e15 and switch
// to exponent form at 1e16. Small values stay in fixed form down to 0.00001 and use an exponent
// from 1e-6 on, with no padding in the exponent and a plus sign only for positive exponents.
TEST(FloatText, ShortestRoundTripForms) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {2.0, "2.0"},
      {250.0, "250.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {12.5, "12.5"},
      {3.141592653589793, "3.141592653589793"},
      {0.1, "0.1"},
      {0.25, "0.25"},
      {0.025, "0.025"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {1.5e-7, "1.5e-7"},
      {1e-6, "1e-6"},
      {2.5e300, "2.5e+300"},
      {5e-324, "5e-324"},
      {-12.5, "-12.5"},
      {-1e16, "-1e+16"},
      {-0.00001, "-0.00001"},
      {123456789012345.6, "123456789012345.6"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_text(c.value), c.text) << c.text;
    EXPECT_EQ(std::strtod(float_text(c.value).c_str(), nullptr), c.value) << c.text;
  }
}

// The stored-record writers: escapes, separators, key order, and integer and
// float kinds written apart.
TEST(JsonWriters, LineAndPrettyTable) {
  struct Case {
    JsonValue value;
    const char* line;
    const char* pretty;
  };
  // Keys are inserted in the order b, a, c, so the expected text shows that both writers keep
  // insertion order rather than sorting.
  JsonValue ordered = JsonValue::object();
  ordered["b"] = 1;
  ordered["a"] = JsonValue::array({1, 2.0, "x"});
  ordered["c"] = JsonValue::object();
  // Integer 1 and float 1.0 are written differently ("1" against "1.0"), the uint64 and int64
  // extremes are written exactly rather than through a double, and NaN is written as null.
  const Case cases[] = {
      {JsonValue(), "null", "null"},
      {true, "true", "true"},
      {JsonValue::object(), "{}", "{}"},
      {JsonValue::array(), "[]", "[]"},
      {JsonValue(uint64_t{18446744073709551615ull}), "18446744073709551615", "18446744073709551615"},
      {JsonValue(int64_t{-9223372036854775807 - 1}), "-9223372036854775808", "-9223372036854775808"},
      {JsonValue(1.0), "1.0", "1.0"},
      {JsonValue(1), "1", "1"},
      {JsonValue(1e16), "1e+16", "1e+16"},
      {JsonValue(-0.0), "-0.0", "-0.0"},
      {JsonValue(5e-324), "5e-324", "5e-324"},
      {JsonValue(0.00001), "0.00001", "0.00001"},
      {JsonValue::array({JsonValue(1), JsonValue(1.0), JsonValue(uint64_t{1}), JsonValue(-1)}),
       "[1, 1.0, 1, -1]", "[\n  1,\n  1.0,\n  1,\n  -1\n]"},
      {JsonValue("a\"b\\c\nd\te\b\f\r\x1b\x7f/é€😀"),
       "\"a\\\"b\\\\c\\nd\\te\\b\\f\\r\\u001b\x7f/é€😀\"",
       "\"a\\\"b\\\\c\\nd\\te\\b\\f\\r\\u001b\x7f/é€😀\""},
      {JsonValue(std::string("\x01\x1f", 2)), "\"\\u0001\\u001f\"", "\"\\u0001\\u001f\""},
      {ordered, "{\"b\": 1, \"a\": [1, 2.0, \"x\"], \"c\": {}}",
       "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2.0,\n    \"x\"\n  ],\n  \"c\": {}\n}"},
      {JsonValue(std::numeric_limits<double>::quiet_NaN()), "null", "null"},
      // Invalid UTF-8 in a string never reaches the text.
      {JsonValue(std::string("a\xff\xc3")), "\"a\xEF\xBF\xBD\xEF\xBF\xBD\"",
       "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  // The line form separates items with ", " and keys with ": " on one line. The pretty form puts
  // one item per line with two-space indentation, and empty containers stay "{}" or "[]" in both
  // forms.
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_line(c.value), c.line);
    EXPECT_EQ(to_json_pretty(c.value), c.pretty);
  }
}

// A parsed number keeps the kind its text had: a non-negative integer becomes unsigned, a negative
// integer becomes signed, and anything with a fraction becomes a float. Writing it back therefore
// gives the same text.
TEST(JsonWriters, ParsedNumbersKeepTheirKind) {
  JsonValue v = parse_ok(R"({"z": 1, "y": 1.0, "x": -1, "w": 18446744073709551615})");
  EXPECT_TRUE(v["z"].is_number_unsigned());
  EXPECT_TRUE(v["y"].is_number_float());
  EXPECT_TRUE(v["x"].is_number_integer() && !v["x"].is_number_unsigned());
  EXPECT_TRUE(v["w"].is_number_unsigned());
  // Round trip keeps insertion order and kinds.
  EXPECT_EQ(to_json_line(parse_ok(R"({"z": 1, "y": 1.0, "x": -1})")),
            R"({"z": 1, "y": 1.0, "x": -1})");
}

// value_text writes the literals as None, True and False, and writes a string as its own
// characters without quotes or escapes. Containers are written in the line form.
TEST(ValueText, ByKind) {
  struct Case {
    JsonValue value;
    const char* text;
  };
  const Case cases[] = {
      {JsonValue(), "None"},
      {true, "True"},
      {false, "False"},
      {2.0, "2.0"},
      {1e16, "1e+16"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {JsonValue(uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {-5, "-5"},
      {"say \"hi\"\n", "say \"hi\"\n"},
      {parse_ok(R"({"a": [1, "x"], "b": {}})"), "{\"a\": [1, \"x\"], \"b\": {}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_text(c.value), c.text);
  // value_text_if_truthy gives empty text for a null pointer or a falsy value such as 0.0, and the
  // value's text otherwise.
  EXPECT_EQ(value_text_if_truthy(nullptr), "");
  JsonValue zero = 0.0, s = "x";
  EXPECT_EQ(value_text_if_truthy(&zero), "");
  EXPECT_EQ(value_text_if_truthy(&s), "x");
}

// Falsy values are null, false, the zeros of every number kind including -0.0, and empty strings,
// arrays and objects. NaN, the string "0" and non-empty containers, even ones holding only falsy
// items, are truthy.
TEST(JsonTruthy, Table) {
  const JsonValue falsy[] = {JsonValue(), false, 0, 0.0, -0.0, "", JsonValue::array(),
                             JsonValue::object(), JsonValue(uint64_t{0})};
  const JsonValue truthy[] = {true, -1, "0", JsonValue::array({0}), 0.5,
                              JsonValue(std::numeric_limits<double>::quiet_NaN()),
                              parse_ok(R"({"a": null})")};
  for (const auto& v : falsy) EXPECT_FALSE(json_truthy(v)) << v.dump();
  for (const auto& v : truthy) EXPECT_TRUE(json_truthy(v)) << v.dump();
}

// A string must be ASCII digits with at most one sign, trimmed of Unicode white space, and within
// int64 range, or the result is nullopt. Floats truncate toward zero, so -3.9 gives -3, and they
// saturate at the int64 ends, while NaN gives 0. Booleans give 1 or 0, and unsigned values above
// the int64 maximum clamp to it. Null, arrays and objects give nullopt.
TEST(JsonToInt, Table) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    JsonValue value;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {" 42 ", 42},
      {"\u00a042\u3000", 42},  // Unicode white space is trimmed
      {"+7", 7},
      {"-0", 0},
      {"-9223372036854775808", kMin},
      {"9223372036854775807", kMax},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"4.0", std::nullopt},
      {"4e1", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"1 2", std::nullopt},
      {"1_000", std::nullopt},
      {"0x1F", std::nullopt},
      {"\u0663", std::nullopt},  // only ASCII digits
      {3.9, 3},
      {-3.9, -3},
      {1e300, kMax},
      {-1e300, kMin},
      {-9223372036854775808.0, kMin},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {true, 1},
      {false, 0},
      {JsonValue(uint64_t{18446744073709551615ull}), kMax},
      {JsonValue(uint64_t{9223372036854775807ull}), kMax},
      {-12, -12},
      {JsonValue(), std::nullopt},
      {JsonValue::array({1}), std::nullopt},
      {JsonValue::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json_to_int(c.value), c.want) << c.value.dump();
}

TEST(ParseJson, LoneSurrogatesBecomeReplacementCharacters) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {R"("a\ud83db")", "a\xEF\xBF\xBD" "b"},
      {R"("\ud83d")", "\xEF\xBF\xBD"},
      {R"("\ude00x")", "\xEF\xBF\xBDx"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD😀"},
      {R"("\\ud83d")", "\\ud83d"},  // an escaped backslash, not an escape
      {R"("\ud83d\n")", "\xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ok(c.text).get<std::string>(), c.want) << c.text;
    auto doc = parse_json_doc(c.text);
    ASSERT_TRUE(doc.has_value()) << c.text;
    EXPECT_EQ(json_string(doc->root()), std::string_view(c.want)) << c.text;
  }
  // The rest of a DevTools frame survives the cut emoji.
  JsonValue frame = parse_ok(R"({"id": 3, "result": {"value": "x\ud83d"}})");
  EXPECT_EQ(frame["id"], 3);
}

// Each bad text must fail in both readers with a non-empty message. The cases are empty input, an
// unclosed object, a trailing comma, two top-level values, invalid UTF-8 inside a string, a
// missing colon and a truncated literal.
TEST(ParseJson, ErrorsAreReported) {
  const char* bad[] = {"", "{", "[1,]", "1 2", "\"\xff\"", "{\"a\" 1}", "tru"};
  for (const char* text : bad) {
    std::string err, doc_err;
    EXPECT_FALSE(parse_json(text, &err).has_value()) << text;
    EXPECT_FALSE(err.empty()) << text;
    EXPECT_FALSE(parse_json_doc(text, &doc_err).has_value()) << text;
    EXPECT_FALSE(doc_err.empty()) << text;
  }
  // White space around the single top-level value is allowed.
  EXPECT_TRUE(parse_json(" [1] \n\t").has_value());
  // Nesting is bounded; the writers and copies must not run out of stack.
  std::string deep(100000, '[');
  std::string err;
  EXPECT_FALSE(parse_json(deep, &err).has_value());
  EXPECT_NE(err.find("nesting"), std::string::npos);
  EXPECT_FALSE(parse_json_doc(deep).has_value());
  // Exactly kMaxJsonDepth nested arrays are accepted and one more level is refused, so the limit
  // counts container levels inclusively.
  std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json(ok).has_value());
  EXPECT_TRUE(parse_json_doc(ok).has_value());
  std::string over = "[" + ok + "]";
  EXPECT_FALSE(parse_json(over).has_value());
  EXPECT_FALSE(parse_json_doc("[" + over + "]").has_value());
}

// A value as deep as the readers allow goes through every walk the module
// makes over values (read, convert, copy, compare, write, free) on a thread
// with a small stack.
TEST(ParseJson, ValuesAtTheDepthLimitFitASmallStack) {
  // Builds kMaxJsonDepth-1 levels that alternate between object and array around a one-element
  // array, which puts the innermost array exactly at the limit. The closing loop counts i back
  // down, so each closer matches its opener in reverse order.
  std::string text;
  for (size_t i = 0; i + 1 < kMaxJsonDepth; ++i) text += i % 2 ? "[1, " : "{\"k\": ";
  text += "[\"leaf\"]";
  for (size_t i = kMaxJsonDepth - 1; i-- > 0;) text += i % 2 ? "]" : "}";
  // Every read, conversion, copy, comparison, write and free below runs inside the small-stack
  // thread, so any walk that needs too much stack per level fails here.
  test::run_on_small_stack([&] {
    std::optional<JsonValue> v = parse_json(text);
    ASSERT_TRUE(v.has_value());
    std::string error;
    auto doc = parse_json_doc(text, &error);
    ASSERT_TRUE(doc.has_value()) << error;
    JsonValue converted = to_json_value(doc->root());
    EXPECT_EQ(converted, *v);
    JsonValue copy = *v;
    EXPECT_EQ(parse_json(to_json_line(copy)), *v);
    EXPECT_EQ(parse_json(to_json_compact(copy)), *v);
    EXPECT_EQ(parse_json(to_json_pretty(copy)), *v);
    // value_text of a container is its line form, so that text parses back too.
    EXPECT_EQ(parse_json(value_text(copy)), *v);
  });
}

// Objects with many keys read in linear time in both readers: a million keys
// (inserted by a scan of the members, about 5e11 key comparisons), and the
// rule for a repeated key holds however large the object: the later value
// wins, at the place of the first.
TEST(ParseJson, LargeObjectsReadInLinearTime) {
  // The repeated "0" key comes last with a string value. The checks at the front then show that a
  // repeated key keeps the first key's position but takes the later value.
  constexpr size_t kKeys = 1000000;
  std::string text = "{";
  for (size_t i = 0; i < kKeys; ++i) text += "\"" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"0\":\"again\"}";
  std::optional<JsonValue> v = parse_json(text);
  ASSERT_TRUE(v.has_value());
  auto doc = parse_json_doc(text);
  ASSERT_TRUE(doc.has_value());
  JsonValue converted = to_json_value(doc->root());
  // The tree reader and the converted document must agree on size, first key, last key and a
  // lookup in the middle.
  for (const JsonValue* o : {&*v, &converted}) {
    ASSERT_EQ(o->size(), kKeys);
    EXPECT_EQ(o->begin().key(), "0");
    EXPECT_EQ(*o->begin(), "again");
    // The element before end() is the last key inserted, so insertion order survives a million
    // entries.
    EXPECT_EQ((--o->end()).key(), std::to_string(kKeys - 1));
    EXPECT_EQ(o->at("500000"), 500000);
  }
  EXPECT_EQ(converted, *v);

  // Small objects and objects just past the size where a scan gives way to an
  // index, with repeats at both ends and nested objects replaced whole.
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += "\"k39\":{\"a\":1,\"a\":2},\"k0\":[0],\"k17\":{}}";
  const struct {
    std::string text;
    std::string want;  // to_json_line
  } cases[] = {
      {R"({"a": 1, "b": 2, "a": 3})", R"({"a": 3, "b": 2})"},
      {R"({"a": {"x": 1}, "a": [2]})", R"({"a": [2]})"},
      {R"({"": 1, "": null})", R"({"": null})"},
      {wide, [] {
         // Expected text: k0 first with its replacement, k17 as {} in its own place, and k39 last
         // holding only the later "a".
         std::string w = "{\"k0\": [0], ";
         for (int i = 1; i < 39; ++i) w += "\"k" + std::to_string(i) + "\": " + (i == 17 ? "{}" : std::to_string(i)) + ", ";
         return w + "\"k39\": {\"a\": 2}}";
       }()},
  };
  for (const auto& c : cases) {
    std::optional<JsonValue> parsed = parse_json(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(to_json_line(*parsed), c.want);
    // Runs the same case through the document reader, converted to a tree, so both readers must
    // give the same text.
    EXPECT_EQ(to_json_line(to_json_value(parse_json_doc(c.text)->root())), c.want);
  }
}

// The pretty form indents only so deep; deeper values are written on one
// line, so a text of nothing but brackets cannot make a text that grows with
// the square of its depth.
TEST(JsonWriters, PrettyIndentationIsBounded) {
  // The bound allows 2*kPrettyIndentLevels lines of at most 2*kPrettyIndentLevels+2 characters
  // each, plus two bracket characters for every level. Indentation that kept growing with depth
  // would exceed it.
  JsonValue deep = *parse_json(std::string(kMaxJsonDepth, '[') + "1" + std::string(kMaxJsonDepth, ']'));
  std::string pretty = to_json_pretty(deep);
  EXPECT_LT(pretty.size(), 2 * kPrettyIndentLevels * (2 * kPrettyIndentLevels + 2) + 2 * kMaxJsonDepth);
  EXPECT_EQ(parse_json(pretty), deep);
  // The deepest indented line holds the rest of the nesting inline: 2*kPrettyIndentLevels spaces,
  // then the remaining kMaxJsonDepth-kPrettyIndentLevels brackets and the 1. A closing bracket
  // must follow it.
  std::string deepest_line = std::string(2 * kPrettyIndentLevels, ' ') +
                             std::string(kMaxJsonDepth - kPrettyIndentLevels, '[') + "1";
  EXPECT_NE(pretty.find("\n" + deepest_line + "]"), std::string::npos);
}

// Parsers are reused between documents: documents alive at the same time,
// and one parsed after a much larger one, each keep their own content.
TEST(ParseJsonDoc, DocumentsKeepTheirOwnContentWhileParsersAreReused) {
  // A document far larger than the small ones is parsed and dropped between creating the small
  // documents and reading them back. Each small document must still read back unchanged.
  const std::string big = "[" + std::string(1 << 20, ' ') + "\"" + std::string(100000, 'x') + "\"]";
  std::vector<JsonDoc> alive;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) {
      // String lengths from 0 to 3000 differ between the four documents, and the float and
      // largest-unsigned members check that number kinds survive as well.
      JsonValue v{{"n", i}, {"s", std::string(static_cast<size_t>(i) * 1000, 'a' + i)}, {"f", 0.5}, {"u", UINT64_MAX}};
      alive.push_back(*parse_json_doc(v.dump()));
    }
    { auto gone = parse_json_doc(big); ASSERT_TRUE(gone.has_value()); }
    for (int i = 0; i < 4; ++i) {
      JsonValue want{{"n", i}, {"s", std::string(static_cast<size_t>(i) * 1000, 'a' + i)}, {"f", 0.5}, {"u", UINT64_MAX}};
      EXPECT_EQ(to_json_value(alive[static_cast<size_t>(i)].root()), want);
    }
    alive.clear();
  }
  auto doc = parse_json_doc(R"({"a": {"b": [1, -2, 3.5, "x", null, true]}})");
  ASSERT_TRUE(doc.has_value());
  // json_member and json_array_member return optionals. The member "a" is dereferenced directly
  // because it is known to exist, and the array value can be iterated as a range of elements.
  auto b = json_array_member(*json_member(doc->root(), "a"), "b");
  ASSERT_TRUE(b.has_value());
  std::vector<JsonElement> items(b->begin(), b->end());
  ASSERT_EQ(items.size(), 6u);
  // json_int accepts only integer elements, so 3.5 gives nullopt. json_number reads integers and
  // floats but not strings, and json_member on a non-object gives nullopt.
  EXPECT_EQ(json_int(items[1]), -2);
  EXPECT_EQ(json_int(items[2]), std::nullopt);
  EXPECT_EQ(json_number(items[2]), 3.5);
  EXPECT_EQ(json_string(items[3]), "x");
  EXPECT_EQ(json_number(items[3]), std::nullopt);
  EXPECT_FALSE(json_member(items[0], "a").has_value());
}

}  // namespace
}  // namespace agent
