// The header of the conversation log "conversation.txt": when the session
// started, the provider and model, and the whole system prompt.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace agent {

// Local time of the machine as "%Y-%m-%d %H:%M:%S".
std::string now_timestamp();

// The whole header text for a session that started at `timestamp`.
std::string conversation_log_header(std::string_view timestamp, std::string_view provider,
                                    std::string_view model, std::string_view system_prompt);

// Writes the header, stamped now, to "conversation.txt" in `folder`, replacing
// the file whole (a private temporary file renamed over it). Fails with the
// I/O error ("{path}: {reason}").
Result<void> write_conversation_log_header(std::string_view provider, std::string_view model,
                                           std::string_view system_prompt,
                                           const std::filesystem::path& folder = "conversation");

}  // namespace agent
