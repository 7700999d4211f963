// The model manager: the module's only road to a language model. It resolves
// the model through the host's provider layer, builds one provider line per
// tool list (main, dialog, scrape), and sends each request with up to three
// attempts and, for a command-line agent, one fallback model for a step whose
// attempts all failed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/poison.hpp"
#include "common/result.hpp"
#include "tool_registry/llm_manager_provider.hpp"

namespace agent {

// The per-model state every request reads and updates.
struct ModelState {
  std::string api_name;      // the model id each request carries
  std::string display_name;  // the name in progress lines
  JsonValue model_info;      // the current model information, whole
  JsonValue last_usage = JsonValue::object();  // UsageRecord of the last successful call
  double last_call_seconds = 0.0;
  bool has_vision = true;
};
using SharedModelState = Poisonable<ModelState, "model state">;

// Where progress lines go and how the pause between attempts is slept. The
// defaults write to standard output (flushed per line), ask whether it is a
// terminal, and sleep the whole pause even when a signal interrupts it.
struct ManagerOutput {
  std::function<void(std::string_view)> write;
  std::function<bool()> is_terminal;
  std::function<void(std::chrono::milliseconds)> sleep;
};

struct LlmManagerOptions {
  std::string provider;                // lowercased by the construction
  std::string model;                   // kept as passed
  std::optional<std::string> api_key;
  bool cli_agent = false;
  std::string mode = "main";           // exactly "text" turns native tools off
  std::string speed = "quality";       // exactly "fast" selects the memory list
  bool single_tab = false;
};

class LLMManager {
 public:
  // Builds a manager: asks for the fallback model (cli_agent only), resolves
  // the model, reads the text-mode token limit (text mode only) and builds the
  // main, dialog and scrape lines, in that order. The first failure is
  // returned unchanged and everything built so far is released with `layer`.
  static Result<std::shared_ptr<LLMManager>> create(std::unique_ptr<ModelProviderLayer> layer,
                                                     LlmManagerOptions options, ManagerOutput output = {});

  // One request with the fallback model when the primary's attempts all fail
  // (cli_agent with a fallback model only). The reply is an object {"text",
  // "tool_calls", "provider_meta"} with native tools, a string in text mode.
  // A failure is a message, or a host exception that passes on unchanged.
  // Called without the host interpreter lock.
  Result<JsonValue> send_with_fallback(const std::vector<JsonValue>& messages,
                                       const std::vector<std::string>& images);
  // Up to three attempts through the line of the current step.
  Result<JsonValue> request_with_retries(const std::vector<JsonValue>& messages,
                                         const std::vector<std::string>& images);
  // A copy of the last call's UsageRecord ({} before the first).
  Result<JsonValue> usage_snapshot();

  // Replaces the model fields of the state with `info` ("api_name" and
  // "display_name" fall back to `name_when_missing`) and tells the lines.
  void set_model_info(const JsonValue& info, std::string_view name_when_missing);

  // Sets both step switches and names the tools of the line they pick.
  Result<std::vector<std::string>> step_tool_names(bool scrape, bool dialog);

  // The line the next request goes through: scrape wins over dialog.
  ProviderLineKind step_line() const;
  void set_dialog_step(bool on) { dialog_step_.store(on, std::memory_order_relaxed); }
  void set_scrape_step(bool on) { scrape_step_.store(on, std::memory_order_relaxed); }
  bool dialog_step() const { return dialog_step_.load(std::memory_order_relaxed); }
  bool scrape_step() const { return scrape_step_.load(std::memory_order_relaxed); }

  const std::string& provider() const { return provider_; }
  const std::string& model() const { return model_; }  // the model short name
  const std::string& mode() const { return mode_; }
  const std::string& speed() const { return speed_; }
  const std::optional<std::string>& api_key() const { return api_key_; }
  const JsonValue& initial_model_info() const { return initial_model_info_; }
  bool cli_agent() const { return cli_agent_; }
  bool native_tools() const { return native_tools_; }
  bool is_claude() const { return is_claude_; }

  // The state behind its lock; nullopt when an earlier holder failed.
  std::optional<SharedModelState::Guard> lock_state() { return state_.lock(); }


 private:
  LLMManager(std::unique_ptr<ModelProviderLayer> layer, ManagerOutput output);
  void print(std::string_view line) const;

  std::string provider_;
  std::string model_;
  std::string mode_;
  std::string speed_;
  std::optional<std::string> api_key_;
  std::optional<std::string> cli_fallback_model_;
  JsonValue initial_model_info_;
  std::unique_ptr<ModelProviderLayer> layer_;  // owns the three lines
  SharedModelState state_;
  bool cli_agent_ = false;
  bool native_tools_ = true;
  bool is_claude_ = false;
  std::atomic<bool> dialog_step_{false};
  std::atomic<bool> scrape_step_{false};
  ManagerOutput output_;
};

// ---- reading a provider reply (pure functions, shared with the tests) ----

// A usage count: absent or falsy gives 0; otherwise json_to_int, or 0.
int64_t usage_count(const JsonValue& usage, std::string_view key);
// {"input_tokens", "output_tokens", "total_tokens", "context_tokens"} from
// the reply's top-level "usage" (every count 0 without one).
JsonValue usage_record(const JsonValue& reply);
// The cached count the timing line shows (not stored).
int64_t cached_tokens(const JsonValue& reply);
// choices[0].message, or nullptr when the reply has none.
const JsonValue* first_message(const JsonValue& reply);
// The reply as the manager returns it: {"text", "tool_calls",
// "provider_meta"} with native tools, the content text in text mode.
JsonValue model_reply(const JsonValue& message, bool native_tools);
// The messages as one attempt sends them: "provider_meta" removed from every
// object message unless the provider is "google" or "openrouter".
std::vector<JsonValue> attempt_messages(const std::vector<JsonValue>& messages, std::string_view provider);

}  // namespace agent
