/*
 * Gives a string member with surrounding white space trimmed, or empty text when it is absent.
 */
#include "common/json_member.hpp"

#include "common/text.hpp"

namespace agent {

std::string trimmed_member(const JsonValue& object, std::string_view key) {
  const std::string* text = text_member(object, key);
  return text ? std::string(trim(*text)) : std::string();
}

}  // namespace agent
