// The element routines every tool that acts on an [id] shares, so a bad id
// gets the same answer everywhere. Pure functions of the mapping they are
// handed: no browser, lock or file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace agent {

// The "id" argument as an id the mapping knows (any id when the mapping is empty).
Result<int64_t> resolve_element_id(const JsonValue& mapping, const JsonValue& id);
// The keys that are plain decimal numbers, in key order.
std::vector<int64_t> numeric_element_ids(const JsonValue& mapping);
// The element's [x, y, w, h] in CSS pixels.
Result<std::array<double, 4>> element_rect(const JsonValue& mapping, int64_t id);
// "(name)", "(role)" or "(tag)", or "" when the element has none.
std::string describe_element(const JsonValue& mapping, int64_t id);
// Seconds for a message: "2.0", "1.5", "inf", "NaN".
std::string format_seconds(double seconds);

}  // namespace agent
