// The stored results of one step (`StoredResults`) in the host's
// `tool_responses` list, and the reading of any entry of that list back into
// the messages that follow the step's assistant turn when the history is
// replayed to the model.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace agent {

// One-line JSON array of the results, in their order.
std::string encode_results_array(const std::vector<JsonValue>& results);

// A stored results array becomes one {"role": "tool", "tool_call_id",
// "content"} message per entry; any other non-empty text becomes one user
// message, wrapped in <tool_response> unless it already opens with one of the
// history's own tags. The empty text yields nothing. Never fails: damaged
// text reaches the model unchanged, never dropped.
std::vector<JsonValue> decode_results_text(std::string_view text);

// {"role": "user", "content": text}
JsonValue user_message(std::string_view text);

}  // namespace agent
