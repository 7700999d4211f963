// Binding, closing and asking about tabs.
#include <string>

#include "browser/cdp/http.hpp"
#include "browser/session/bind.hpp"

namespace agent {

// Fails with kTabNoLongerOpen and keeps the old binding unless the tab is open. Otherwise it binds
// the tab first, because bring_to_front and prepare_tab both act on state.bound_tab.
Result<void> switch_tab(ScannerInner& state, std::string_view tab_id, bool force) {
  // An empty id names no tab, whatever a listing says.
  if (tab_id.empty() || !ScannerInner::tab_is_open(state.bridge, state.port, tab_id))
    return make_error(kTabNoLongerOpen);
  state.bound_tab = std::string(tab_id);
  bring_to_front(state, force);
  prepare_tab(state);
  return {};
}

// With a bridge, a transport error is passed up, and only a boolean "closed" of true counts as
// closed. Without one, the target is closed through the DevTools port.
Result<bool> close_tab(const bridge::BridgeHandle& bridge, uint16_t port, std::string_view tab_id) {
  if (bridge) {
    auto answer = ScannerInner::bridge_request_for_tab(bridge, tab_id, JsonValue{{"type", "close_tab"}});
    if (!answer) return std::move(answer).error();
    const JsonValue& a = *answer;
    if (!a.is_object()) return false;
    auto closed = a.find("closed");
    return closed != a.end() && closed->is_boolean() && closed->get<bool>();
  }
  return close_target(port, tab_id);
}

// Gives the empty string whenever the tab is not found or its url is not a string. The bridge path
// takes the first listing entry whose id matches.
std::string target_url(ScannerInner& state, std::string_view tab_id) {
  if (state.bridge) {
    auto tabs = ScannerInner::bridge_tabs(state.bridge);
    if (!tabs) return std::string();
    for (const auto& entry : *tabs) {
      auto id = entry.find("id");
      if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>() != tab_id) continue;
      auto url = entry.find("url");
      return url != entry.end() && url->is_string() ? url->get<std::string>() : std::string();
    }
    return std::string();
  }
  auto info = state.cdp.call("Target.getTargetInfo", JsonValue{{"targetId", std::string(tab_id)}},
                             std::nullopt, kTargetInfoLimit);
  if (!info || !info->is_object()) return std::string();
  auto target = info->find("targetInfo");
  if (target == info->end() || !target->is_object()) return std::string();
  auto url = target->find("url");
  return url != target->end() && url->is_string() ? url->get<std::string>() : std::string();
}

// Returns false in DevTools mode or when follow_reopened_tabs fails. Otherwise it asks the
// extension to wait up to 10000 ms for the load and returns true whatever the answer.
bool wait_load(ScannerInner& state) {
  if (!state.bridge) return false;
  if (!state.follow_reopened_tabs()) return false;
  (void)state.bridge_request_for_bound_tab(JsonValue{{"type", "wait_load"}, {"timeoutMs", 10000}});
  return true;
}

}  // namespace agent
