/*
 * Keeps the per-session state that decides whether a DevTools command may be sent: open JavaScript
 * dialogs, frozen sessions, one suspect session under the freeze probe, and sessions that crashed
 * or were detached. gate reads this state in a fixed order: dialogs first, then frozen marks, then
 * the suspect. The mutators update it as events and probe results arrive. dead_sessions_ maps each
 * ended session to whether its renderer crashed, which chooses the sentence given to a command
 * that was waiting on it.
 */
#include "browser/cdp/page_guards.hpp"

#include "browser/cdp/message.hpp"

namespace agent {

const char* const kDialogOpenSentence =
    "a popup (a JavaScript alert, confirm or prompt) is open on that tab and freezes the page "
    "until it is answered: answer it with `dialog` first";
const char* const kFrozenSentence = "the page stopped answering (it froze)";
const char* const kCrashedWhileReadSentence = "the page crashed while it was being read";
const char* const kClosedWhileReadSentence = "the tab closed while it was being read";

namespace {
constexpr std::string_view kAnswerDialog = "Page.handleJavaScriptDialog";
constexpr const char* kUnreportedKey = "unreported";
}  // namespace

JsonValue unreported_dialog_record() {
  return JsonValue{{"type", "dialog"}, {"message", ""}, {kUnreportedKey, true}};
}

bool is_unreported_dialog(const JsonValue& record) {
  // Only an object whose key holds boolean true counts. A non-object record, or a non-boolean
  // value, does not.
  auto it = record.is_object() ? record.find(kUnreportedKey) : record.end();
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

PageGuards::Gate PageGuards::gate(std::string_view method, const JsonValue& params,
                                  const std::optional<std::string>& session) const {
  // A command without a session always passes, whatever state any page is in.
  if (!session) return Gate::kSend;
  if (dialogs_.count(*session) && method != kAnswerDialog) {
    // Answering the dialog is the one thing that gets through; releasing a
    // key or a button changes nothing on a frozen page.
    const std::string* type = text_member(params, "type");
    // A keyUp or mouseReleased on a page with an open dialog is reported as done without being
    // sent. Every other command, keyDown and mousePressed included, is refused.
    if ((method == "Input.dispatchKeyEvent" && type && *type == "keyUp") ||
        (method == "Input.dispatchMouseEvent" && type && *type == "mouseReleased"))
      return Gate::kDoneUnsent;
    return Gate::kDialogOpen;
  }
  // Dialogs are checked first, so a frozen session with a dialog gets kDialogOpen or kDoneUnsent.
  // Only the dialog answer itself reaches this check and is refused as frozen.
  if (frozen_.count(*session)) return Gate::kFrozen;
  if (suspect_ && *suspect_ == *session) return Gate::kSendProbed;
  return Gate::kSend;
}

bool PageGuards::dialog_blocks(std::string_view method, std::string_view session) const {
  return method != kAnswerDialog && dialogs_.count(std::string(session)) > 0;
}

const JsonValue* PageGuards::open_dialog(std::string_view session_id) const {
  auto it = dialogs_.find(std::string(session_id));
  return it == dialogs_.end() ? nullptr : &it->second;
}

std::optional<JsonValue> PageGuards::take_dialog(std::string_view session_id) {
  auto it = dialogs_.find(std::string(session_id));
  if (it == dialogs_.end()) return std::nullopt;
  JsonValue params = std::move(it->second);
  dialogs_.erase(it);
  return params;
}

void PageGuards::record_crash(const std::string& session_id, const std::optional<std::string>& target) {
  if (target) crashed_targets_.insert(*target);
  // Plain assignment overrides an earlier detach's false, so a session that crashed after
  // detaching reads as crashed.
  dead_sessions_[session_id] = true;
}

const char* PageGuards::dead_sentence(std::string_view session_id) const {
  auto it = dead_sessions_.find(std::string(session_id));
  // A session that is not in the map also gets the crash sentence. Only a recorded detach without
  // a crash gives the closed sentence.
  return it != dead_sessions_.end() && !it->second ? kClosedWhileReadSentence : kCrashedWhileReadSentence;
}

// Dead marks, crashed targets and the suspect are left untouched, so a forgotten session can still
// read as dead.
void PageGuards::forget_session(std::string_view session_id) {
  const std::string session(session_id);
  dialogs_.erase(session);
  frozen_.erase(session);
}

void PageGuards::reset() {
  dead_sessions_.clear();
  dialogs_.clear();
  frozen_.clear();
}

}  // namespace agent
