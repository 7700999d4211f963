// CdpConnection: the one DevTools WebSocket connection of a browser session,
// in flat-session mode (page commands carry the "sessionId" of their page).
// There is no reader thread: whoever waits reads the socket itself. `call`
// sends one command and reads frames until its own reply arrives, handing
// every event it meets to the event rules and keeping replies meant for
// others; `pump` and `drain` read what is waiting without sending anything.
// The same object guards against pages that would hang the agent: an open
// JavaScript dialog, a crashed renderer and a page that stops answering (the
// freeze probe).
//
// Not thread-safe: the owner (the scanner state) holds its mutex around every
// operation, and the host interpreter's lock is released for the waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/json_doc_fwd.hpp"
#include "common/result.hpp"

namespace agent {

// The error of one request. `connection_lost` is true when the connection
// could not be made or broke (it is then closed); a refusal, a time-out or an
// error answered by the browser leave it open.
struct CdpError {
  std::string message;
  bool connection_lost = false;
  // The browser received the command and answered it with an error.
  bool answered = false;
};

template <class T>
using CdpResult = Result<T, CdpError>;

// "CDP dial failed: {}" and "CDP handshake refused: {}".
std::string cdp_dial_error(std::string_view system_error);
std::string cdp_handshake_error(std::string_view handshake_error);

// The sentence for a command refused because a JavaScript dialog is open.
extern const char* const kDialogOpenSentence;
// The sentence for a command on a page the freeze probe found unresponsive.
extern const char* const kFrozenSentence;

class CdpConnection {
 public:
  // Not connected; nothing is opened.
  explicit CdpConnection(uint16_t port);
  ~CdpConnection();
  CdpConnection(const CdpConnection&) = delete;
  CdpConnection& operator=(const CdpConnection&) = delete;

  uint16_t port() const { return port_; }
  bool connected() const;

  // Reads "/json/version" and opens the WebSocket it names, which must be on
  // this machine's loopback interface and on this connection's port. Does
  // nothing when already connected.
  Result<void> connect();

  // Sends one command (on `session` when given) and waits up to `time_limit`
  // seconds for its reply: the reply's "result" (an empty object when it has
  // none), or the error. `time_limit` must be finite, not negative and at most
  // a day.
  CdpResult<JsonValue> call(std::string_view method, JsonValue params,
                            std::optional<std::string_view> session, double time_limit);
  // As `call`, for the large replies that are only read: the "result" comes
  // back as a read-only document, parsed without building a JsonValue tree.
  CdpResult<JsonDoc> call_doc(std::string_view method, JsonValue params,
                              std::optional<std::string_view> session, double time_limit);
  // Sends a command whose reply nobody waits for (it is dropped on arrival).
  Result<void> send_and_forget(std::string_view method, JsonValue params,
                               std::optional<std::string_view> session);
  // Reads at most `max_frames` messages that are already waiting: events are
  // dispatched, replies dropped.
  void pump(size_t max_frames);
  // Reads for at most `ms` milliseconds, ending early once the socket has
  // been quiet for 60 ms.
  void drain(uint64_t ms);
  // Closes the socket at once (no close frame), forgets everything tied to the
  // connection and counts a new generation. Notices, unreported crashes, the
  // suspect session and the request counter are kept.
  void disconnect();
  // Keeps a reply read by someone who was not waiting for it, unless its
  // request was abandoned (then it is dropped and the id forgotten).
  void stash_reply(uint64_t id, JsonValue reply);

  // --- events, sessions and dialogs -------------------------------------
  // Queues load, navigation (same-document ones too), network and attach events; records crashes,
  // detaches and dialogs; drops everything else.
  void dispatch_event(JsonValue message);
  void on_dialog_opening(const JsonValue& message);
  // Appends a sentence for the agent: no duplicates, at most 8 (oldest out).
  void push_notice(std::string text);
  // The flat session of a target, attaching when it has none yet.
  CdpResult<std::string> attach(std::string_view target_id);
  void forget_target(std::string_view target_id);
  void forget_session(std::string_view session_id);
  // Removes and returns, in queue order, the queued events of `method` (and
  // of `session` when given).
  std::vector<JsonValue> take_events(std::string_view method, std::optional<std::string_view> session);
  // Whether the session's page finished loading since the last ask (a load
  // event, or a back-forward cache restore, which fires none).
  bool take_load_event(std::string_view session_id);
  // Whether the session's main frame moved inside its document (a fragment
  // or a history-API entry, which fire no load event) since the last ask.
  bool take_same_document_navigation(std::string_view session_id);
  bool take_frozen(std::string_view target_id);
  // Reads waiting crash events first; each crash is reported once.
  bool take_crashed(std::string_view target_id);

  // --- state (read and adjusted by the scan, the tabs and the tools) -----
  std::deque<JsonValue> events;                              // at most 2000
  std::deque<std::string> notices;                           // at most 8
  std::optional<std::string> suspect_session;                // under the freeze probe
  std::unordered_map<uint64_t, JsonValue> stash;             // at most 2000
  std::unordered_map<std::string, std::string> sessions;     // target id -> session id
  std::unordered_set<std::string> navigating;                // session ids
  std::unordered_set<std::string> dead_sessions;             // session ids
  std::unordered_set<std::string> crashed_targets;           // target ids
  std::unordered_set<std::string> frozen_sessions;           // session ids
  std::unordered_map<std::string, JsonValue> pending_dialogs;  // session id -> dialog params
  std::unordered_set<uint64_t> abandoned_ids;
  uint64_t last_id = 0;     // never reset: ids are unique for the object's life
  uint64_t generation = 0;  // +1 on every disconnect

  static constexpr size_t kMaxEvents = 2000;
  static constexpr size_t kMaxStash = 2000;
  static constexpr size_t kMaxNotices = 8;

 private:
  struct Wire;
  enum class ReadOutcome { kMessage, kTimeout, kClosed, kFailed };
  struct Reply;  // a command's reply, in either form
  CdpResult<Reply> exchange(std::string_view method, JsonValue params,
                            std::optional<std::string_view> session, double time_limit, bool want_doc);
  // Writes one command frame; false after disconnecting on failure.
  bool write_command(uint64_t id, std::string_view method, JsonValue params,
                     std::optional<std::string_view> session);
  // Waits up to `limit` for the start of a message, then reads it whole. On
  // kMessage, `text` (valid until the next read) holds a text message's
  // payload, or is empty with `is_text` false for a binary one.
  ReadOutcome read_message(std::chrono::steady_clock::duration limit, std::string_view& text,
                           bool& is_text);

  uint16_t port_;
  std::unique_ptr<Wire> wire_;
};

// Whether `message` is an event of `method` (and of `session` when given).
struct EventFilter {
  std::string method;
  std::optional<std::string> session;
};
bool event_matches(const EventFilter& filter, const JsonValue& message);
// A "Page.frameNavigated" of `session` that restored the top frame from the
// back-forward cache.
bool is_frame_navigated(const JsonValue& message, std::string_view session);
bool is_bfcache_restore(const JsonValue& params);

}  // namespace agent
