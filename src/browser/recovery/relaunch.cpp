// Starting the agent's browser again after it closed, in either mode, and
// bringing back the agent's tabs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "browser/bridge/take_chrome.hpp"
#include "browser/cdp/http.hpp"
#include "browser/launch/discovery.hpp"
#include "browser/launch/launch.hpp"
#include "browser/launch/page_tab_guard.hpp"
#include "browser/launch/profile.hpp"
#include "browser/launch/window.hpp"
#include "browser/recovery/recovery.hpp"
#include "browser/session/bind.hpp"
#include "common/json_member.hpp"

namespace agent {
namespace {

// A new tab's id from the extension's "new_tab" answer; none unless it is an
// integer.
std::optional<std::string> integer_id(const JsonValue& answer) {
  // A numeric id of 17 gives "17". An id sent as the string "17", or as 1.5, gives none. Unsigned
  // is tested first, so large ids keep their full range.
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("id");
  if (it == answer.end()) return std::nullopt;
  if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  return std::nullopt;
}

// The listing is read up to kReopenChecks times, kReopenCheckSleepMs apart, so at most about 10 s.
// Running out of checks is not an error: the caller carries on either way.
template <class List>
void wait_reopened(const std::vector<std::string>& ids, const std::vector<std::string>& addresses,
                   List list) {
  for (int check = 0; check < kReopenChecks; ++check) {
    if (reopened_tabs_ready(list(), ids, addresses)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kReopenCheckSleepMs));
  }
}

// The bound tab keeps its former position. A last_seen_bound of 2 with three ids binds ids[2];
// with only two ids it falls back to ids[0]. No ids leaves nothing bound.
void bind_reopened(ScannerInner& state, const std::vector<std::string>& ids) {
  state.agent_tabs = ids;
  if (ids.empty()) {
    state.bound_tab.reset();
  } else {
    state.bound_tab = state.last_seen_bound < ids.size() ? ids[state.last_seen_bound] : ids[0];
  }
  bring_to_front(state, true);
}

// Flushed so the line shows at once, even when stdout is buffered or piped.
void print_relaunch_line() {
  std::printf("%s\n", kRelaunchLine);
  std::fflush(stdout);
}

}  // namespace

std::vector<std::string> reopen_list(ScannerInner& state) {
  std::vector<std::string> list;
  for (const auto& [id, address] : state.last_seen_tabs) {
    auto sent = state.agent_urls.find(id);
    if (is_blank_url(address) && sent != state.agent_urls.end()) {
      list.push_back(sent->second);
    } else {
      list.push_back(address);
    }
  }
  if (state.last_seen_tabs.empty()) list.push_back("about:blank");
  state.agent_urls.clear();
  return list;
}

// Pairs are checked up to the shorter of the two lists. A blank address needs nothing, so it is
// skipped. An id that is missing from the listing, or that still shows a blank or non-string url,
// makes the whole answer false.
bool reopened_tabs_ready(const std::vector<TabEntry>& listing, const std::vector<std::string>& ids,
                         const std::vector<std::string>& addresses) {
  for (size_t i = 0; i < ids.size() && i < addresses.size(); ++i) {
    if (is_blank_url(addresses[i])) continue;
    bool shown = false;
    for (const TabEntry& entry : listing) {
      auto id = entry.find("id");
      auto url = entry.find("url");
      if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>() != ids[i]) continue;
      if (url != entry.end() && url->is_string() && !is_blank_url(url->get_ref<const std::string&>())) {
        shown = true;
        break;
      }
    }
    if (!shown) return false;
  }
  return true;
}

Result<void> relaunch_chrome(ScannerInner& state) {
  // Without remembered launch settings there is nothing to start the same way.
  if (!state.launch) return {};
  const LaunchSettings settings = *state.launch;
  bool launched;
  auto started = launch_or_attach_chrome(state.port, settings.headless, settings);
  if (started.ok()) {
    // The value tells whether a new browser was launched rather than an existing one attached.
    launched = *started;
  } else {
    // Another process may be starting a browser on the port already.
    auto ready = wait_devtools_endpoint(state.port);
    // If no endpoint comes up, the original launch error is returned; if one does, the browser is
    // treated as attached.
    if (!ready.ok()) return std::move(ready).error();
    if (!*ready) return std::move(started).error();
    launched = false;
  }

  // The guard is spawned only for a visible window and only when a guard pair is stored. Its
  // result is ignored.
  if (!settings.headless) {
    std::optional<GuardSpawn> pair;
    if (auto guard = GUARD_SPAWN.lock()) pair = **guard;
    if (pair) (void)spawn_page_tab_guard(state.port, pair->python, pair->pythonpath);
  }

  // An attached browser that still lists the bound tab lost nothing, so there is no reopening and
  // no notice.
  if (!launched && state.bound_tab && !state.bound_tab->empty() &&
      target_listed(state.port, *state.bound_tab))
    return {};

  // The agent's pages may carry private state in their addresses: they are
  // reopened only in the browser this module runs on its own profile, never
  // in whatever else took the port.
  state.cdp.disconnect();
  // This must be the same profile the launch used, or the lock check below would compare against
  // the wrong browser.
  std::string profile = settings.profile_dir ? *settings.profile_dir : default_profile_dir(state.port);
  if (auto own = check_own_browser(state.cdp, state.port, profile); !own.ok()) return own;

  print_relaunch_line();
  // Disconnected again because check_own_browser may have reconnected to the old target.
  state.cdp.disconnect();
  state.enabled_sessions.clear();
  state.overlay_sessions.clear();
  state.agent_tabs.clear();
  state.bound_tab.reset();

  // Blank tabs, including ones with no string url, are listed before the agent's tabs are opened,
  // so those new tabs are never among them. They are closed only after the new tab is bound.
  std::vector<std::string> strays;
  if (!state.single_tab) {
    for (const JsonValue& entry : list_page_targets(state.port)) {
      auto url = entry.find("url");
      if (url == entry.end() || !url->is_string() || is_blank_url(url->get_ref<const std::string&>()))
        strays.push_back(string_member(entry, "id"));
    }
  }

  // An address that fails to open falls back to a blank tab. Only a failed blank tab ends the
  // relaunch.
  std::vector<std::string> addresses = reopen_list(state);
  std::vector<std::string> ids;
  for (const std::string& address : addresses) {
    auto opened = open_tab(state.port, address);
    if (!opened.ok()) opened = open_tab(state.port, "about:blank");
    if (!opened.ok()) return std::move(opened).error();
    ids.push_back(std::move(opened).value());
  }
  uint16_t port = state.port;
  // The port is copied so the listing callable does not refer to the state.
  wait_reopened(ids, addresses, [port] { return list_page_targets(port); });

  bind_reopened(state, ids);
  // The new browser's address is recorded, so the identity check in ensure_browser compares
  // against it from now on.
  state.ws_url = devtools_ws_url(state.port);
  for (const std::string& id : strays) (void)close_target(state.port, id);
  state.cdp.push_notice(kRelaunchNotice);
  return {};
}

bool chrome_quit(const bridge::BridgeHandle& bridge) {
  if (!bridge) return false;
  auto locked = bridge->lock();
  if (!locked) return false;
  bridge::BridgeInner& b = **locked;
  if (!b.launch) return false;
  // The profile folder is the one in use test on the last line reads.
  std::string profile = b.launch->profile ? *b.launch->profile : default_chrome_user_dir();
  // An extension that dialled in again proves that Chrome runs.
  if (!b.connection) (void)b.admit_waiting_dial_in();
  if (b.connection) return false;
  // Chrome counts as quit only when no extension is connected, even after admitting a waiting
  // dial-in, and its profile is not in use.
  return !profile_in_use(profile);
}

Result<void> relaunch_with_extension(ScannerInner& state) {
  if (!state.bridge) return {};
  bridge::BridgeHandle share = state.bridge;
  {
    // The bridge lock is held only inside this block and released before the tab requests below,
    // which go through the handle.
    auto locked = share->lock();
    if (!locked) return make_error(bridge::BridgeState::poisoned_message());
    bridge::BridgeInner& b = **locked;
    bridge::ExtensionLaunch how = b.launch ? *b.launch : bridge::ExtensionLaunch{};
    // The old connection, dialogs and reopened list belong to the Chrome that quit and are dropped
    // before the launch.
    b.connection.reset();
    b.dialogs.clear();
    b.reopened.clear();
    auto started = launch_chrome_with_extension(b.staged().string(), how.profile, how.restore, how.chrome_args);
    if (!started.ok()) return std::move(started).error();
    // A Chrome that failed at once is not waited for: the message says how
    // it ended.
    auto dialled = bridge::wait_for_started_chrome(b, *started, std::chrono::seconds(kDialBackSeconds), kNoDialBack);
    if (!dialled.ok()) return std::move(dialled).error();
  }

  print_relaunch_line();
  state.enabled_sessions.clear();
  state.overlay_sessions.clear();
  state.agent_tabs.clear();
  state.bound_tab.reset();
  std::vector<std::string> addresses = reopen_list(state);

  // Tabs that Chrome restored by itself are reused. Each address takes the first present tab with
  // exactly that url, and that tab is erased, so two tabs of one address bind two different tabs.
  auto present_tabs = ScannerInner::bridge_tabs(share);
  if (!present_tabs.ok()) return std::move(present_tabs).error();
  std::vector<TabPair> present;
  for (const TabEntry& entry : *present_tabs)
    present.emplace_back(string_member(entry, "id"), string_member(entry, "url"));

  std::vector<std::string> ids;
  for (const std::string& address : addresses) {
    auto restored = std::find_if(present.begin(), present.end(),
                                 [&](const TabPair& p) { return p.second == address; });
    if (restored != present.end()) {
      ids.push_back(restored->first);
      present.erase(restored);
      continue;
    }
    // A failed request, or an answer without an integer id, falls back to a blank tab.
    auto answer = ScannerInner::bridge_request(share, JsonValue{{"type", "new_tab"}, {"url", address}});
    std::optional<std::string> id = answer.ok() ? integer_id(*answer) : std::nullopt;
    if (!id) {
      auto blank = ScannerInner::bridge_new_tab(share, state.port);
      if (!blank.ok()) return std::move(blank).error();
      id = std::move(blank).value();
    }
    ids.push_back(std::move(*id));
  }
  // A failed listing counts as an empty one, so the wait carries on until its checks run out.
  wait_reopened(ids, addresses, [&share] {
    auto tabs = ScannerInner::bridge_tabs(share);
    return tabs.ok() ? std::move(tabs).value() : std::vector<TabEntry>();
  });

  bind_reopened(state, ids);
  // Blank tabs that no address claimed are closed, except in single-tab mode.
  if (!state.single_tab) {
    for (const TabPair& p : present)
      if (is_blank_url(p.second)) (void)close_tab(share, state.port, p.first);
  }
  state.cdp.push_notice(kRelaunchNotice);
  return {};
}

}  // namespace agent
