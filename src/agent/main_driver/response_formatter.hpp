// A normalized model reply ({"thinking", "next_goal", "memory", "action"}) as
// labelled lines for people, and the tools of its action block in order.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace agent {

// (key, label) in output order.
extern const std::array<std::pair<std::string_view, std::string_view>, 4> kResponseFieldLabels;

// "- {label}: {value}" per field present, joined by "\n"; the action block
// only with `include_action`. Text that is not a JSON object comes back
// unchanged or empty (see the .cpp).
std::string response_fields(std::string_view text, bool include_action);

// {"name": type, then "time", "enter", "script_type" when the action has
// them} per action of the block whose "type" is truthy.
std::vector<JsonValue> turn_tools_in_order(std::string_view text);

}  // namespace agent
