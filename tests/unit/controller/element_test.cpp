// The element routines every id-based tool shares: id resolution and its
// available-ids text, rectangles, descriptions, and the seconds text.
#include "controller/element.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace agent {
namespace {

// A mapping whose keys are the given ids, each holding a div entry.
JsonValue keys(std::initializer_list<const char*> names) {
  JsonValue m = JsonValue::object();
  for (const char* n : names) m[n] = JsonValue{{"tag", "div"}};
  return m;
}

// The expected unknown-id message; `available` is the range text the resolver builds.
std::string missing(int64_t id, const std::string& available) {
  return "no element [" + std::to_string(id) + "] in the current element_tree (available ids: " + available +
         "). Ids are re-assigned on every scan — re-read the latest tree and use an id from it.";
}

TEST(ElementResolution, IdValuesAndTheirRefusals) {
  const JsonValue m = keys({"1", "7"});
  // Accepted forms: an integer, a float cut down to its whole part (7.9 gives 7), and strings with
  // surrounding spaces or a plus sign.
  for (const JsonValue& id : {JsonValue(7), JsonValue(7.9), JsonValue("7"), JsonValue(" 7 "), JsonValue("+7")}) {
    auto r = resolve_element_id(m, id);
    ASSERT_TRUE(r.ok()) << id.dump() << ": " << r.error().message;
    EXPECT_EQ(*r, 7) << id.dump();
  }
  // A bool is taken as a number, so true resolves to 1.
  EXPECT_EQ(*resolve_element_id(m, true), 1);
  // Refusals quote the value in a Python-like form: null as None, and an array as its compact
  // JSON.
  const std::vector<std::pair<JsonValue, std::string>> bad = {
      {"7a", "'7a' is not a valid element id"},
      {"", "'' is not a valid element id"},
      {nullptr, "'None' is not a valid element id"},
      {JsonValue::array({7}), "'[7]' is not a valid element id"},
  };
  for (const auto& [id, message] : bad) EXPECT_EQ(resolve_element_id(m, id).error().message, message) << id.dump();
}

// The available ids are given as lowest-highest of the numeric keys, not listed: 1, 2, 9 gives
// "1-9", a single key gives "4-4", and no numeric key gives "none".
TEST(ElementResolution, AvailableIdsSpanTheNumericKeys) {
  JsonValue many = JsonValue::object();
  for (int i = 1; i <= 57; ++i) many[std::to_string(i)] = JsonValue::object();
  EXPECT_EQ(resolve_element_id(many, 60).error().message, missing(60, "1-57"));
  EXPECT_EQ(resolve_element_id(keys({"1", "2", "9"}), 5).error().message, missing(5, "1-9"));
  EXPECT_EQ(resolve_element_id(keys({"4"}), 3).error().message, missing(3, "4-4"));
  EXPECT_EQ(resolve_element_id(keys({"page", "x1"}), 3).error().message, missing(3, "none"));
}

// An empty mapping means no scan yet, so any id resolves, but no rectangle can be found for it.
TEST(ElementResolution, BeforeTheFirstScanAnyIdPassesAndHasNoGeometry) {
  const JsonValue empty = JsonValue::object();
  EXPECT_EQ(*resolve_element_id(empty, 123456), 123456);
  EXPECT_EQ(element_rect(empty, 123456).error().message,
            "element [123456] has no geometry in the current scan — rescan before acting on it");
}

// A rectangle must be an array of exactly four finite numbers. Integer and float forms give equal
// results.
TEST(ElementResolution, RectanglesMustBeFourFiniteNumbers) {
  const std::string geometry = "element [3] has no geometry in the current scan — rescan before acting on it";
  const double inf = std::numeric_limits<double>::infinity();
  for (const JsonValue& rect : {JsonValue::array({1, 2, 3}), JsonValue::array({1, 2, "3", 4}),
                                JsonValue::array({1, 2, 3, 4, 5}), JsonValue(nullptr), JsonValue("1,2,3,4"),
                                JsonValue::array({1.0, inf, 3.0, 4.0}),
                                JsonValue::array({1.0, 2.0, std::nan(""), 4.0})}) {
    JsonValue m{{"3", {{"rect", rect}}}};
    EXPECT_EQ(element_rect(m, 3).error().message, geometry) << rect.dump();
  }
  EXPECT_EQ(element_rect(JsonValue{{"3", "not an object"}}, 3).error().message, geometry);
  JsonValue ints{{"3", {{"rect", {10, 20, 30, 40}}}}};
  JsonValue floats{{"3", {{"rect", {10.0, 20.0, 30.0, 40.0}}}}};
  EXPECT_EQ(*element_rect(ints, 3), *element_rect(floats, 3));
  EXPECT_EQ((*element_rect(floats, 3))[3], 40.0);
}

// The first non-empty string among name, role and tag, in parentheses. Non-strings and empty
// strings are skipped, and a non-object entry or an absent id gives "".
TEST(ElementResolution, DescriptionsTakeNameThenRoleThenTag) {
  JsonValue m{{"1", {{"name", ""}, {"role", "button"}}},
              {"2", {{"tag", "div"}}},
              {"3", {{"name", nullptr}, {"role", false}, {"tag", ""}}},
              {"4", {{"name", "Submit"}, {"role", "button"}}},
              {"5", "text"}};
  EXPECT_EQ(describe_element(m, 1), "(button)");
  EXPECT_EQ(describe_element(m, 2), "(div)");
  EXPECT_EQ(describe_element(m, 3), "");
  EXPECT_EQ(describe_element(m, 4), "(Submit)");
  EXPECT_EQ(describe_element(m, 5), "");
  EXPECT_EQ(describe_element(m, 9), "");
}

// Numbers are written positionally, never with an exponent, with ".0" added to whole values.
// Infinities and NaN are spelled out, and positional_float_text is the same text without the ".0".
TEST(SecondsText, PositionalShortestDigitsWithAPoint) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::string>> cases = {
      {1, "1.0"},     {0.1, "0.1"},   {30, "30.0"},  {2.25, "2.25"}, {inf, "inf"},
      {-inf, "-inf"}, {std::nan(""), "NaN"}, {1e-7, "0.0000001"}, {-0.5, "-0.5"},
      {1e21, "1000000000000000000000.0"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_seconds(value), text) << value;
  EXPECT_EQ(positional_float_text(1e21), "1000000000000000000000");
  EXPECT_EQ(positional_float_text(123.456), "123.456");
}

}  // namespace
}  // namespace agent
