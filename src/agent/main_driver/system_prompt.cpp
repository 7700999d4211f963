// Choosing, reading and completing the system prompt.
#include "agent/main_driver/system_prompt.hpp"

#include <system_error>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace agent::driver {

namespace {

// Appended when the session drives a single tab; it tells the model that the tab-switching tools
// do not exist.
constexpr const char* kSingleTabAddendum =
    "\n<single_tab_mode>\nThis session drives ONE dedicated tab for the entire run. `new_tab`, `switch_tab` and "
    "`close_tab` DO NOT EXIST here - ignore any guidance mentioning them. To reach a different page, navigate the "
    "current tab: `update_tab` (open a url) or `navigate_tab` (back/forward/reload). <all_tabs> always shows "
    "exactly your one tab.\n</single_tab_mode>\n";
// Appended after the single-tab text when the model's calls run only after its turn ends.
constexpr const char* kAsyncToolsAddendum =
    "\n<async_tools>\nYour tool calls run after the turn ends, in the order you emit them, and no result reaches "
    "you until the next step's input. The rules above are unchanged: one notes call first, then every action "
    "whose target is on the current page, stopping where the page must change. Because nothing comes back "
    "mid-turn:\n- Never write a text message in a turn that contains tool calls, and never state that an action "
    "succeeded or failed: that verdict belongs to the next step's Memory, judged on the next input.\n- `done` "
    "stays the only call of its turn. Never add it after this turn's actions: their results have not arrived, so "
    "nothing is verified yet.\n- Do not add a `wait` after your actions to let the page load: the scanner waits "
    "for the page before the next input.\n</async_tools>\n";

SetupError prompt_error(SetupFailure kind, std::string message) { return SetupError{kind, Error(std::move(message))}; }

}  // namespace

std::string prompt_file_name(const PromptChoice& choice) {
  // Fast speed picks its own file whatever the model is. Otherwise a Claude model gets
  // claude_prompt.md.
  if (choice.speed == Speed::fast) return kFastPromptFile;
  return choice.claude ? "claude_prompt.md" : "system_prompt.md";
}

SetupResult<std::string> load_system_prompt(const std::filesystem::path& prompt_folder, const PromptChoice& choice) {
  const std::string file = prompt_file_name(choice);
  std::error_code ec;
  // An error while checking that the file exists counts as missing and gives prompt_missing.
  if (!std::filesystem::exists(prompt_folder / file, ec))
    return prompt_error(SetupFailure::prompt_missing, file + " file not found in the agent directory");
  auto text = read_whole_file(prompt_folder / file);
  // A read failure and invalid UTF-8 both give prompt_unreadable, each with its own message.
  if (!text) return prompt_error(SetupFailure::prompt_unreadable, "Error loading system prompt: could not read " + file);
  if (!is_valid_utf8(*text))
    return prompt_error(SetupFailure::prompt_unreadable,
                        "Error loading system prompt: stream did not contain valid UTF-8");
  // Every {current_os} placeholder is replaced with "linux" before the addenda are added, so the
  // addenda are never scanned for it.
  std::string prompt = replace_all(*text, "{current_os}", "linux");
  if (choice.single_tab) prompt += kSingleTabAddendum;
  if (choice.async_tools) prompt += kAsyncToolsAddendum;
  return prompt;
}

}  // namespace agent::driver
