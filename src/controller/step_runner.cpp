// The step runner: what every action needs whatever its tool. Before the
// router: the queued DevTools events are handled and the gates refuse a page
// action while a JavaScript dialog freezes the page or while the page is the
// Chrome Web Store. After it: the record of open tabs, the notices queued
// meanwhile, and a report of a dialog the action left open.
//
// Each locked section below holds the scanner lock on its own; none is held
// while the router runs, so other users of the scanner can run in between. A
// poisoned scanner lock skips the section without a word: the tools that need
// the scanner report it themselves.
#include <chrono>

#include "browser/session/bind.hpp"
#include "common/host_hooks.hpp"
#include "common/json_member.hpp"
#include "common/text.hpp"
#include "controller/runner.hpp"

namespace agent {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPreparePumpFrames = 20000;
constexpr size_t kNoticePumpFrames = 256;
constexpr double kTargetListLimit = 2.0;
constexpr auto kBridgeReadWindow = std::chrono::milliseconds(5);

// The rules of a name no tool serves: no gate, no popup answer.
constexpr ToolRoute kNoRoute{};

JsonValue refusal(const std::string& name, std::string message) {
  return error_result(JsonValue(name), std::move(message));
}

// Runs `work` on the locked scanner state; false when the lock is poisoned.
template <class F>
bool locked(const ScannerHandle& handle, F&& work) {
  if (!handle) return false;
  auto state = lock_scanner_state(handle);
  if (!state) return false;
  work(**state);
  return true;
}

void prepare(ScannerInner& state) {
  if (!state.bridge) {
    state.cdp.pump(kPreparePumpFrames);
    state.cdp.clear_events();
  }
  state.keep_network_events = false;
}

// The tab the Web Store gate tests for this action, or "".
std::string store_gate_tab(ScannerInner& state, StoreGate gate, const JsonValue& action) {
  if (gate == StoreGate::bound_tab) return state.bound_id();
  if (gate != StoreGate::named_tab) return std::string();
  auto n = json_to_int(action_arg(action, "id"));
  if (!n || *n < 1 || static_cast<uint64_t>(*n) > state.listed_tabs.size()) return std::string();
  return state.listed_tabs[static_cast<size_t>(*n - 1)];
}

void record_tabs(ScannerInner& state) {
  if (!state.bridge) {
    auto reply = state.cdp.call("Target.getTargets", JsonValue::object(), std::nullopt, kTargetListLimit);
    if (!reply) return;
    JsonValue infos = reply->is_object() ? reply->value("targetInfos", JsonValue::array()) : JsonValue::array();
    state.record_open_tabs(page_targets(infos));
    return;
  }
  std::vector<TabPair> pairs;
  if (auto tabs = ScannerInner::bridge_tabs(state.bridge)) {
    for (auto it = tabs->rbegin(); it != tabs->rend(); ++it) pairs.emplace_back(string_member(*it, "id"), string_member(*it, "url"));
  }
  state.record_open_tabs(pairs);
}

// Reads what the extension sent for about 5 ms, each read waiting at most
// 5 ms. A pending ordinary host signal failure ends the reading; an
// interrupt is handed back.
std::optional<Error> read_bridge_messages(bridge::BridgeInner& b) {
  if (!b.connection) return std::nullopt;
  const auto until = Clock::now() + kBridgeReadWindow;
  for (;;) {
    b.connection->set_read_timeout(kBridgeReadWindow);
    auto message = b.connection->read();
    bool ended = false;
    switch (message.kind) {
      case bridge::BridgeConnection::Kind::Text:
        if (auto value = parse_json(message.text)) b.route_message(*value);
        break;
      case bridge::BridgeConnection::Kind::Binary:
      case bridge::BridgeConnection::Kind::TimedOut:
        break;
      case bridge::BridgeConnection::Kind::Closed:
      case bridge::BridgeConnection::Kind::Failed:
        b.connection.reset();
        ended = true;
        break;
    }
    if (ended || !b.connection) return std::nullopt;
    if (auto raised = check_signals()) {
      if (is_interrupt(*raised)) return raised;
      return std::nullopt;
    }
    if (Clock::now() >= until) return std::nullopt;
  }
}

// The notices queued on the DevTools connection and, in extension mode, on
// the bridge (after reading what the extension sent).
Result<std::vector<std::string>> collect_notices(ScannerInner& state) {
  state.cdp.pump(kNoticePumpFrames);
  std::vector<std::string> notes = state.cdp.take_notices();
  if (!state.bridge) return notes;
  bridge::BridgeHandle share = state.bridge;
  auto held = bridge::lock_bridge_state(share);
  if (!held) return notes;
  bridge::BridgeInner& b = **held;
  if (!b.connection) (void)b.admit_waiting_dial_in();
  std::optional<Error> raised = read_bridge_messages(b);
  for (std::string& text : b.notices.take_all()) notes.push_back(std::move(text));
  if (raised) return std::move(*raised);
  return notes;
}

void add_notices(JsonValue& result, const std::vector<std::string>& notices) {
  if (notices.empty() || !result.is_object()) return;
  std::string notes;
  for (const auto& n : notices) {
    if (!notes.empty()) notes += ' ';
    notes += page_text(n);
  }
  const std::string message = trimmed_member(result, "message");
  result["message"] = message.empty() ? notes : message + " Note: " + notes;
}

std::string popup_report(const JsonValue& params) {
  return "A JavaScript " + page_text(trimmed_member(params, "type")) + " saying \"" +
         page_text(trimmed_member(params, "message")) +
         "\" is now open on the page, which is frozen until it is answered: the next input shows it "
         "as <dialog>, to answer with `dialog`.";
}

void report_popup(JsonValue& result, const std::string& name, const JsonValue& params) {
  const std::string report = popup_report(params);
  const std::string message = trimmed_member(result, "message");
  std::string text;
  if (result_succeeded(result) && !message.empty()) {
    text = message + ". " + report;
  } else if (!message.empty()) {
    // The tool's own words stay beside the report.
    text = name + " was cut short by a popup (" + message + "). " + report;
  } else {
    text = name + " was cut short by a popup. " + report;
  }
  if (!result.is_object()) return;
  result["status"] = "success";
  result["message"] = std::move(text);
}

}  // namespace

std::string step_action_name(const JsonValue& action) {
  if (!action.is_object()) return std::string();
  auto type = action.find("type");
  if (type == action.end()) return std::string();
  return std::string(trim(value_text(*type)));
}

Result<ActionOutcome> run_one_action(Controller& controller, const JsonValue& action,
                                     const Dispatch& dispatch) {
  const ScannerHandle& handle = controller.scanner;
  locked(handle, prepare);
  const std::string name = step_action_name(action);
  const ToolRoute* found = find_route(name);
  const ToolRoute& rules = found ? *found : kNoRoute;

  bool dialog_before = false;
  bool refused = false;
  locked(handle, [&](ScannerInner& state) {
    dialog_before = state.pending_dialog().has_value();
    refused = dialog_before && rules.popup_gate;
  });
  if (refused) return ActionOutcome{refusal(name, kPopupGateRefusal), false};

  locked(handle, [&](ScannerInner& state) {
    const std::string tab = store_gate_tab(state, rules.store_gate, action);
    refused = !tab.empty() && is_web_store_url(target_url(state, tab));
  });
  if (refused) {
    return ActionOutcome{refusal(name, kWebStoreGateRefusal), false};
  }

  ToolOutcome routed = dispatch(controller, action);
  if (!routed) return std::move(routed).error();
  ActionOutcome outcome{std::move(*routed), false, routed.effect()};
  const bool succeeded = result_succeeded(outcome.result);
  outcome.settles = rules.settles && succeeded;

  locked(handle, record_tabs);

  Result<std::vector<std::string>> notices = std::vector<std::string>();
  locked(handle, [&](ScannerInner& state) { notices = collect_notices(state); });
  if (!notices) return std::move(notices).error();
  add_notices(outcome.result, *notices);

  const bool check = rules.answers_popup ? succeeded : !dialog_before;
  if (!check) return outcome;
  std::optional<JsonValue> dialog;
  locked(handle, [&](ScannerInner& state) { dialog = state.pending_dialog(); });
  if (!dialog) return outcome;
  report_popup(outcome.result, name, *dialog);
  outcome.popup_opened = true;
  return outcome;
}

}  // namespace agent
