/*
 * Builds the header of the conversation log and writes it to "conversation.txt" in a folder. The
 * header is a title, the start time, the provider and the model, a rule, the system prompt and a
 * closing rule, each block followed by a blank line. The writer stamps the header with the current
 * local time and replaces the file through write_file_atomic.
 */
#include "agent/main_driver/log_header.hpp"

#include "common/fs.hpp"
#include "common/time.hpp"

namespace agent {

namespace {

// The 60-character '=' rule closes both the session block and the system prompt block.
const std::string kRule(60, '=');

}  // namespace

std::string now_timestamp() { return local_time_now("%Y-%m-%d %H:%M:%S"); }

std::string conversation_log_header(std::string_view timestamp, std::string_view provider,
                                    std::string_view model, std::string_view system_prompt) {
  std::string out = "=== CONVERSATION LOG ===\n";
  out.append("Session Started: ").append(timestamp).append("\n");
  out.append("Provider: ").append(provider).append("\n");
  out.append("Model: ").append(model).append("\n");
  out.append(kRule);
  out.append("\n\n=== SYSTEM PROMPT ===\n");
  // The system prompt is inserted verbatim, so its own lines, and any '=' rules inside it, appear
  // as they are.
  out.append(system_prompt);
  out.append("\n\n");
  out.append(kRule);
  out.append("\n\n");
  return out;
}

Result<void> write_conversation_log_header(std::string_view provider, std::string_view model,
                                           std::string_view system_prompt,
                                           const std::filesystem::path& folder) {
  return write_file_atomic(folder / "conversation.txt",
                           conversation_log_header(now_timestamp(), provider, model, system_prompt));
}

}  // namespace agent
