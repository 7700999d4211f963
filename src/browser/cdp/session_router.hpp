// The session router of the DevTools connection: command ids, the replies
// read by someone who was not waiting for them (held until their caller asks),
// the queue of events the waits look at, and the flat session attached to each
// target. It sends and reads nothing itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace agent {

class SessionRouter {
 public:
  static constexpr size_t kMaxEvents = 2000;
  static constexpr size_t kMaxHeldReplies = 2000;

  // --- command ids and held replies ---------------------------------------
  // A fresh id; ids are never reused for the object's life.
  uint64_t next_id() { return ++last_id_; }
  uint64_t last_id() const { return last_id_; }
  // Nobody waits for the reply to `id` any more: it is dropped on arrival,
  // or now when it is held already.
  void abandon(uint64_t id);
  // The reply to `id` arrived and was dealt with: nothing is waited for.
  void settle(uint64_t id) { abandoned_.erase(id); }
  bool is_abandoned(uint64_t id) const { return abandoned_.count(id) > 0; }
  // Keeps a reply read by someone who was not waiting for it, unless its
  // request was abandoned (then it is dropped and the id forgotten). At most
  // kMaxHeldReplies are kept; a reply beyond that is dropped.
  void hold_reply(uint64_t id, JsonValue reply);
  // Removes and returns the held reply to `id`.
  std::optional<JsonValue> take_held_reply(uint64_t id);
  size_t held_reply_count() const { return held_.size(); }
  // The held reply to `id`, or null (for reading).
  const JsonValue* held_reply(uint64_t id) const {
    auto it = held_.find(id);
    return it == held_.end() ? nullptr : &it->second;
  }

  // --- commands in flight ---------------------------------------------------
  // A command was sent and its caller will collect the reply later: a reply
  // read meanwhile by another wait is held for it, and with `raw` kept as the
  // frame's text (a large reply is read once, as a document, by its caller).
  void expect(uint64_t id, bool raw) { in_flight_[id] = raw; }
  bool is_expected(uint64_t id) const { return in_flight_.count(id) > 0; }
  bool wants_raw(uint64_t id) const {
    auto it = in_flight_.find(id);
    return it != in_flight_.end() && it->second;
  }
  // The caller took its reply (or gave up): nothing more is expected.
  void collected(uint64_t id) { in_flight_.erase(id); }
  void hold_raw_reply(uint64_t id, std::string text);
  std::optional<std::string> take_raw_reply(uint64_t id);

  // --- events ---------------------------------------------------------------
  // Whether the waits look at events of `method` (load, navigation, network
  // and attach events); the rest are not queued.
  static bool is_queued_kind(std::string_view method);
  // Queues an event of a queued kind (the oldest goes beyond kMaxEvents) and
  // follows the top frame's navigations of its session.
  void queue_event(JsonValue message);
  // Removes and returns, in queue order, the queued events of `method` (and
  // of `session` when given).
  std::vector<JsonValue> take_events(std::string_view method, std::optional<std::string_view> session);
  // Whether the session's page finished loading since the last ask (a load
  // event, or a back-forward cache restore, which fires none).
  bool take_load_event(std::string_view session_id);
  // Whether the session's main frame moved inside its document (a fragment
  // or a history-API entry, which fire no load event) since the last ask.
  bool take_same_document_navigation(std::string_view session_id);
  // Drops every queued event, or every one but those of `methods`.
  void clear_events() { events_.clear(); }
  void keep_only_events(std::initializer_list<std::string_view> methods);
  size_t event_count() const { return events_.size(); }
  // The queued events, oldest first (for reading).
  const std::deque<JsonValue>& queued_events() const { return events_; }
  // Whether the session's top frame started a navigation that has not loaded.
  bool is_navigating(std::string_view session_id) const { return navigating_.count(std::string(session_id)) > 0; }

  // --- sessions -----------------------------------------------------------
  std::optional<std::string> session_of(std::string_view target_id) const;
  std::optional<std::string> target_of(std::string_view session_id) const;
  bool has_session(std::string_view session_id) const { return target_of(session_id).has_value(); }
  bool has_sessions() const { return !sessions_.empty(); }
  // Every attached (target, session) pair.
  std::vector<std::pair<std::string, std::string>> attached() const;
  void remember_session(std::string target_id, std::string session_id);
  void forget_target(std::string_view target_id) { sessions_.erase(std::string(target_id)); }
  // Forgets the session: its target's entry and its navigation mark.
  void forget_session(std::string_view session_id);

  // Forgets everything tied to one connection (sessions, events, held and
  // abandoned replies); the id counter goes on.
  void reset();

 private:
  uint64_t last_id_ = 0;
  std::unordered_set<uint64_t> abandoned_;
  std::unordered_map<uint64_t, JsonValue> held_;
  std::unordered_map<uint64_t, bool> in_flight_;        // id -> kept raw
  std::unordered_map<uint64_t, std::string> held_raw_;
  std::deque<JsonValue> events_;
  std::unordered_map<std::string, std::string> sessions_;  // target id -> session id
  std::unordered_set<std::string> navigating_;             // session ids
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
