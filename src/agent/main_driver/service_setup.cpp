// The setup of an AgentService, step by step; each failure says how the host
// is to be told (SetupFailure), nothing is raised here.
#include "agent/main_driver/service_setup.hpp"

#include <system_error>

#include "agent/main_driver/log_header.hpp"
#include "agent/main_driver/setup_folders.hpp"
#include "agent/main_driver/system_prompt.hpp"
#include "browser/bridge/take_chrome.hpp"
#include "browser/launch/launch.hpp"
#include "browser/overlay/cursor.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"

namespace agent::driver {

namespace fs = std::filesystem;

std::string_view speed_name(Speed speed) { return speed == Speed::fast ? "fast" : "quality"; }

namespace {

// failed tags the error with the given kind; passed_on keeps it as it came, for host exceptions
// and messages.
SetupError failed(SetupFailure kind, Error error) { return SetupError{kind, std::move(error)}; }
SetupError passed_on(Error error) { return SetupError{SetupFailure::passed_on, std::move(error)}; }

// A blank session id is none; any other must be one plain folder name.
SetupResult<std::optional<std::string>> checked_session(const std::optional<std::string>& id) {
  // A missing id or one of only whitespace is none; any other id must pass is_plain_name and is
  // returned as given, untrimmed.
  if (!id || trim(*id).empty()) return std::optional<std::string>();
  if (!is_plain_name(*id)) return failed(SetupFailure::bad_argument, Error("session_id must be one plain folder name"));
  return id;
}

// Fast needs its own prompt file; without one the agent runs in quality mode
// and says so.
SetupResult<Speed> usable_speed(Speed asked, const fs::path& prompt_folder, SetupHost& host) {
  // Every speed other than fast resolves to quality without a file check.
  if (asked != Speed::fast) return Speed::quality;
  std::error_code ec;
  // An error while checking for the file counts as the file missing, and the agent falls back to
  // quality.
  if (fs::exists(prompt_folder / kFastPromptFile, ec)) return Speed::fast;
  auto said = host.print(
      "speed=\"fast\" needs fast_system_prompt.md, which the browser agent does not have yet - running in "
      "quality mode (thinking + memory + next_goal).");
  if (!said) return passed_on(std::move(said).error());
  return Speed::quality;
}

// The profile folder the browser runs on: in DevTools mode the named (or
// default) profile, none when the host cannot tell; with the bridge only a
// named profile, whose lookup must succeed.
SetupResult<std::optional<std::string>> browser_profile(const ServiceOptions& options, SetupHost& host) {
  // In DevTools mode a failing lookup yields no profile, so the browser uses its default; with the
  // bridge only a named profile is looked up, and its failure ends the setup.
  if (options.headless) {
    auto dir = host.browser_profile_dir(options.browser_profile);
    if (!dir) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*dir));
  }
  if (!options.browser_profile) return std::optional<std::string>();
  auto dir = host.browser_profile_dir(options.browser_profile);
  if (!dir) return passed_on(std::move(dir).error());
  return std::optional<std::string>(std::move(*dir));
}

// Fast mode draws no cursor.
void switch_cursor_off(const ScannerHandle& scanner) {
  auto state = lock_scanner_state(scanner);
  // A poisoned scanner lock or a cursor already off leaves the state as it is.
  if (!state || !(**state).cursor_enabled) return;
  hide_cursor(**state);
  (**state).cursor_enabled = false;
}

bool has_async_tools(const LLMManager& llm) {
  const JsonValue& info = llm.initial_model_info();
  // The flag counts only when the model info is an object whose async_tools equals true.
  return info.is_object() && info.contains("async_tools") && info["async_tools"] == true;
}

// The log folders of a saved conversation, in the working folder: only the
// module's own files are cleared; ./debug belongs to the bridge test harness.
SetupResult<void> prepare_log_folders(const LLMManager& llm, const std::string& prompt, SetupHost& host) {
  // Both folders are cleared before they are made again, so files from an earlier session do not
  // mix with this one's.
  for (const char* folder : {"conversation", "raw_reasoning"}) {
    if (auto r = clear_log_folder(folder); !r) return failed(SetupFailure::io, std::move(r).error());
  }
  if (auto r = make_dirs("conversation", 0700); !r) return failed(SetupFailure::io, std::move(r).error());
  // A header that cannot be written is only printed and the setup goes on; only a failing print
  // stops it.
  if (auto r = write_conversation_log_header(llm.provider(), llm.model(), prompt); !r) {
    auto said = host.print("Error initializing conversation file: " + r.error().message);
    if (!said) return passed_on(std::move(said).error());
  }
  if (auto r = make_dirs("raw_reasoning", 0700); !r) return failed(SetupFailure::io, std::move(r).error());
  return {};
}

}  // namespace

Result<ScannerHandle> open_service_browser(const BrowserRequest& request) {
  if (request.headless) {
    // DevTools mode stores its launch settings in the scanner state, with the scanner created on
    // the request's port; the bridge path creates it with port 0 and hands the opened bridge to
    // the state.
    LaunchSettings settings{request.profile, request.port, true};
    auto launched = launch_or_attach_chrome(request.port, true, settings);
    if (!launched) return std::move(launched).error();
    ScannerHandle scanner = ScannerInner::create(request.browser_folder, request.port, std::nullopt, request.single_tab);
    auto state = lock_scanner_state(scanner);
    if (!state) return Error(ScannerState::poisoned_message());
    (**state).launch = settings;
    return scanner;
  }
  auto opened = bridge::open_agent_bridge(request.browser_folder / "VorneskBridge", request.profile);
  if (!opened) return std::move(opened).error();
  ScannerHandle scanner = ScannerInner::create(request.browser_folder, 0, std::nullopt, request.single_tab);
  auto state = lock_scanner_state(scanner);
  if (!state) return Error(ScannerState::poisoned_message());
  (**state).set_bridge(std::move(*opened));
  return scanner;
}

SetupResult<std::shared_ptr<AgentService>> set_up_service(const ServiceOptions& options, SetupHost& host,
                                                          const SetupSeams& seams) {
  // The session id is checked before any host call, so a bad id fails before any folder is
  // touched.
  auto session = checked_session(options.session_id);
  if (!session) return std::move(session).error();
  auto web = host.web_folder();
  if (!web) return passed_on(std::move(web).error());
  const fs::path prompt_folder = *web / "agent" / "main_driver";
  if (auto r = prepare_scratch_folder(*web / "scratchpad", *session); !r)
    return failed(SetupFailure::io, std::move(r).error());

  // Everything after this point uses the resolved speed, not the one asked for, including the
  // model options and the prompt choice.
  auto speed = usable_speed(options.speed, prompt_folder, host);
  if (!speed) return std::move(speed).error();
  LlmManagerOptions llm_options;
  llm_options.provider = options.provider;
  llm_options.model = options.model;
  llm_options.api_key = options.api_key;
  llm_options.speed = std::string(speed_name(*speed));
  llm_options.single_tab = options.single_tab;
  auto llm = host.new_llm_manager(std::move(llm_options));
  if (!llm) return passed_on(std::move(llm).error());

  host.ensure_chrome();
  auto profile = browser_profile(options, host);
  if (!profile) return std::move(profile).error();
  auto scanner = seams.open_browser(
      BrowserRequest{*web / "browser", options.browser_port, options.headless, options.single_tab, *profile});
  if (!scanner) return passed_on(std::move(scanner).error());
  // The cursor is switched off only once the browser is open, since it lives in the new scanner's
  // state.
  if (*speed == Speed::fast) switch_cursor_off(*scanner);

  auto controller = Controller::create(*web, *session, options.single_tab, *scanner, options.stop_event);
  // A controller failure keeps only its message and is reported as an OSError.
  if (!controller) return failed(SetupFailure::io, Error(controller.error().message));

  auto prompt = load_system_prompt(
      prompt_folder, PromptChoice{*speed, (*llm)->is_claude(), options.single_tab, has_async_tools(**llm)});
  if (!prompt) return std::move(prompt).error();
  // The log folders come after the prompt is loaded because the conversation header is written
  // with it.
  if (options.save_conversation) {
    if (auto r = prepare_log_folders(**llm, *prompt, host); !r) return std::move(r).error();
  }

  // The service gets only the setup's parts; out keeps its stdout default, and the host side stays
  // empty here.
  auto service = std::make_shared<AgentService>();
  service->speed = *speed;
  service->system_prompt = std::move(*prompt);
  service->headless = options.headless;
  service->save_conversation = options.save_conversation;
  service->browser_port = options.browser_port;
  service->llm = std::move(*llm);
  service->scanner = std::move(*scanner);
  service->controller = std::move(*controller);
  service->stop_event = options.stop_event;
  service->web_dir = *web;
  return service;
}

}  // namespace agent::driver
