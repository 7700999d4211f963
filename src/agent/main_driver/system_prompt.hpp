// The system prompt of an AgentService: the prompt file for its speed and
// model, read from the agent's prompt folder, with the platform filled in and
// the single-tab and async-tools addenda appended when they apply.
#pragma once

#include <filesystem>
#include <string>

#include "agent/main_driver/service_setup.hpp"

namespace agent::driver {

inline constexpr const char* kFastPromptFile = "fast_system_prompt.md";

struct PromptChoice {
  Speed speed = Speed::quality;
  bool claude = false;       // the model is a Claude model
  bool single_tab = false;
  bool async_tools = false;  // the model's tool calls run after its turn ends
};

// "fast_system_prompt.md", "claude_prompt.md" or "system_prompt.md".
std::string prompt_file_name(const PromptChoice& choice);

// The whole prompt. Fails with prompt_missing ("{file} file not found in the
// agent directory") or prompt_unreadable ("Error loading system prompt: ...").
SetupResult<std::string> load_system_prompt(const std::filesystem::path& prompt_folder, const PromptChoice& choice);

}  // namespace agent::driver
