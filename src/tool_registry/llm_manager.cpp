/*
 * Builds the model manager and keeps its per-model state in step with the model in use. create
 * copies the options, asks the provider layer for the fallback model, the model information and
 * the text-mode token limit, picks the tool lists, and has the layer build the main, dialog and
 * scrape lines. The shared state is filled and the initial information kept only after all of
 * these succeed. set_model_info rewrites the state through the same fill_model_fields, and
 * step_tool_names sets the step switches that step_line reads to choose a line.
 */
#include "tool_registry/llm_manager.hpp"

#include <unistd.h>

#include <cstdio>
#include <thread>
#include <utility>

#include "common/json_member.hpp"
#include "common/text.hpp"
#include "tool_registry/dialects.hpp"
#include "tool_registry/note_tools.hpp"
#include "tool_registry/tool_lists.hpp"

namespace agent {

namespace {

bool vision_of(const JsonValue& info) {
  // Vision defaults to on: a non-object info, a missing key or a non-boolean value all give true,
  // and only an explicit false turns it off.
  if (!info.is_object()) return true;
  auto it = info.find("vision");
  return it != info.end() && it->is_boolean() ? it->get<bool>() : true;
}

// The model fields of the state for `info`, names falling back to `name`.
void fill_model_fields(ModelState& state, const JsonValue& info, std::string_view name) {
  const std::string* api = text_member(info, "api_name");
  const std::string* display = text_member(info, "display_name");
  // When text_member finds no name, the passed short name is used for both the request id and the
  // display name.
  state.api_name = api ? *api : std::string(name);
  state.display_name = display ? *display : std::string(name);
  state.has_vision = vision_of(info);
  state.model_info = info;
}

ManagerOutput with_defaults(ManagerOutput out) {
  // Each hook the caller left empty gets a default, so later calls through output_ need no check
  // for an empty function.
  if (!out.write) {
    out.write = [](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    };
  }
  if (!out.is_terminal) out.is_terminal = [] { return ::isatty(STDOUT_FILENO) == 1; };
  // sleep_for goes on sleeping for the rest of the time after a signal.
  if (!out.sleep) out.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return out;
}

}  // namespace

LLMManager::LLMManager(std::unique_ptr<ModelProviderLayer> layer, ManagerOutput output)
    : layer_(std::move(layer)), output_(with_defaults(std::move(output))) {}

void LLMManager::print(std::string_view line) const { output_.write(line); }

Result<std::shared_ptr<LLMManager>> LLMManager::create(std::unique_ptr<ModelProviderLayer> layer,
                                                        LlmManagerOptions options, ManagerOutput output) {
  // The constructor is private, so the shared_ptr is made with new rather than make_shared.
  std::shared_ptr<LLMManager> m(new LLMManager(std::move(layer), std::move(output)));
  m->provider_ = to_lower(options.provider);
  m->model_ = std::move(options.model);
  m->mode_ = std::move(options.mode);
  m->speed_ = std::move(options.speed);
  m->api_key_ = std::move(options.api_key);
  m->cli_agent_ = options.cli_agent;
  // Only the exact string "text" turns native tools off; any other mode, "Text" included, keeps
  // them.
  m->native_tools_ = m->mode_ != "text";

  if (m->cli_agent_) {
    // The fallback model is asked for before the model is resolved; on failure create returns at
    // once and the partly built manager is released.
    Result<std::optional<std::string>> fallback = m->layer_->pick_cli_fallback(m->provider_, m->model_);
    if (!fallback.ok()) return std::move(fallback).error();
    m->cli_fallback_model_ = std::move(*fallback);
  }

  Result<JsonValue> info = m->layer_->resolve_model_info(m->provider_, m->model_);
  if (!info.ok()) return std::move(info).error();

  std::optional<int64_t> max_tokens;
  // The token limit is fetched only in text mode; with native tools spec.max_tokens stays nullopt.
  if (!m->native_tools_) {
    Result<int64_t> limit = m->layer_->handoff_max_tokens();
    if (!limit.ok()) return std::move(limit).error();
    max_tokens = *limit;
  }

  const std::string* api = text_member(*info, "api_name");
  // The Claude check uses the resolved api_name when the info has one, else the short model name,
  // and its result chooses the main tool list.
  m->is_claude_ = claude_flag(m->provider_, api ? std::string_view(*api) : std::string_view(m->model_));
  const ToolList& main_list = select_main_tools(m->speed_, m->is_claude_, options.single_tab);
  // The dialog line gets a copy of the main list with the dialog tool appended, so it offers every
  // main tool plus one more.
  ToolList dialog_list = main_list;
  dialog_list.push_back(DIALOG_TOOL());

  ProviderLineSpec spec;
  spec.native_tools = m->native_tools_;
  spec.provider = m->provider_;
  spec.model = m->model_;
  // spec holds pointers and views into info, main_list, dialog_list and members, and these stay
  // valid across all three build_line calls within this function.
  spec.model_info = &*info;
  spec.cli_agent = m->cli_agent_;
  spec.max_tokens = max_tokens;
  spec.api_key = &m->api_key_;
  const std::pair<ProviderLineKind, const ToolList*> lines[] = {
      {ProviderLineKind::main, &main_list},
      {ProviderLineKind::dialog, &dialog_list},
      {ProviderLineKind::scrape, &SCRAPE_MODE_TOOLS()},
  };
  // Lines are built in main, dialog, scrape order; the first failure stops the loop, and any line
  // already built stays with the layer, which is released with the manager.
  for (const auto& [kind, list] : lines) {
    spec.tools = list;
    Result<void> built = m->layer_->build_line(kind, spec);
    if (!built.ok()) return std::move(built).error();
  }

  {
    auto state = m->state_.lock();  // a new manager's lock cannot be poisoned
    fill_model_fields(**state, *info, m->model_);
  }
  // The initial information is kept so that send_with_fallback can restore the primary model after
  // a fallback step.
  m->initial_model_info_ = std::move(*info);
  return m;
}

void LLMManager::set_model_info(const JsonValue& info, std::string_view name_when_missing) {
  // When the state lock is poisoned the fields are left unchanged, yet the lines are still told
  // below.
  if (auto state = state_.lock()) fill_model_fields(**state, info, name_when_missing);
  // The state is updated by now; telling the lines is best effort.
  layer_->announce_model_info(info);
}

ProviderLineKind LLMManager::step_line() const {
  // Scrape is checked first, so with both switches on, the scrape line is used.
  if (scrape_step()) return ProviderLineKind::scrape;
  if (dialog_step()) return ProviderLineKind::dialog;
  return ProviderLineKind::main;
}

Result<std::vector<std::string>> LLMManager::step_tool_names(bool scrape, bool dialog) {
  // The switches stay set after this call, so the following requests go through the same line
  // whose names are returned.
  set_scrape_step(scrape);
  set_dialog_step(dialog);
  Result<JsonValue> tools = layer_->line_tools(step_line());
  if (!tools.ok()) return std::move(tools).error();
  // A line whose tools are null or otherwise not an array reports no names rather than an error.
  if (!tools->is_array()) return std::vector<std::string>{};
  return tool_names_of(*tools);
}

Result<JsonValue> LLMManager::usage_snapshot() {
  auto state = state_.lock();
  // A poisoned lock gives an error instead of the usage.
  if (!state) return make_error(SharedModelState::poisoned_message());
  return (*state)->last_usage;
}

}  // namespace agent
