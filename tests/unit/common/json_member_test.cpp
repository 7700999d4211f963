/*
 * Checks the typed member readers on a JSON value. Each reader returns the member when the key
 * holds the expected type. Otherwise it gives an empty answer (null pointer, empty string, false
 * or nullopt) for a missing key, a member of another type, or a value that is not an object.
 */
#include "common/json_member.hpp"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(JsonMember, ReadersAnswerAbsentForEveryOtherShape) {
  const JsonValue object{{"s", "  text \n"}, {"n", 2.5}, {"i", 7}, {"big", 18446744073709551615u}, {"z", nullptr}};
  EXPECT_EQ(member(object, "z"), &object["z"]);
  EXPECT_EQ(string_member(object, "s"), "  text \n");
  EXPECT_EQ(trimmed_member(object, "s"), "text");
  EXPECT_TRUE(text_member_is(object, "s", "  text \n"));
  EXPECT_EQ(number_member(object, "n"), 2.5);
  // number_member widens an integer member to a double.
  EXPECT_EQ(number_member(object, "i"), 7.0);
  EXPECT_EQ(i64_member(object, "i"), 7);
  // Absent members, other types and values that are not objects.
  for (const JsonValue& v : {object, JsonValue::array({1}), JsonValue("s"), JsonValue()}) {
    EXPECT_EQ(member(v, "missing"), nullptr);
    EXPECT_EQ(text_member(v, "n"), nullptr);
    EXPECT_EQ(string_member(v, "i"), "");
    EXPECT_EQ(trimmed_member(v, "z"), "");
    EXPECT_FALSE(text_member_is(v, "n", "2.5"));
    EXPECT_EQ(number_member(v, "s"), std::nullopt);
    EXPECT_EQ(i64_member(v, "n"), std::nullopt);
    // The largest unsigned 64-bit value does not fit int64_t, so i64_member reports it as absent
    // rather than wrapping it.
    EXPECT_EQ(i64_member(v, "big"), std::nullopt);
  }
}

}  // namespace
}  // namespace agent
