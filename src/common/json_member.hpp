// Reading one member of a JSON object that may not be there: every reader
// answers "absent" (null, nullopt or the empty text) when the value is not an
// object, has no such member, or the member has another type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace agent {

// The member `key`, or null.
inline const JsonValue* member(const JsonValue& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member `key` when it is a string, or null.
inline const std::string* text_member(const JsonValue& object, std::string_view key) {
  const JsonValue* m = member(object, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// A copy of the string member `key`; "" when it is not a string.
inline std::string string_member(const JsonValue& object, std::string_view key) {
  const std::string* text = text_member(object, key);
  return text ? *text : std::string();
}

// The string member `key` without its leading and trailing Unicode white
// space; "" when it is not a string.
std::string trimmed_member(const JsonValue& object, std::string_view key);

// True when the member `key` is the string `value`.
inline bool text_member_is(const JsonValue& object, std::string_view key, std::string_view value) {
  const std::string* text = text_member(object, key);
  return text && *text == value;
}

// The member `key` when it is a number (integer or float), as a double.
inline std::optional<double> number_member(const JsonValue& object, std::string_view key) {
  const JsonValue* m = member(object, key);
  if (!m || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

// The member `key` as a JSON integer within the signed 64-bit range
// (json_i64).
inline std::optional<int64_t> i64_member(const JsonValue& object, std::string_view key) {
  const JsonValue* m = member(object, key);
  return m ? json_i64(*m) : std::nullopt;
}

}  // namespace agent
