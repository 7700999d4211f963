// The dialog tool: answers the JavaScript popup (alert, confirm, prompt) that
// holds the bound tab, with OK or Cancel and, for a prompt, the typed text.
#include "common/json_member.hpp"
#include "controller/tools.hpp"

namespace agent {
namespace {

constexpr double kAnswerLimit = 5.0;

// How long each step of closing an unreported popup may take.
constexpr double kStepLimit = 5.0;
// How long a page has to answer once its popup is gone.
constexpr double kUnblockedLimit = 2.0;

// How a popup was closed.
enum class Closed {
  kAnswered,   // with the button pressed
  kDismissed,  // without an answer, which the page takes as Cancel
};

// A popup that was already open when the tab was first attached is unknown
// to the browser's DevTools side, which refuses every answer to it. The
// browser does close such a popup, as Cancel, when its tab goes to the back
// while no DevTools client is attached to it: the agent lets go of the tab,
// brings it to the front, opens a blank tab in front of it and closes that,
// brings the tab back and attaches again. The page keeps its state. Answers
// whether the page answers again (false: the popup is still there).
Result<bool> dismiss_unreported(CdpConnection& cdp, const std::string& tab, const std::string& session) {
  (void)cdp.call("Target.detachFromTarget", JsonValue{{"sessionId", session}}, std::nullopt, kStepLimit);
  cdp.forget_session(session);
  // The tab must be in front to be sent to the back.
  (void)cdp.call("Target.activateTarget", JsonValue{{"targetId", tab}}, std::nullopt, kStepLimit);
  auto blank = cdp.call("Target.createTarget", JsonValue{{"url", "about:blank"}}, std::nullopt, kStepLimit);
  if (!blank) return make_error(blank.error().message);
  const std::string blank_id = string_member(*blank, "targetId");
  if (!blank_id.empty())
    (void)cdp.call("Target.closeTarget", JsonValue{{"targetId", blank_id}}, std::nullopt, kStepLimit);
  (void)cdp.call("Target.activateTarget", JsonValue{{"targetId", tab}}, std::nullopt, kStepLimit);
  auto again = cdp.attach(tab);
  if (!again) return make_error(again.error().message);
  auto alive = cdp.call("Runtime.evaluate", JsonValue{{"expression", "1"}}, *again, kUnblockedLimit);
  if (alive) return true;
  if (alive.error().timed_out()) {
    cdp.restore_dialog(*again, unreported_dialog_record());
    return false;
  }
  return make_error(alive.error().message);
}

// What the model typed: a string as it is, anything else as compact JSON.
std::string answer_text(const JsonValue& value) {
  if (value.is_null()) return std::string();
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// Extension mode: the tab's entry in the bridge's dialog table is taken out
// before the answer goes, and put back when the answer fails and the page
// has not opened another popup meanwhile.
Result<void> answer_over_bridge(ScannerInner& s, JsonValue request) {
  std::optional<int64_t> tab = parse_tab_id(s.bound_id());
  std::optional<JsonValue> removed;
  if (tab) {
    if (auto locked = s.bridge->lock()) {
      auto& dialogs = (*locked)->dialogs;
      if (auto it = dialogs.find(*tab); it != dialogs.end()) {
        removed = std::move(it->second);
        dialogs.erase(it);
      }
    }
  }
  auto answer = s.bridge_request_for_bound_tab(std::move(request));
  if (answer) return {};
  if (removed) {
    if (auto locked = s.bridge->lock()) (void)(*locked)->dialogs.try_emplace(*tab, std::move(*removed));
  }
  return std::move(answer).error();
}

// DevTools mode: the same, on the connection's pending-dialog map. An answer
// the browser refused means no popup is showing, and a lost connection has
// forgotten every popup: neither puts the entry back.
Result<Closed> answer_over_devtools(ScannerInner& s, JsonValue params) {
  const std::string bound = s.bound_id();
  if (bound.empty()) return make_error(kNoTabBound);
  auto session = s.cdp.attach(bound);
  if (!session) return make_error(session.error().message);
  std::optional<JsonValue> removed = s.cdp.take_dialog(*session);
  auto answered = s.cdp.call("Page.handleJavaScriptDialog", std::move(params), *session, kAnswerLimit);
  if (answered) return Closed::kAnswered;
  const Error& e = answered.error();
  if (removed && is_unreported_dialog(*removed) && e.answered()) {
    auto dismissed = dismiss_unreported(s.cdp, bound, *session);
    if (!dismissed) return std::move(dismissed).error();
    if (!*dismissed)
      return make_error(
          "the popup was already open when the agent came to this tab, and the browser lets no answer reach it; "
          "it stays open while another DevTools client is attached to the tab: close it in the browser");
    return Closed::kDismissed;
  }
  const bool still_attached = s.cdp.session_of(bound) == *session;
  if (removed && !e.answered() && !e.connection_lost() && still_attached)
    s.cdp.restore_dialog(*session, std::move(*removed));
  return make_error(e.message);
}

}  // namespace

ToolOutcome dialog_tool(Controller& controller, const JsonValue& action, const MappingRef&) {
  const int64_t button = json_to_int(action_arg(action, "id")).value_or(0);
  if (button != 1 && button != 2)
    return make_error("there is no button [" + std::to_string(button) + "] - <dialog> has [1] OK and [2] Cancel");
  const bool accept = button == 1;

  std::optional<JsonValue> record;
  {
    auto locked = lock_scanner_state(controller.scanner);
    if (!locked) return std::move(locked).error();
    record = (**locked).pending_dialog();
  }
  if (!record) return make_error("no popup is open on this tab - it closed, or the tab moved on: read the next input");
  const std::string type = trimmed_member(*record, "type");
  const std::string message = page_text(trimmed_member(*record, "message"));
  if (type == "alert" && !accept) return make_error("an alert has only [1] OK");

  const std::string typed = answer_text(action_arg(action, "value"));
  const bool prompt_answer = type == "prompt" && accept;
  Closed closed = Closed::kAnswered;
  {
    auto locked = lock_scanner_state(controller.scanner);
    if (!locked) return std::move(locked).error();
    ScannerInner& s = **locked;
    if (s.bridge) {
      JsonValue request{{"type", "dialog"}, {"accept", accept}};
      if (prompt_answer) request["promptText"] = typed;
      if (auto sent = answer_over_bridge(s, std::move(request)); !sent) return std::move(sent).error();
    } else {
      JsonValue params{{"accept", accept}};
      if (prompt_answer) params["promptText"] = typed;
      auto sent = answer_over_devtools(s, std::move(params));
      if (!sent) return std::move(sent).error();
      closed = *sent;
    }
  }

  const std::string label = accept ? "[1] OK" : "[2] Cancel";
  JsonValue result{{"status", "success"}, {"tool", "dialog"}, {"id", button}};
  if (closed == Closed::kDismissed)
    result["message"] =
        "the popup was already open when the agent came to this tab, and the browser lets no answer reach it: "
        "it was closed by sending the tab to the back for a moment, which the page takes as [2] Cancel";
  else if (prompt_answer)
    result["message"] = "typed \"" + typed + "\" into the prompt \"" + message + "\" and pressed " + label;
  else
    result["message"] = "pressed " + label + " on the " + type + " \"" + message + "\"";
  return result;
}

}  // namespace agent
