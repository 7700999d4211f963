// CdpConnection: the one DevTools WebSocket connection of a browser session,
// in flat-session mode (page commands carry the "sessionId" of their page).
// There is no reader thread: whoever waits reads the socket itself. `call`
// sends one command and reads frames until its own reply arrives, handing
// every event it meets to the event rules and keeping replies meant for
// others; `pump` and `drain` read what is waiting without sending anything.
//
// It is built of three layers, each with its own state: the transport (the
// WebSocket and its reader with a time limit), the session router (ids, held
// replies, queued events, the session of each target) and the page guards
// (open dialogs, crashes and detaches, the freeze probe, the notices).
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
#include <utility>
#include <vector>

#include "browser/cdp/page_guards.hpp"
#include "browser/cdp/session_router.hpp"
#include "browser/cdp/transport.hpp"
#include "common/json.hpp"
#include "common/json_doc_fwd.hpp"
#include "common/result.hpp"

namespace agent {

class CdpConnection {
 public:
  // Not connected; nothing is opened.
  explicit CdpConnection(uint16_t port);
  ~CdpConnection();
  CdpConnection(const CdpConnection&) = delete;
  CdpConnection& operator=(const CdpConnection&) = delete;

  uint16_t port() const { return port_; }
  bool connected() const { return transport_.is_open(); }
  // +1 on every disconnect: what was installed in the pages over an earlier
  // connection may be gone.
  uint64_t generation() const { return generation_; }

  // Reads "/json/version" and opens the WebSocket it names, which must be on
  // this machine's loopback interface and on this connection's port. Does
  // nothing when already connected.
  Result<void> connect();

  // Sends one command (on `session` when given) and waits up to `time_limit`
  // seconds for its reply: the reply's "result" (an empty object when it has
  // none), or the error: timed out (the connection stays open), connection
  // lost (it is closed), refused by a page guard, or answered with an error by
  // the browser. `time_limit` must be finite, not negative and at most a day.
  Result<JsonValue> call(std::string_view method, JsonValue params, std::optional<std::string_view> session,
                         double time_limit);
  // As `call`, for the large replies that are only read: the "result" comes
  // back as a read-only document, parsed without building a JsonValue tree.
  Result<JsonDoc> call_doc(std::string_view method, JsonValue params, std::optional<std::string_view> session,
                           double time_limit);
  // A command sent now whose reply is collected later, so that commands
  // that do not depend on each other's replies are in flight together (the
  // browser works on them side by side). Replies read while another is
  // awaited are kept for their callers; a call dropped uncollected is
  // abandoned (its reply is dropped on arrival).
  class Pending {
   public:
    Pending(Pending&&) noexcept;
    Pending& operator=(Pending&&) noexcept;
    ~Pending();

   private:
    friend class CdpConnection;
    struct State;
    Pending(CdpConnection& owner, std::unique_ptr<State> state);
    CdpConnection* owner_;
    std::unique_ptr<State> state_;
  };
  // Sends `method` as `call` would (the same guards, the same refusals, which
  // `collect` then gives); `want_doc` asks for the reply as a document.
  Pending start(std::string_view method, JsonValue params, std::optional<std::string_view> session,
                double time_limit, bool want_doc = false);
  // The reply of a started command, as `call` / `call_doc` give it. Its time
  // limit runs from here. What became of the page since it was sent counts
  // as it would for a command sent now: a dialog opened, a crash or a freeze
  // refuses it, and a connection lost meanwhile sends it again on a new one.
  // Each Pending is collected at most once.
  Result<JsonValue> collect(Pending& pending);
  Result<JsonDoc> collect_doc(Pending& pending);
  // Sends a command whose reply nobody waits for (it is dropped on arrival).
  Result<void> send_and_forget(std::string_view method, JsonValue params, std::optional<std::string_view> session);
  // Reads at most `max_frames` messages that are already waiting: events are
  // dispatched, replies dropped.
  void pump(size_t max_frames);
  // Reads for at most `ms` milliseconds, ending early once the socket has
  // been quiet for 60 ms.
  void drain(uint64_t ms);
  // A host exception (Ctrl-C's KeyboardInterrupt) raised by the signal check
  // of a wait. The wait ends at once and later commands are refused unsent
  // ("{method}: interrupted") until the owner takes it to hand to the host.
  bool interrupt_pending() const { return interrupt_.has_value(); }
  // Asks the host for pending signals now, as a wait does, for the owner's
  // own long steps between waits; true once one raised.
  bool check_interrupt();
  std::optional<Error> take_interrupt() { return std::exchange(interrupt_, std::nullopt); }
  // Closes the socket at once (no close frame), forgets everything tied to the
  // connection and counts a new generation. Notices, unreported crashes, the
  // suspect session and the request counter are kept.
  void disconnect();

  // --- events -----------------------------------------------------------
  // Queues load, navigation (same-document ones too), network and attach
  // events; records crashes, detaches and dialogs; drops everything else.
  void dispatch_event(JsonValue message);
  // Removes and returns, in queue order, the queued events of `method` (and
  // of `session` when given).
  std::vector<JsonValue> take_events(std::string_view method, std::optional<std::string_view> session) {
    return router_.take_events(method, session);
  }
  // Whether the session's page finished loading since the last ask (a load
  // event, or a back-forward cache restore, which fires none).
  bool take_load_event(std::string_view session_id) { return router_.take_load_event(session_id); }
  // Whether the session's main frame moved inside its document since the
  // last ask.
  bool take_same_document_navigation(std::string_view session_id) {
    return router_.take_same_document_navigation(session_id);
  }
  // Whether the session's top frame is between a navigation and its load.
  bool is_navigating(std::string_view session_id) const { return router_.is_navigating(session_id); }
  // Drops the queued events (a new wait starts from what happens next), or
  // all but the network events a settle wait counts.
  void clear_events() { router_.clear_events(); }
  void keep_network_events_only() {
    router_.keep_only_events({"Network.requestWillBeSent", "Network.loadingFinished", "Network.loadingFailed"});
  }

  // --- sessions -----------------------------------------------------------
  // The flat session of a target, attaching when it has none yet.
  Result<std::string> attach(std::string_view target_id);
  // The session attached to a target, without attaching.
  std::optional<std::string> session_of(std::string_view target_id) const { return router_.session_of(target_id); }
  std::optional<std::string> target_of(std::string_view session_id) const { return router_.target_of(session_id); }
  bool has_session(std::string_view session_id) const { return router_.has_session(session_id); }
  // Every attached (target, session) pair.
  std::vector<std::pair<std::string, std::string>> attached_sessions() const { return router_.attached(); }
  void forget_target(std::string_view target_id) { router_.forget_target(target_id); }
  void forget_session(std::string_view session_id);

  // --- page guards ----------------------------------------------------------
  // The dialog open on the target's page (its "Page.javascriptDialogOpening"
  // parameters), when it is attached and one is open.
  std::optional<JsonValue> open_dialog_of_target(std::string_view target_id) const;
  // Removes the session's open dialog while it is being answered, and puts it
  // back when the answer did not reach the page.
  std::optional<JsonValue> take_dialog(std::string_view session_id) { return guards_.take_dialog(session_id); }
  void restore_dialog(const std::string& session_id, JsonValue params) {
    guards_.restore_dialog(session_id, std::move(params));
  }
  // Commands on the session run under the freeze probe until the scope ends:
  // a page that does not answer a trivial evaluation in 6 s is marked frozen.
  class FreezeWatch {
   public:
    FreezeWatch(CdpConnection& cdp, std::string session) : cdp_(cdp) { cdp_.guards_.suspect(std::move(session)); }
    ~FreezeWatch() { cdp_.guards_.clear_suspect(); }
    FreezeWatch(const FreezeWatch&) = delete;
    FreezeWatch& operator=(const FreezeWatch&) = delete;

   private:
    CdpConnection& cdp_;
  };
  FreezeWatch watch_for_freeze(std::string session) { return FreezeWatch(*this, std::move(session)); }
  // Whether the target's page was found frozen since the last ask.
  bool take_frozen(std::string_view target_id);
  // Reads waiting crash events first; each crash is reported once.
  bool take_crashed(std::string_view target_id);

  // --- notices for the agent ------------------------------------------------
  // Appends a sentence for the agent: no duplicates, at most 8 (oldest out).
  void push_notice(std::string text) { guards_.notices().push(std::move(text)); }
  std::vector<std::string> take_notices() { return guards_.notices().take_all(); }
  const NoticeList& notices() const { return guards_.notices(); }

  // The one hook for the tests of the layers above (scan, controller), which
  // set up a connection's state with no browser behind it. Events go in
  // through dispatch_event, as if read; this covers what only a browser's
  // answers would set. The module never uses it.
  struct TestHook {
    // The session an attach answer would have recorded for the target.
    static void attached(CdpConnection& c, const std::string& target_id, const std::string& session_id) {
      c.router_.remember_session(target_id, session_id);
    }
    // The page marked frozen, as the freeze probe marks one that stopped
    // answering.
    static void frozen(CdpConnection& c, const std::string& session_id) { c.guards_.mark_frozen(session_id); }
    // The queued events, oldest first.
    static const std::deque<JsonValue>& queued_events(const CdpConnection& c) { return c.router_.queued_events(); }
  };

  // The layers themselves, for the DevTools client's own tests (which set up
  // and look at a state through the layers' methods). The module, and the
  // tests of the layers above, go through the connection's methods.
  SessionRouter& router() { return router_; }
  const SessionRouter& router() const { return router_; }
  PageGuards& guards() { return guards_; }
  const PageGuards& guards() const { return guards_; }

 private:
  // Asks the host for pending signals; true once one raised.
  bool interrupted();
  static Error interrupted_error(std::string_view method);
  struct Reply;    // a command's reply, in either form
  struct Waiter;   // one call waiting for its reply
  Result<Reply> exchange(std::string_view method, JsonValue params, std::optional<std::string_view> session,
                         double time_limit, bool want_doc);
  Result<Reply> collect_reply(Pending& pending);
  // What exchange gives when it may not send: an answer without sending, or
  // nothing (send it; `needs_probe` is set when the page is suspected frozen).
  std::optional<Result<Reply>> unsendable(Waiter& w, const JsonValue& params, bool* needs_probe = nullptr);
  // Gives up a started command that was never collected.
  void drop_pending(Pending::State& state);
  // The reply of a frame written as a reply to the waiter (its text starting
  // {"id":N), read as a document; nothing when it is not the waiter's after
  // all (then `other` holds it as a JsonValue) or does not parse. Should
  // Ctrl-C end the call while the text is parsed, `hold` keeps its bytes for
  // the parse left running.
  std::optional<Result<Reply>> read_doc_reply(const Waiter& w, DocText text, const TextHold& hold,
                                              std::optional<JsonValue>& other);
  static Result<JsonDoc> as_doc(std::string_view method, Result<Reply> r);
  // What the page guards make of the command before it is sent: an answer
  // without sending, or nothing (send it). Starts the freeze probe.
  std::optional<Result<Reply>> pass_guards(Waiter& w, const JsonValue& params);
  // Reads until the waiter's reply, its deadline, or a guard ends the wait.
  Result<Reply> await_reply(Waiter& w);
  // One message read while waiting: the reply, or nothing (read on).
  std::optional<Result<Reply>> on_message(Waiter& w);
  std::optional<Result<Reply>> on_event_while_waiting(Waiter& w, JsonValue message);
  std::optional<Result<Reply>> on_reply_while_waiting(Waiter& w, JsonValue message);
  // Nothing arrived in the slice waited: the deadline or the probe's.
  std::optional<Result<Reply>> on_quiet(Waiter& w);
  // Whether a page that let the freeze probe go unanswered is held by a
  // JavaScript dialog the browser never reported (one already open when the
  // session was attached) rather than frozen; such a dialog is recorded.
  bool held_by_unreported_dialog(const std::string& session);
  // Writes one command frame; false after disconnecting on failure.
  bool write_command(uint64_t id, std::string_view method, JsonValue params,
                     std::optional<std::string_view> session);
  void on_dialog_opening(const JsonValue& message);

  uint16_t port_;
  std::optional<Error> interrupt_;
  uint64_t generation_ = 0;
  CdpTransport transport_;
  SessionRouter router_;
  PageGuards guards_;
};

// The "result"."value" of a "Runtime.evaluate" reply, or null.
const JsonValue* evaluated_value(const JsonValue& reply);

}  // namespace agent
