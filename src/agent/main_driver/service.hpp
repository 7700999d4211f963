// AgentService: one agent's fixed parts (model manager, browser session,
// action controller, system prompt, host seams) and its changing part behind
// the service lock, and the run of one request from task to result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/main_driver/host_seams.hpp"
#include "browser/scanner/browser_scanner.hpp"
#include "common/poison.hpp"
#include "controller/controller.hpp"
#include "controller/pause.hpp"
#include "tool_registry/llm_manager.hpp"

namespace agent::driver {

// What a run leaves in the service, read and written under the service lock,
// which is never held across a host call or a model request.
struct AgentState {
  std::optional<uint64_t> scrape_start;     // position of the step that began scrape mode
  std::vector<std::string> pending_shots;   // scrape-read pictures for the next model input
  HistoryListPtr assistant_messages;        // the last finished run's lists
  HistoryListPtr tool_responses;
  std::shared_ptr<void> last_messages;      // host list of the newest request; null: None
  bool scrape_mode = false;
};
using SharedAgentState = Poisonable<AgentState, "agent state">;

// How the model is asked: "quality" (thinking, memory and next goal) or
// "fast" (its own prompt, a shorter note, no cursor).
enum class Speed { quality, fast };
// "quality" or "fast".
std::string_view speed_name(Speed speed);

struct AgentService {
  Speed speed = Speed::quality;
  std::string system_prompt;
  bool headless = false;
  bool save_conversation = false;
  uint16_t browser_port = 9222;
  std::shared_ptr<LLMManager> llm;
  ScannerHandle scanner;
  browser_scanner::PictureSink frontend;  // null: no frontend callback
  std::shared_ptr<Controller> controller;
  std::shared_ptr<CompressionHooks> compression;
  StopSignalPtr stop_event;  // null: none
  std::shared_ptr<RunHost> host;
  // The web folder, whose parent holds the skills; none: no skills load.
  std::optional<std::filesystem::path> web_dir;
  OutputSink out = stdout_sink();
  // Seams for tests: the batch runner (null: run_action_batch) and one slice
  // of a requested wait (null: the thread sleeps).
  std::function<Result<BatchOutcome>(Controller&, const JsonValue&)> run_batch;
  SleepFn sleep;
  SharedAgentState state;
};

struct RunResult {
  std::string status = "incomplete";
  std::string message = "Agent stopped before completing the task";
};

// One request: the whole run. An Error is a host error that ends the request
// without the end sequence (an interrupt, or a failing host call the run
// cannot absorb); it carries the host exception, or a message.
Result<RunResult> process_request(AgentService& service, std::string request_text);

}  // namespace agent::driver
