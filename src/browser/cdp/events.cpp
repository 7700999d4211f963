// What becomes of the DevTools events any reader takes off the socket, the
// flat-session attach, and the notices for the agent.
#include "browser/cdp/connection.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace agent {
namespace {

// Points into the message itself, so the pointer is valid only while the message lives unchanged;
// null when "sessionId" is missing or not a string.
const std::string* top_session(const JsonValue& message) {
  auto it = message.find("sessionId");
  if (it == message.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// True when params has a "frame" that is not an object carrying "parentId", that is, the main
// frame; a "frame" that is not an object at all also counts as the top frame.
bool has_top_frame(const JsonValue& params) {
  if (!params.is_object()) return false;
  auto frame = params.find("frame");
  if (frame == params.end()) return false;
  return !(frame->is_object() && frame->contains("parentId"));
}

}  // namespace

// A navigation whose "type" is exactly "BackForwardCacheRestore" and that is on the top frame;
// such a restore fires no load event, so it is counted as one.
bool is_bfcache_restore(const JsonValue& params) {
  if (!params.is_object()) return false;
  auto type = params.find("type");
  if (type == params.end() || !type->is_string() || *type != "BackForwardCacheRestore") return false;
  return has_top_frame(params);
}

// Despite its name, matches only a "Page.frameNavigated" on exactly `session` whose params are a
// back-forward cache restore; take_load_event removes these as load signals.
bool is_frame_navigated(const JsonValue& message, std::string_view session) {
  if (!message.is_object()) return false;
  auto method = message.find("method");
  if (method == message.end() || !method->is_string() || *method != "Page.frameNavigated") return false;
  const std::string* s = top_session(message);
  if (!s || *s != session) return false;
  auto params = message.find("params");
  return params != message.end() && is_bfcache_restore(*params);
}

// A session filter never passes an event without a top-level sessionId; with no session in the
// filter, the method alone decides.
bool event_matches(const EventFilter& filter, const JsonValue& message) {
  if (!message.is_object()) return false;
  auto method = message.find("method");
  if (method == message.end() || !method->is_string() || *method != filter.method) return false;
  if (!filter.session) return true;
  const std::string* s = top_session(message);
  return s && *s == *filter.session;
}

// Messages that are not objects, or that lack a non-empty string "method", are dropped before any
// rule runs.
void CdpConnection::dispatch_event(JsonValue message) {
  if (!message.is_object()) return;
  auto method_it = message.find("method");
  if (method_it == message.end() || !method_it->is_string()) return;
  const std::string method = method_it->get<std::string>();
  if (method.empty()) return;

  // These seven methods are queued; only for messages that carry a session is the navigation state
  // updated first.
  if (method == "Page.loadEventFired" || method == "Page.frameNavigated" ||
      method == "Page.navigatedWithinDocument" || method == "Network.requestWillBeSent" ||
      method == "Network.loadingFinished" || method == "Network.loadingFailed" ||
      method == "Target.attachedToTarget") {
    if (const std::string* s = top_session(message)) {
      // A top-frame navigation marks the session as navigating until its load event; a
      // back-forward restore ends the navigation at once, since no load event follows it.
      if (method == "Page.frameNavigated") {
        auto params = message.find("params");
        if (params != message.end() && params->is_object() && params->contains("frame") &&
            has_top_frame(*params)) {
          if (is_frame_navigated(message, *s))
            navigating.erase(*s);
          else
            navigating.insert(*s);
        }
      } else if (method == "Page.loadEventFired") {
        navigating.erase(*s);
      }
    }
    while (events.size() >= kMaxEvents) events.pop_front();
    // The oldest events are dropped first, so the queue never holds more than kMaxEvents.
    events.push_back(std::move(message));
    return;
  }
  // The first target found attached to the crashed session is marked crashed (take_crashed reports
  // it once). A crash event without a sessionId is ignored.
  if (method == "Inspector.targetCrashed") {
    const std::string* s = top_session(message);
    if (!s) return;
    const std::string session = *s;
    for (const auto& [target, sid] : sessions) {
      if (sid == session) {
        crashed_targets.insert(target);
        break;
      }
    }
    // The session is marked dead before forget_session clears its mapping and its navigation,
    // dialog and frozen state.
    dead_sessions.insert(session);
    forget_session(session);
    return;
  }
  // The detached session is read from params, not from the top-level sessionId.
  if (method == "Target.detachedFromTarget") {
    auto params = message.find("params");
    if (params == message.end() || !params->is_object()) return;
    auto sid = params->find("sessionId");
    if (sid == params->end() || !sid->is_string()) return;
    const std::string session = sid->get<std::string>();
    dead_sessions.insert(session);
    forget_session(session);
    return;
  }
  if (method == "Page.javascriptDialogClosed") {
    if (const std::string* s = top_session(message)) pending_dialogs.erase(*s);
    return;
  }
  // Every other method falls through and is dropped.
  if (method == "Page.javascriptDialogOpening") on_dialog_opening(message);
}

// Without a string "type" the dialog is called "dialog", and without a string "message" its text
// is empty; the message is trimmed.
void CdpConnection::on_dialog_opening(const JsonValue& message) {
  auto params = message.find("params");
  const bool has_params = params != message.end();
  std::string type = "dialog";
  std::string text;
  if (has_params && params->is_object()) {
    if (auto t = params->find("type"); t != params->end() && t->is_string()) type = t->get<std::string>();
    if (auto m = params->find("message"); m != params->end() && m->is_string())
      text = std::string(trim(m->get_ref<const std::string&>()));
  }
  const std::string* session = top_session(message);

  if (type == "beforeunload" || !session || !has_params) {
    // Nothing for the agent to decide: leaving the page (or a dialog that
    // belongs to no tab we know) is accepted on the spot and reported.
    std::optional<std::string_view> on;
    // With no session, the accept is sent without a sessionId.
    if (session) on = *session;
    (void)send_and_forget("Page.handleJavaScriptDialog", JsonValue{{"accept", true}}, on);
    // For example, an "alert" with message " Hi " and no session gives: the page opened a
    // JavaScript alert saying "Hi" and it was accepted.
    if (text.empty())
      push_notice("the page opened a JavaScript " + type + " and it was accepted");
    else
      push_notice("the page opened a JavaScript " + type + " saying \"" + text + "\" and it was accepted");
    return;
  }
  // Every other dialog waits for the agent, with its full params kept under its session; a second
  // opening on the same session replaces the first.
  pending_dialogs[*session] = *params;
}

// An exact duplicate is ignored even when its older copy is about to be evicted; otherwise the
// oldest notices are dropped to keep at most kMaxNotices.
void CdpConnection::push_notice(std::string text) {
  if (std::find(notices.begin(), notices.end(), text) != notices.end()) return;
  while (notices.size() >= kMaxNotices) notices.pop_front();
  notices.push_back(std::move(text));
}

// A target already in the session map is answered from there without any call; otherwise it
// attaches in flat mode under a 5 s limit, and call's errors come back unchanged.
CdpResult<std::string> CdpConnection::attach(std::string_view target_id) {
  const std::string target(target_id);
  if (auto it = sessions.find(target); it != sessions.end()) return it->second;
  auto reply = call("Target.attachToTarget", JsonValue{{"targetId", target}, {"flatten", true}},
                    std::nullopt, 5.0);
  if (!reply) return std::move(reply).error();
  const JsonValue& result = *reply;
  auto sid = result.is_object() ? result.find("sessionId") : result.end();
  if (!result.is_object() || sid == result.end() || !sid->is_string())
    // The browser answered, just not usefully: the connection itself is fine.
    return CdpError{"attach returned no sessionId", false};
  std::string session = sid->get<std::string>();
  sessions[target] = session;
  // A reused session id loses its dead mark. Page events and focus emulation are then requested
  // without waiting, so their failures are not reported by attach.
  dead_sessions.erase(session);
  (void)send_and_forget("Page.enable", JsonValue::object(), session);
  (void)send_and_forget("Emulation.setFocusEmulationEnabled", JsonValue{{"enabled", true}}, session);
  return session;
}

// Removes only the target-to-session mapping; the session's navigation, dialog and frozen state
// stay.
void CdpConnection::forget_target(std::string_view target_id) { sessions.erase(std::string(target_id)); }

// Scans the whole map, removing every target mapped to the session. Crash marks and dead marks are
// left as they are.
void CdpConnection::forget_session(std::string_view session_id) {
  const std::string session(session_id);
  for (auto it = sessions.begin(); it != sessions.end();) {
    if (it->second == session)
      it = sessions.erase(it);
    else
      ++it;
  }
  navigating.erase(session);
  pending_dialogs.erase(session);
  frozen_sessions.erase(session);
}

// One pass splits the queue, keeping queue order both in the events taken and in those left
// behind.
std::vector<JsonValue> CdpConnection::take_events(std::string_view method,
                                                  std::optional<std::string_view> session) {
  EventFilter filter{std::string(method), session ? std::optional<std::string>(*session) : std::nullopt};
  std::vector<JsonValue> taken;
  std::deque<JsonValue> kept;
  for (auto& message : events) {
    if (event_matches(filter, message))
      taken.push_back(std::move(message));
    else
      kept.push_back(std::move(message));
  }
  events = std::move(kept);
  return taken;
}

bool CdpConnection::take_load_event(std::string_view session_id) {
  // Both kinds are always removed, because both steps run before the results are combined.
  bool any = !take_events("Page.loadEventFired", session_id).empty();
  auto before = events.size();
  std::erase_if(events, [&](const JsonValue& m) { return is_frame_navigated(m, session_id); });
  return any || events.size() != before;
}

bool CdpConnection::take_same_document_navigation(std::string_view session_id) {
  // A page target's main frame carries the target's own id.
  std::string target;
  // The target is found by scanning the map. When the session has none, no event counts, but the
  // session's events are still taken off the queue.
  for (const auto& [t, sid] : sessions) {
    if (sid == session_id) {
      target = t;
      break;
    }
  }
  bool any = false;
  for (auto& message : take_events("Page.navigatedWithinDocument", session_id)) {
    auto params = message.find("params");
    if (params == message.end() || !params->is_object()) continue;
    auto frame = params->find("frameId");
    if (frame != params->end() && frame->is_string() && !target.empty() && *frame == target) any = true;
  }
  return any;
}

// False for a target with no session. Erasing the mark means each freeze is reported once.
bool CdpConnection::take_frozen(std::string_view target_id) {
  auto it = sessions.find(std::string(target_id));
  if (it == sessions.end()) return false;
  return frozen_sessions.erase(it->second) > 0;
}

bool CdpConnection::take_crashed(std::string_view target_id) {
  // Dispatches up to 256 waiting frames first, so that a crash already on the socket is seen.
  pump(256);
  return crashed_targets.erase(std::string(target_id)) > 0;
}

}  // namespace agent
