// Bringing the bound tab to the front. The DevTools endpoint lists the most
// recently active page tab first; pressing the browser's own next-tab
// shortcut inside the bound tab walks its window until the endpoint shows the
// bound tab first. (Activating the target over DevTools would also raise and
// focus the window, which must not happen to a person's desktop.)
//
// A headless browser has no desktop to disturb, and there the front matters
// most: it draws no frame for a tab in the back of its window. A tab that was
// never in front is drawn while the first DevTools session attached to it
// lasts; once that session has gone (the end of a run closes the connection),
// or once a tab that was in front goes to the back (another client or the
// person activates another tab), every screenshot of it waits forever. So a headless browser gets its bound tab activated directly,
// which is exact and immediate where the shortcut is only watched for.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browser/cdp/http.hpp"
#include "browser/session/bind.hpp"

namespace agent {
namespace {

std::string id_of(const JsonValue& entry) {
  auto it = entry.find("id");
  if (it == entry.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

// Presses the shortcut once (down, then up) in the bound tab's session.
bool press_next_tab(CdpConnection& cdp, const std::string& bound) {
  auto session = cdp.attach(bound);
  if (!session) return false;
  for (const char* type : {"rawKeyDown", "keyUp"}) {
    auto r = cdp.call("Input.dispatchKeyEvent", next_tab_key_event(type), *session, kKeyEventLimit);
    if (!r) return false;
  }
  return true;
}

// The browser reports itself headless in its user agent.
bool browser_is_headless(CdpConnection& cdp) {
  auto version = cdp.call("Browser.getVersion", JsonValue::object(), std::nullopt, kTargetInfoLimit);
  if (!version || !version->is_object()) return false;
  auto agent = version->find("userAgent");
  return agent != version->end() && agent->is_string() &&
         agent->get_ref<const std::string&>().find("HeadlessChrome/") != std::string::npos;
}

bool activate(CdpConnection& cdp, const std::string& tab) {
  return cdp.call("Target.activateTarget", JsonValue{{"targetId", tab}}, std::nullopt, kWindowLookupLimit).ok();
}

}  // namespace

size_t cycle_to_front(ScannerInner& state, bool force) {
  if (!state.bound_tab) return 0;
  const std::string bound = *state.bound_tab;
  CdpConnection& cdp = state.cdp;

  size_t presses = 0;
  auto pages = list_targets_checked(state.port);
  if (!pages) return presses;
  auto window = window_for_target(cdp, bound);
  if (!window || !window->is_object() || !window->contains("windowId")) return presses;
  const JsonValue window_id = (*window)["windowId"];
  const size_t others = same_window_tabs(*pages, bound, window_id, cdp).size();
  if (others == 0) return presses;  // alone in its window: in front already

  // The front ids seen so far; none stands for an empty page list.
  std::vector<std::optional<std::string>> seen;
  for (size_t pass = 0;; ++pass) {
    auto front = first_page_target_id(state.port);
    if (!front) return presses;
    const std::optional<std::string> before = *front;
    if (!force && before == bound) return presses;
    if (seen.empty()) seen.push_back(before);

    if (!press_next_tab(cdp, bound)) return presses;
    ++presses;

    // Watch the endpoint until the front tab changes.
    bool changed = false;
    for (int poll = 0; poll < kFrontPolls; ++poll) {
      auto now = first_page_target_id(state.port);
      if (!now) return presses;
      const std::optional<std::string> id = *now;
      if (id == bound) return presses;
      if (id == before) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kFrontPollSleepMs));
        continue;
      }
      if (!id && before) return presses;
      // Back at a tab already seen: the whole window went by.
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) return presses;
      seen.push_back(id);
      changed = true;
      break;
    }
    if (!changed) return presses;

    if (pass >= others) return presses;
    force = false;
  }
}

JsonValue next_tab_key_event(std::string_view type) {
  // Ctrl+PageDown: Chromium's next-tab shortcut on Linux. Modifier bit 2 is
  // Ctrl in the DevTools input domain; 34 is the PageDown key code.
  return JsonValue{{"type", std::string(type)},
                   {"key", "PageDown"},
                   {"code", "PageDown"},
                   {"windowsVirtualKeyCode", 34},
                   {"nativeVirtualKeyCode", 34},
                   {"modifiers", 2}};
}

Result<JsonValue> window_for_target(CdpConnection& cdp, std::string_view target_id) {
  return cdp.call("Browser.getWindowForTarget", JsonValue{{"targetId", std::string(target_id)}},
                  std::nullopt, kWindowLookupLimit);
}

std::vector<std::string> same_window_tabs(const std::vector<TabEntry>& entries,
                                          std::string_view bound_id, const JsonValue& window_id,
                                          CdpConnection& cdp) {
  std::vector<std::string> ids;
  for (const auto& entry : entries) {
    const std::string id = id_of(entry);
    if (id == bound_id) continue;
    auto window = window_for_target(cdp, id);
    if (!window || !window->is_object()) continue;
    auto it = window->find("windowId");
    if (it != window->end() && *it == window_id) ids.push_back(id);
  }
  return ids;
}

void bring_to_front(ScannerInner& state, bool force) {
  if (!state.bound_tab || state.single_tab) return;
  if (state.bridge) {
    (void)state.bridge_request_for_bound_tab(JsonValue{{"type", "activate"}, {"wait_load", false}});
    return;
  }
  if (browser_is_headless(state.cdp)) {
    (void)activate(state.cdp, *state.bound_tab);
    return;
  }
  (void)cycle_to_front(state, force);
}

void keep_in_front(ScannerInner& state, const std::vector<TabEntry>& pages) {
  if (!state.bound_tab || state.single_tab || state.bridge || pages.empty()) return;
  auto first = pages.front().find("id");
  if (first != pages.front().end() && first->is_string() && *first == *state.bound_tab) return;
  if (browser_is_headless(state.cdp)) (void)activate(state.cdp, *state.bound_tab);
}

}  // namespace agent
