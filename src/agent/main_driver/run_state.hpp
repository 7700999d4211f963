// The state of one run and the pieces of a step that share it: the state
// message, the message list with its cache mark, the model turn, the step's
// actions and the snapshot files. Internal to the agent driver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/main_driver/service.hpp"

namespace agent::driver {

// What a turn that handed its calls to the controller leaves for the error
// path: the slot can still be filled from it.
struct PendingResults {
  std::vector<JsonValue> run_calls;
  std::vector<JsonValue> note_results;
  std::vector<JsonValue> error_results;
};

struct RunState {
  std::string request_text;  // this call's task, shown in every state message
  std::string task;          // the request, or a resumed history's task
  uint64_t step = 0;
  bool fresh = true;
  bool resumed = false;
  HistoryListPtr assistant;
  HistoryListPtr tools;
  int32_t failed_turns = 0;
  int32_t turns_without_action = 0;
  RunResult result;
  std::optional<PendingResults> pending;
};

struct PageView {
  std::string view;
  std::string tabs;
  std::optional<std::string> screenshot;
  bool has_image = false;
};

// The text that stands in place of the page in scrape mode.
extern const std::string_view kScrapeModeText;

// ---- helpers shared by the step's pieces ----
// The stop event's answer; false without one.
Result<bool> stop_requested(AgentService& service);
// The text of an ordinary failure (a message, or an Exception's str());
// nullopt for an interrupt, which must pass on.
std::optional<std::string> ordinary_text(AgentService& service, const Error& error);
// Multi-line page or model text for the terminal: each line made safe as
// terminal_text does, the line feeds kept.
std::string terminal_lines(std::string_view text);
// Scrape-mode flag under the service lock (a poisoned lock reads false).
bool scrape_mode_on(AgentService& service);

// ---- step pieces ----
std::string build_state_message(AgentService& service, const RunState& run, const PageView& page, bool scrape);
// [system, request?, replayed history..., state]
Result<JsonValue> build_step_messages(AgentService& service, RunState& run, const std::string& state_message);
JsonValue replay_step_entry(std::string_view entry, bool newest);
void apply_cache_mark(JsonValue& messages, std::string_view provider);

// One model turn; true when the run is over.
Result<bool> agent_turn(AgentService& service, RunState& run, const JsonValue& messages, bool has_screenshot,
                        const std::optional<std::string>& screenshot);

struct StepContext {
  AgentService& service;
  RunState& run;
  std::string step_text;
  bool turn_scrape = false;
  std::vector<JsonValue> actions;
  std::vector<JsonValue> calls;
  std::vector<JsonValue> note_results;
  std::vector<JsonValue> error_results;
};
Result<bool> execute_step_actions(StepContext& ctx);

// ---- snapshot files ----
void write_raw_response_snapshot(AgentService& service, std::string_view text, uint64_t step);
void write_conversation_snapshot(AgentService& service, const JsonValue& messages, std::string_view reply,
                                 bool has_image, uint64_t step);
std::string conversation_snapshot_text(std::string_view provider, std::string_view model,
                                       std::string_view timestamp, const JsonValue& messages,
                                       std::string_view reply, bool has_image, uint64_t step);

}  // namespace agent::driver
