// JSON that a test writes as text, parsed. The text is the test's own, so a
// parse failure is a broken test and throws.
#pragma once

#include <string_view>

#include "common/json.hpp"

namespace agent::test {

inline JsonValue J(std::string_view text) { return parse_json(text).value(); }

}  // namespace agent::test
