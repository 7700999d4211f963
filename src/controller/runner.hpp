// The road of one model turn through the controller: the batch runner hands
// each action to the step runner, whose gates guard the page and whose router
// sends the action to its tool; page-changing tools are followed by the settle
// wait. The seams below let the batch runner's and the step runner's rules be
// exercised without a browser.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "controller/controller.hpp"
#include "controller/pause.hpp"
#include "controller/tools.hpp"

namespace agent {

// One action's outcome: what the model reads, whether the action left a
// JavaScript dialog open (then no settle and no later action of the batch),
// the effect its tool reported, and whether the settle wait follows it.
struct ActionOutcome {
  ActionOutcome() = default;
  ActionOutcome(JsonValue result, bool popup_opened, ToolEffect effect = {})
      : result(std::move(result)), popup_opened(popup_opened), effect(std::move(effect)) {}

  JsonValue result;
  bool popup_opened = false;
  ToolEffect effect;
  bool settles = false;  // a page-changing tool succeeded
};

// ---- router ----------------------------------------------------------------

// Which tab the Web Store gate looks at before a tool runs.
enum class StoreGate {
  none,
  bound_tab,  // the agent's own tab
  named_tab,  // the listed tab the action's "id" names (run_script)
};

// One tool: its name, its body and the rules every action of it follows. The
// step runner and the batch runner read these fields; no other place keeps
// a list of tool names.
struct ToolRoute {
  std::string_view name;
  ToolHandler handler;
  // Refused while a JavaScript popup freezes the bound tab.
  bool popup_gate = false;
  // Refused while that tab shows the Chrome Web Store.
  StoreGate store_gate = StoreGate::none;
  // Followed by the settle wait when it succeeded.
  bool settles = false;
  // Refused when the session drives a single dedicated tab.
  bool tab_list_tool = false;
  // Answers the popup: a popup open afterwards is reported only when the
  // answer succeeded (for every other tool, only when none was open before).
  bool answers_popup = false;
};
// The 22 tools, by name.
std::span<const ToolRoute> tool_routes();
// The row of a tool (exact name), or nullptr.
const ToolRoute* find_route(std::string_view name);

inline constexpr const char* kSingleTabRefusal =
    "this session drives a single dedicated tab - there are no tab tools here. Navigate the "
    "current tab with `update_tab` (url) or `navigate_tab` (back/forward/reload) instead.";

// The router's tool name: the trimmed display text of a truthy "type", else "".
std::string router_tool_name(const JsonValue& action);
// {"status": "error", "tool", "message"}.
JsonValue error_result(const JsonValue& tool, std::string message);

// One action to its tool. A ToolResult for everything the model should see;
// an Error only for a host error, passed on unchanged.
ToolOutcome dispatch_action(Controller& controller, const JsonValue& action);
// The same over another table (tests).
ToolOutcome dispatch_action_over(Controller& controller, const JsonValue& action,
                                 std::span<const ToolRoute> routes);

// ---- step runner -----------------------------------------------------------

inline constexpr const char* kPopupGateRefusal =
    "a popup (a JavaScript alert, confirm or prompt) is open on that tab and freezes the page until "
    "it is answered: answer it with `dialog` first";

// The Web Store refusal and the way out.
inline const std::string kWebStoreGateRefusal =
    std::string(kWebStoreRefused) + ". Leave it with navigate_tab back, update_tab or new_tab";

// The step runner's action name: the trimmed display text of "type" when the
// action has one ("None" for null), else "".
std::string step_action_name(const JsonValue& action);

using Dispatch = std::function<ToolOutcome(Controller&, const JsonValue&)>;
// Runs one action behind the popup and Web Store gates, then brings the tab
// record up to date, adds the queued notices and reports a dialog the action
// left open. An Error is a host error (from the router, or an interrupt seen
// while reading the extension's messages).
Result<ActionOutcome> run_one_action(Controller& controller, const JsonValue& action,
                                     const Dispatch& dispatch = dispatch_action);

// ---- batch runner ----------------------------------------------------------

// After a successful page-changing tool, unless the user stopped: the settle
// wait. An ordinary failure of the stop event is discarded; an interrupt from
// it comes back as the error.
Result<void> settle_after_action(Controller& controller, const ActionOutcome& action);

struct BatchSeams {
  std::function<Result<ActionOutcome>(Controller&, const JsonValue&)> run_one =
      [](Controller& c, const JsonValue& a) { return run_one_action(c, a); };
  std::function<Result<void>(Controller&, const ActionOutcome&)> settle = settle_after_action;
  SleepFn sleep;  // one slice of a `wait` pause; null: the thread sleeps
};

// Longest slice of a `wait` pause between actions.
inline constexpr std::chrono::milliseconds kPauseSlice{250};

Result<BatchOutcome> run_action_batch(Controller& controller, const JsonValue& actions,
                                      const BatchSeams& seams);

// What the agent loop learns of one action that ran: its effect, `last` when
// it is the batch's last action (the `wait` the batch ends on).
void note_effect(BatchOutcome& outcome, const ToolEffect& effect, bool last);
// The rest, from the batch's result (the BatchResult of several actions, or
// one action's ToolResult). The scrape screenshots are left empty (the batch
// fills them).
void finish_outcome(BatchOutcome& outcome, JsonValue result);

// Whether one tool result says "success".
bool result_succeeded(const JsonValue& result);

}  // namespace agent
