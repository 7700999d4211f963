// The compressor's input: steps 0 to k of the live history as one text, each
// entry rendered by its own form (native turn or older legacy text), with the
// hand-off of an earlier compression shown as such rather than as a step.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace agent {

// Asks the host's hand-off reader about a text: the hand-off it holds, or
// nullopt when it holds none.
using HandoffFinder = std::function<Result<std::optional<std::string>>(const std::string& text)>;

// How many entries a dump up to position k covers: k + 1, or 0 for a negative
// k (never wrapping at the top of the range).
uint64_t dump_entry_count(int64_t k);

// The dump of the given entries (already cut to the dump's length): the
// assistant texts and, per position, the tool entry's text or nullopt when
// the step has no results (a shorter tool list means no results for the rest).
// Fails only with the finder's error.
Result<std::string> compression_dump_text(const std::vector<std::string>& assistant,
                                          const std::vector<std::optional<std::string>>& tools,
                                          std::string_view task, const HandoffFinder& find_handoff);

// The hand-off held by the first assistant entry of a compressed history.
Result<std::optional<std::string>> previous_handoff(const std::string& entry,
                                                    const HandoffFinder& find_handoff);

// The content text of each message, leaving out texts that are exactly "ok".
std::vector<std::string> message_content_text(const std::vector<JsonValue>& messages);

// A text of at most 300 characters, or its first 300 and a note of how many
// were dropped.
std::string clip_dump_value(std::string_view text);

}  // namespace agent
