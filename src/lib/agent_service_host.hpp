// The host side of AgentService: the adapters through which the agent loop
// and its setup reach the host's objects (history lists, the memory
// compressor, the run's callbacks and prior history, the host package's
// calls at setup). The loop runs without the interpreter lock; each adapter
// takes it only for the moment of its host call.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "agent/main_driver/host_seams.hpp"
#include "agent/main_driver/service_setup.hpp"

namespace agent::lib {

namespace py = pybind11;

// A new, empty host list (the interpreter lock held).
driver::HistoryListPtr new_host_list();
// The host list behind one of ours.
py::handle list_object(driver::HistoryList& list);

// The host's CompressionController object as the loop's compression hooks.
std::shared_ptr<driver::CompressionHooks> host_compression(py::object controller);

// The run's callbacks and prior history (empty objects: none).
std::shared_ptr<driver::RunHost> host_run_side(py::object tool_callback, py::object text_callback,
                                               py::object token_callback, py::object prior_history);

// The host package's calls the setup makes.
class HostSetup final : public driver::SetupHost {
 public:
  Result<std::filesystem::path> web_folder() override;
  Result<std::shared_ptr<LLMManager>> new_llm_manager(LlmManagerOptions options) override;
  void ensure_chrome() override;
  Result<std::string> browser_profile_dir(const std::optional<std::string>& name) override;
  Result<void> print(std::string_view line) override;
};

}  // namespace agent::lib
