// The page guards of the DevTools connection: what keeps a page that would
// hang the agent from doing so. An open JavaScript dialog freezes its page
// until it is answered, so commands to that page are refused (input releases
// pass as done); a crashed or detached session ends the waits on it; and a
// page under the freeze probe that stops answering is marked frozen. It also
// keeps the notices for the agent. It sends and reads nothing itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/json.hpp"
#include "common/notices.hpp"

namespace agent {

// The sentence for a command refused because a JavaScript dialog is open.
extern const char* const kDialogOpenSentence;
// The record of a dialog the browser never reported (one already open when
// the session was attached): what it asks is unknown, and the key
// "unreported" (true) marks it, since the browser lets no answer reach it.
JsonValue unreported_dialog_record();
bool is_unreported_dialog(const JsonValue& record);
// The sentence for a command on a page the freeze probe found unresponsive.
extern const char* const kFrozenSentence;
// The sentence for a command whose page crashed while it waited.
extern const char* const kCrashedWhileReadSentence;
// The sentence for a command whose tab closed (its session was detached)
// while it waited: nothing crashed, the page is simply gone.
extern const char* const kClosedWhileReadSentence;

class PageGuards {
 public:
  // What becomes of a command before it is sent.
  enum class Gate {
    kSend,          // send it
    kSendProbed,    // send it, with the freeze probe watching its session
    kDoneUnsent,    // an input release on a page frozen by a dialog: as good as done
    kDialogOpen,    // refused: a dialog is open on its page
    kFrozen,        // refused: its page is frozen
  };
  Gate gate(std::string_view method, const JsonValue& params, const std::optional<std::string>& session) const;
  // Whether a dialog that opened while `method` was waiting on `session`
  // ends the wait (the reply would not come until it is answered).
  bool dialog_blocks(std::string_view method, std::string_view session) const;

  // --- dialogs --------------------------------------------------------------
  void dialog_opened(const std::string& session_id, JsonValue params) { dialogs_[session_id] = std::move(params); }
  void dialog_closed(std::string_view session_id) { dialogs_.erase(std::string(session_id)); }
  // The open dialog's parameters on the session, or null.
  const JsonValue* open_dialog(std::string_view session_id) const;
  size_t open_dialog_count() const { return dialogs_.size(); }
  // Removes and returns the session's open dialog (being answered).
  std::optional<JsonValue> take_dialog(std::string_view session_id);
  // Puts back a dialog taken for an answer that did not reach the page,
  // unless another has opened since.
  void restore_dialog(const std::string& session_id, JsonValue params) {
    dialogs_.try_emplace(session_id, std::move(params));
  }

  // --- crashes and detaches -------------------------------------------------
  // The session's renderer crashed; `target` is its tab when known.
  void record_crash(const std::string& session_id, const std::optional<std::string>& target);
  // The session was detached (its tab closed, or the browser let it go). A
  // session that crashed first stays a crashed one.
  void record_detach(const std::string& session_id) { dead_sessions_.try_emplace(session_id, false); }
  bool is_dead(std::string_view session_id) const { return dead_sessions_.count(std::string(session_id)) > 0; }
  // Why a dead session ended, for the command that was waiting on it: its
  // renderer crashed, or its tab closed.
  const char* dead_sentence(std::string_view session_id) const;
  // A fresh attach gave the session id again: it is live.
  void revive(std::string_view session_id) { dead_sessions_.erase(std::string(session_id)); }
  // Whether the tab crashed since the last ask; each crash is told once.
  bool take_crashed(std::string_view target_id) { return crashed_targets_.erase(std::string(target_id)) > 0; }
  bool has_crashed(std::string_view target_id) const { return crashed_targets_.count(std::string(target_id)) > 0; }

  // --- the freeze probe -----------------------------------------------------
  // Commands on `session` are watched by the probe until `clear_suspect`.
  void suspect(std::string session_id) { suspect_ = std::move(session_id); }
  void clear_suspect() { suspect_.reset(); }
  const std::optional<std::string>& suspect_session() const { return suspect_; }
  void mark_frozen(const std::string& session_id) { frozen_.insert(session_id); }
  bool is_frozen(std::string_view session_id) const { return frozen_.count(std::string(session_id)) > 0; }
  // Whether the session was found frozen since the last ask.
  bool take_frozen(std::string_view session_id) { return frozen_.erase(std::string(session_id)) > 0; }

  // --- notices for the agent ------------------------------------------------
  NoticeList& notices() { return notices_; }
  const NoticeList& notices() const { return notices_; }

  // Forgets the session's dialog and frozen mark.
  void forget_session(std::string_view session_id);
  // Forgets what was tied to one connection (dead sessions, dialogs, frozen
  // marks). Notices, unreported crashes and the suspect session are kept.
  void reset();

 private:
  std::unordered_map<std::string, JsonValue> dialogs_;  // session id -> dialog params
  std::unordered_map<std::string, bool> dead_sessions_;  // session id -> its renderer crashed
  std::unordered_set<std::string> crashed_targets_;
  std::unordered_set<std::string> frozen_;  // session ids
  std::optional<std::string> suspect_;
  NoticeList notices_;
};

}  // namespace agent
