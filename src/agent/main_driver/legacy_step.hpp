// The older, readable form of a turn (`LegacyStep`), the step marker that may
// open an older history entry, and the numbered tag in which a user request is
// written into the history.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/regex.hpp"

namespace agent {

// The readable picture of a turn from its text and its calls in provider
// form: {"thinking", "memory", "next_goal", "action"}, or {"next_goal",
// "action"} when the turn called the "memory" note tool. Never fails.
JsonValue snapshot_legacy_step(std::string_view text, const JsonValue& calls);

// "<Step_no={n} />"
std::string step_marker(uint64_t step);
// A marker line at the very start of a text: group 1 the marker with its line
// feed, group 2 the rest.
const Regex& step_marker_pattern();
// The text after a leading marker line, or the whole text.
std::string_view strip_step_marker(std::string_view text);

// "<updated_user_request no=\"n\">\n{text}\n</updated_user_request no=\"n\">"
std::string updated_user_request_tag(int64_t number, std::string_view text);
// The opening tags of user requests anywhere in a text; group 1 the number.
const Regex& updated_request_pattern();
// The larger of `floor` and every tag number in `text`; a number beyond the
// signed 64-bit range is passed over.
int64_t highest_request_number(std::string_view text, int64_t floor);
// The number for the next request after `highest`; at the limit it stays there
// rather than wrapping to a negative number.
int64_t next_request_number(int64_t highest);

}  // namespace agent
