// TODO(merge): the stored-results and format functions, the skills store and
// the index store's body are being built on other branches. This header names
// what the agent loop calls of them; pending/neighbours.cpp answers with
// stand-ins until they land, then this header includes theirs and the
// stand-ins go.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/poison.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "controller/run_script/index_store.hpp"
#include "controller/skills/skills.hpp"

namespace agent {

// ---- stored results and format functions ----
std::string encode_results_array(const std::vector<JsonValue>& results);
std::vector<JsonValue> decode_results_text(std::string_view text);
std::string updated_user_request_tag(uint64_t number, std::string_view text);
JsonValue snapshot_legacy_step(std::string_view content, const JsonValue& calls);
std::string response_fields(std::string_view text, bool include_action);
std::vector<JsonValue> turn_tools_in_order(std::string_view text);
std::string now_timestamp();
bool has_done_call(const std::vector<JsonValue>& actions);
std::string value_text_trimmed(const JsonValue& value);
std::string string_field_trimmed(const JsonValue& object, std::string_view key);
// conversation/conversation.txt; the I/O error's text on failure.
Result<void> write_conversation_log_header(std::string_view provider, std::string_view model,
                                           std::string_view system_prompt);

}  // namespace agent
