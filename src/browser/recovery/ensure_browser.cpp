// The check-and-repair run before every scan and at the scanner's start.
#include <string>

#include "browser/cdp/http.hpp"
#include "browser/recovery/recovery.hpp"
#include "browser/session/bind.hpp"

namespace agent {
namespace {

bool entry_has_id(const TabEntry& entry, const std::string& id) {
  auto it = entry.find("id");
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

bool entry_url_blank(const TabEntry& entry) {
  auto it = entry.find("url");
  return it == entry.end() || !it->is_string() || is_blank_url(it->get_ref<const std::string&>());
}

}  // namespace

// The repairs run in a fixed order: a closed browser is started again before anything is listed,
// so the listing below comes from the live browser. Any failed repair ends the check with its
// error, while the result of wait_load is ignored.
Result<void> ensure_browser(ScannerInner& state) {
  if (state.launch && !port_open(state.port)) {
    if (auto r = relaunch_chrome(state); !r.ok()) return r;
  }
  if (state.bridge && chrome_quit(state.bridge)) {
    if (auto r = relaunch_with_extension(state); !r.ok()) return r;
  }
  (void)wait_load(state);

  // The crash check comes before the listing, so when the bound tab is replaced the listing below
  // already holds the replacement.
  if (state.bound_tab && state.cdp.take_crashed(*state.bound_tab)) {
    if (auto r = replace_dead_tab(state, "crashed"); !r.ok()) return r;
  }

  // In extension mode the tabs come through the bridge, and otherwise from the DevTools port. A
  // failed listing ends the check.
  auto listed = state.bridge ? ScannerInner::bridge_tabs(state.bridge) : list_targets_checked(state.port);
  if (!listed.ok()) return std::move(listed).error();
  std::vector<TabEntry> list = std::move(listed).value();
  auto is_found = [&] {
    if (!state.bound_tab) return false;
    for (const TabEntry& entry : list)
      if (entry_has_id(entry, *state.bound_tab)) return true;
    return false;
  };
  // With no bound tab this is false, and a tab gets bound further down.
  bool found = is_found();

  // Is the browser on the port still the one last seen? Another one there,
  // and the bound tab gone with the old one, means the old browser closed.
  if (state.launch && !(state.ws_url && found)) {
    // This runs only when no address has been recorded yet or the bound tab is missing. The first
    // address seen is just recorded. Only a different address from a known one leads to a relaunch
    // and a fresh listing.
    std::optional<std::string> current = devtools_ws_url(state.port);
    if (!state.ws_url) {
      if (current) state.ws_url = current;
    } else if (current && *current != *state.ws_url) {
      if (auto r = relaunch_chrome(state); !r.ok()) return r;
      auto again = ScannerInner::list_tabs(state.bridge, state.port);
      if (!again.ok()) return std::move(again).error();
      list = std::move(again).value();
      found = has_target_id(list, state.bound_tab);
    }
  }

  if (!found) {
    std::optional<std::string> chosen;
    // In single-tab mode no existing tab is reused. Otherwise the first blank entry is taken, and
    // the loop stops there even when that entry's id is empty or missing, which falls through to
    // opening a new tab.
    if (!state.single_tab) {
      for (const TabEntry& entry : list) {
        if (!entry_url_blank(entry)) continue;
        auto id = entry.find("id");
        if (id != entry.end() && id->is_string() && !id->get_ref<const std::string&>().empty())
          chosen = id->get<std::string>();
        break;
      }
    }
    if (!chosen) {
      auto opened = ScannerInner::bridge_new_tab(state.bridge, state.port);
      if (!opened.ok()) return std::move(opened).error();
      chosen = std::move(opened).value();
    }
    state.bound_tab = *chosen;
    // Sessions enabled for the old binding do not carry over to the newly bound tab.
    state.enabled_sessions.clear();
    bool listed_before = false;
    // A tab taken from the listing gets false here, and a tab just opened gets true.
    for (const TabEntry& entry : list) listed_before = listed_before || entry_has_id(entry, *chosen);
    bring_to_front(state, !listed_before);
  } else {
    keep_in_front(state, list);
  }

  std::string address = state.bound_tab_url();
  // An empty address is left alone; only a known blank address gets the logo page.
  if (!address.empty() && is_blank_url(address)) {
    auto painted = state.show_blank_page();
    // The logo is decoration; only an interrupt is passed on.
    if (!painted.ok() && painted.error().is_host()) return painted;
  }
  // Every path that gets this far prepares the bound tab, whether or not anything was repaired.
  prepare_tab(state);
  return {};
}

}  // namespace agent
