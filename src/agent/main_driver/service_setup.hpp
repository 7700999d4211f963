// Setting up an AgentService from its options: the scratch folder, the speed
// the prompts allow, the model manager, the browser in either mode, the
// action controller, the system prompt and the log folders, in that order.
// The host is reached through SetupHost (its adapter in src/lib takes the
// interpreter lock only for each call); the module frame converts the
// arguments before and the failure after.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/main_driver/service.hpp"

namespace agent::driver {

struct ServiceOptions {
  std::string provider;
  std::string model;
  std::optional<std::string> api_key;
  bool save_conversation = false;
  Speed speed = Speed::quality;  // asked for; fast needs its own prompt file
  bool headless = false;         // true: launch or attach over DevTools; false: the bridge
  uint16_t browser_port = 9222;
  std::optional<std::string> session_id;  // blank: none
  bool single_tab = false;
  std::optional<std::string> browser_profile;
  StopSignalPtr stop_event;  // null: none
};

// What the setup asks of its host.
class SetupHost {
 public:
  virtual ~SetupHost() = default;
  // The web folder the module's assets are in.
  virtual Result<std::filesystem::path> web_folder() = 0;
  virtual Result<std::shared_ptr<LLMManager>> new_llm_manager(LlmManagerOptions options) = 0;
  // Makes sure Chrome is installed; a failure is dropped (the browser search
  // finds out later).
  virtual void ensure_chrome() = 0;
  // The folder of a named browser profile (the default one for none).
  virtual Result<std::string> browser_profile_dir(const std::optional<std::string>& name) = 0;
  // One line on the host's standard output.
  virtual Result<void> print(std::string_view line) = 0;
};

// Which browser the service drives.
struct BrowserRequest {
  std::filesystem::path browser_folder;  // <web folder>/browser
  uint16_t port = 9222;                  // DevTools mode only
  bool headless = false;
  bool single_tab = false;
  std::optional<std::string> profile;    // the profile folder; none: the browser's default
};
// Launches (or attaches to) Chrome on the port in DevTools mode, or opens the
// bridge to the person's Chrome; answers the new browser session's state.
Result<ScannerHandle> open_service_browser(const BrowserRequest& request);

struct SetupSeams {
  std::function<Result<ScannerHandle>(const BrowserRequest&)> open_browser = open_service_browser;
};

// Why the setup failed, as the host is to be told.
enum class SetupFailure {
  bad_argument,       // ValueError
  io,                 // OSError with the message
  prompt_missing,     // FileNotFoundError
  prompt_unreadable,  // Exception
  passed_on,          // the error as it came (a host exception, or a message)
};
struct SetupError {
  SetupFailure kind = SetupFailure::passed_on;
  Error error;
};
template <class T>
using SetupResult = Result<T, SetupError>;

// The service with everything but its host side (frontend, compressor, run
// host, history lists), which the module frame adds.
SetupResult<std::shared_ptr<AgentService>> set_up_service(const ServiceOptions& options, SetupHost& host,
                                                          const SetupSeams& seams = {});

}  // namespace agent::driver
