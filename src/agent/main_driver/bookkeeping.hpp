// The result slots of the host's history lists: a step's results written into
// its slot, error entries for a step that failed on the way, the history cut
// back when scrape mode ends, the scrape-mode step's results rewritten into an
// index summary, and the scrapes folder a resumed history names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/main_driver/host_seams.hpp"
#include "agent/main_driver/stored_results.hpp"
#include "controller/run_stores.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace agent::driver {

// {"tool_call_id": call's "id" (null without one), "content": text}
JsonValue result_entry(const JsonValue& call, std::string content);

// The entries of a batch result that cannot be split per call: the whole
// result for the first call, a pointer to it for the others.
std::vector<JsonValue> batch_results(const std::vector<JsonValue>& run_calls, const JsonValue& batch_result);

// Writes note results, error results and one entry per run call into the
// newest slot (whatever it holds); nothing when the list is empty.
Result<void> store_step_results(HistoryList& tool_responses, const std::vector<JsonValue>& run_calls,
                                const std::vector<JsonValue>& note_results,
                                const std::vector<JsonValue>& error_results, const JsonValue& batch_result);

// The same entries, every run call answered with `content`, but only while
// the newest slot is still None.
Result<void> fill_last_results(HistoryList& tool_responses, const std::vector<JsonValue>& run_calls,
                               const std::vector<JsonValue>& note_results,
                               const std::vector<JsonValue>& error_results, const std::string& content);

// Appends None to the results until there is one for every step.
Result<void> pad_results(HistoryList& assistant_messages, HistoryList& tool_responses);

// Keeps positions 0..k of both lists. A k at the end of the range cuts nothing.
Result<void> truncate_history(HistoryList& assistant_messages, HistoryList& tool_responses, uint64_t k);

// Replaces the successful scrape reads stored in slot k by the summary of
// the index records kept since scrape mode began.
Result<void> annotate_stored_indexes(HistoryList& tool_responses, uint64_t k,
                                     const std::vector<StoredIndex>& records);

// The scrapes folder the stored results name last, as written there.
std::optional<std::string> scrape_results_pass(HistoryList& tool_responses);

}  // namespace agent::driver
