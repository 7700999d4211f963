/*
 * Holds the routing state of one DevTools connection: the session attached to each target, replies
 * held by command id, ids whose replies are no longer wanted, a bounded event queue, and sessions
 * whose top frame is navigating. Events enter through queue_event, which also updates the
 * navigating set. They leave through take_events or the load and same-document helpers, which
 * remove what they return. abandon decides whether a reply already held is dropped now or a later
 * one is dropped on arrival. reset empties all of it at once.
 */
#include "browser/cdp/session_router.hpp"

#include <algorithm>

#include "browser/cdp/message.hpp"

namespace agent {
namespace {

using cdp_message::session_of;

// A "frame" that is not an object, or an object without "parentId", counts as the top frame.
bool has_top_frame(const JsonValue& params) {
  if (!params.is_object()) return false;
  auto frame = params.find("frame");
  if (frame == params.end()) return false;
  return !(frame->is_object() && frame->contains("parentId"));
}

const std::string* method_of(const JsonValue& message) { return text_member(message, "method"); }

}  // namespace

bool is_bfcache_restore(const JsonValue& params) {
  if (!params.is_object()) return false;
  auto type = params.find("type");
  if (type == params.end() || !type->is_string() || *type != "BackForwardCacheRestore") return false;
  return has_top_frame(params);
}

// True only for a top-frame Page.frameNavigated of type BackForwardCacheRestore on this session.
// An ordinary navigation returns false.
bool is_frame_navigated(const JsonValue& message, std::string_view session) {
  const std::string* method = method_of(message);
  if (!method || *method != "Page.frameNavigated") return false;
  const std::string* s = session_of(message);
  if (!s || *s != session) return false;
  auto params = message.find("params");
  return params != message.end() && is_bfcache_restore(*params);
}

bool event_matches(const EventFilter& filter, const JsonValue& message) {
  const std::string* method = method_of(message);
  if (!method || *method != filter.method) return false;
  // A filter without a session matches the method on any session, and on messages that have none.
  if (!filter.session) return true;
  const std::string* s = session_of(message);
  return s && *s == *filter.session;
}

void SessionRouter::abandon(uint64_t id) {
  in_flight_.erase(id);
  // A reply already held is dropped now and leaves no mark. Otherwise the id is marked so
  // hold_reply discards the reply when it arrives. hold_raw_reply does not look at the mark.
  if (held_.erase(id) + held_raw_.erase(id) > 0) return;
  abandoned_.insert(id);
}

void SessionRouter::hold_raw_reply(uint64_t id, std::string text) {
  // When full, a reply for a new id is dropped silently, while a reply for an id already held
  // still overwrites it.
  if (held_raw_.size() >= kMaxHeldReplies && !held_raw_.count(id)) return;
  held_raw_[id] = std::move(text);
}

std::optional<std::string> SessionRouter::take_raw_reply(uint64_t id) {
  auto it = held_raw_.find(id);
  if (it == held_raw_.end()) return std::nullopt;
  std::string text = std::move(it->second);
  held_raw_.erase(it);
  return text;
}

void SessionRouter::hold_reply(uint64_t id, JsonValue reply) {
  // The mark is used up by the one reply it discards.
  if (abandoned_.erase(id)) return;
  if (held_.size() >= kMaxHeldReplies && !held_.count(id)) return;
  held_[id] = std::move(reply);
}

std::optional<JsonValue> SessionRouter::take_held_reply(uint64_t id) {
  auto it = held_.find(id);
  if (it == held_.end()) return std::nullopt;
  JsonValue reply = std::move(it->second);
  held_.erase(it);
  return reply;
}

bool SessionRouter::is_queued_kind(std::string_view method) {
  return method == "Page.loadEventFired" || method == "Page.frameNavigated" ||
         method == "Page.navigatedWithinDocument" || method == "Network.requestWillBeSent" ||
         method == "Network.loadingFinished" || method == "Network.loadingFailed" ||
         method == "Target.attachedToTarget";
}

void SessionRouter::queue_event(JsonValue message) {
  const std::string* method = method_of(message);
  if (const std::string* s = cdp_message::session_of(message); method && s) {
    if (*method == "Page.frameNavigated") {
      auto params = message.find("params");
      // A top-frame navigation marks the session as navigating until a loadEventFired on it
      // arrives. A back/forward-cache restore clears the mark at once instead. Messages without a
      // method or session are queued without touching navigating_.
      if (params != message.end() && params->is_object() && params->contains("frame") && has_top_frame(*params)) {
        if (is_frame_navigated(message, *s))
          navigating_.erase(*s);
        else
          navigating_.insert(*s);
      }
    } else if (*method == "Page.loadEventFired") {
      navigating_.erase(*s);
    }
  }
  while (events_.size() >= kMaxEvents) events_.pop_front();
  events_.push_back(std::move(message));
}

std::vector<JsonValue> SessionRouter::take_events(std::string_view method, std::optional<std::string_view> session) {
  EventFilter filter{std::string(method), session ? std::optional<std::string>(*session) : std::nullopt};
  std::vector<JsonValue> taken;
  std::deque<JsonValue> kept;
  // One pass splits the queue into matched and kept, keeping the order of both. events_ is then
  // replaced, so the moved-from entries do not remain.
  for (auto& message : events_) {
    if (event_matches(filter, message))
      taken.push_back(std::move(message));
    else
      kept.push_back(std::move(message));
  }
  events_ = std::move(kept);
  return taken;
}

bool SessionRouter::take_load_event(std::string_view session_id) {
  // Every loadEventFired of the session is taken first, then every back/forward-cache restore of
  // it is removed; either kind counts as a load.
  bool any = !take_events("Page.loadEventFired", session_id).empty();
  auto before = events_.size();
  std::erase_if(events_, [&](const JsonValue& m) { return is_frame_navigated(m, session_id); });
  return any || events_.size() != before;
}

bool SessionRouter::take_same_document_navigation(std::string_view session_id) {
  // A page target's main frame carries the target's own id.
  const std::string target = target_of(session_id).value_or("");
  bool any = false;
  for (auto& message : take_events("Page.navigatedWithinDocument", session_id)) {
    auto params = message.find("params");
    if (params == message.end() || !params->is_object()) continue;
    const std::string* frame = text_member(*params, "frameId");
    // Only navigations of the main frame count. With no known target, the events are still taken
    // but none counts.
    if (frame && !target.empty() && *frame == target) any = true;
  }
  return any;
}

// Also drops any event that has no method.
void SessionRouter::keep_only_events(std::initializer_list<std::string_view> methods) {
  std::erase_if(events_, [&](const JsonValue& e) {
    const std::string* m = method_of(e);
    return !m || std::find(methods.begin(), methods.end(), std::string_view(*m)) == methods.end();
  });
}

std::optional<std::string> SessionRouter::session_of(std::string_view target_id) const {
  auto it = sessions_.find(std::string(target_id));
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> SessionRouter::target_of(std::string_view session_id) const {
  // A linear scan, because sessions_ is keyed by target. If two targets share a session, the first
  // one found wins.
  for (const auto& [target, sid] : sessions_)
    if (sid == session_id) return target;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> SessionRouter::attached() const {
  return {sessions_.begin(), sessions_.end()};
}

void SessionRouter::remember_session(std::string target_id, std::string session_id) {
  sessions_[std::move(target_id)] = std::move(session_id);
}

void SessionRouter::forget_session(std::string_view session_id) {
  // Removes every target mapped to this session, but leaves its queued events and held replies.
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second == session_id; });
  navigating_.erase(std::string(session_id));
}

void SessionRouter::reset() {
  sessions_.clear();
  navigating_.clear();
  events_.clear();
  held_.clear();
  held_raw_.clear();
  in_flight_.clear();
  abandoned_.clear();
}

}  // namespace agent
