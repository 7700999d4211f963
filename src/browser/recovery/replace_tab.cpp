// Replacing a bound tab whose renderer crashed or that stopped answering.
#include <chrono>
#include <string>
#include <thread>

#include "browser/cdp/http.hpp"
#include "browser/launch/window.hpp"
#include "browser/recovery/recovery.hpp"
#include "browser/session/bind.hpp"
#include "common/text.hpp"

namespace agent {
namespace {

// True only when the tab with this id is listed and shows a non-blank string url.
bool listed_with_address(const std::vector<TabEntry>& listing, const std::string& id) {
  for (const TabEntry& entry : listing) {
    auto eid = entry.find("id");
    auto url = entry.find("url");
    if (eid == entry.end() || !eid->is_string() || eid->get_ref<const std::string&>() != id) continue;
    if (url != entry.end() && url->is_string() && !is_blank_url(url->get_ref<const std::string&>()))
      return true;
  }
  return false;
}

// The page opened again: its new tab's id, or none.
std::optional<std::string> reopen_page(ScannerInner& state, const std::string& address) {
  // In DevTools mode the page is opened through the port. In extension mode it is requested from
  // the bridge, and only an integer id counts.
  if (!state.bridge) {
    auto opened = open_tab(state.port, address);
    if (!opened.ok()) return std::nullopt;
    return std::move(opened).value();
  }
  auto answer = ScannerInner::bridge_request(state.bridge, JsonValue{{"type", "new_tab"}, {"url", address}});
  if (!answer.ok() || !answer->is_object()) return std::nullopt;
  auto id = answer->find("id");
  if (id == answer->end()) return std::nullopt;
  if (id->is_number_unsigned()) return std::to_string(id->get<uint64_t>());
  if (id->is_number_integer()) return std::to_string(id->get<int64_t>());
  return std::nullopt;
}

}  // namespace

std::string address_scheme(std::string_view address) {
  size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::string();
  return ascii_lower(address.substr(0, colon));
}

// An empty address reads as "the page". Any reason other than "crashed" reads as frozen. `again`
// shows only in the blank-tab wording.
std::string replacement_notice(std::string_view address, std::string_view reason, bool reopened,
                               bool again) {
  std::string page = address.empty() ? std::string("the page") : "the page on " + std::string(address);
  std::string why = reason == "crashed" ? std::string("crashed (its renderer died)")
                                        : std::string("stopped answering for 5 s (it froze)");
  if (reopened) {
    return page + " " + why +
           ", so its tab was closed and the same page opened again in a new tab in its place: "
           "anything typed into it and not submitted is gone, and so is its back and forward history";
  }
  return page + " " + why + (again ? " again after it was opened again" : "") +
         ", so its tab was closed and a blank tab opened in its place";
}

Result<void> replace_dead_tab(ScannerInner& state, std::string_view reason) {
  std::string address = state.bound_tab_url();
  // Set when this address was reopened before, or when the bound tab is itself a replacement. A
  // page that keeps crashing is therefore reopened once, and after that it gets blank tabs.
  bool again = state.replaced_urls.count(address) > 0 ||
               (state.bound_tab && state.replaced_tabs.count(*state.bound_tab) > 0);
  std::string scheme = address_scheme(address);

  std::optional<std::string> fresh;
  bool reopened = false;
  // Only http, https and file addresses are reopened. The address is recorded before the attempt,
  // so a failed reopen also counts as its one try.
  if ((scheme == "http" || scheme == "https" || scheme == "file") && !again) {
    state.replaced_urls.insert(address);
    fresh = reopen_page(state, address);
    if (fresh) {
      state.replaced_tabs.insert(*fresh);
      reopened = true;
    }
  }
  if (!fresh) {
    auto blank = ScannerInner::bridge_new_tab(state.bridge, state.port);
    if (!blank.ok()) return std::move(blank).error();
    fresh = std::move(blank).value();
  }

  // Nothing is bound while the old tab is closed and forgotten.
  std::optional<std::string> old = std::exchange(state.bound_tab, std::nullopt);
  if (old) {
    // A crashed tab is often gone already.
    (void)close_tab(state.bridge, state.port, *old);
    state.cdp.forget_target(*old);
    // Overlay sessions attached to the old tab are dropped, and the others are kept.
    for (auto it = state.overlay_sessions.begin(); it != state.overlay_sessions.end();) {
      if (it->second == *old) it = state.overlay_sessions.erase(it);
      else ++it;
    }
  }
  state.enabled_sessions.clear();
  state.bound_tab = *fresh;
  bring_to_front(state, true);

  // Only a reopened page is waited for, up to kReopenChecks listings. The notice below is pushed
  // whether or not the page showed.
  if (reopened) {
    for (int check = 0; check < kReopenChecks; ++check) {
      std::vector<TabEntry> listing;
      if (state.bridge) {
        auto tabs = ScannerInner::bridge_tabs(state.bridge);
        if (tabs.ok()) listing = std::move(tabs).value();
      } else {
        listing = list_page_targets(state.port);
      }
      if (listed_with_address(listing, *fresh)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(kReopenCheckSleepMs));
    }
  }
  state.cdp.push_notice(replacement_notice(address, reason, reopened, again));
  return {};
}

}  // namespace agent
