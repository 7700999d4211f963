/*
 * Runs one scan of the bound tab and the loop that retries it. scan_attempt makes sure a browser
 * is there, turns off any scrape glow, and shows a pending dialog instead of reading. Otherwise it
 * reads the page through the extension when a bridge exists, or else through DevTools, and
 * store_scan writes the results into the state. scan_with_recovery repeats attempts, checking for
 * an interrupt and a frozen tab after each one. Between failures it calls repair_after, which
 * tries one repair in a fixed order and answers whether to retry, show a popup or stop.
 */
#include "browser/scanner/scan.hpp"

#include "browser/cdp/http.hpp"
#include "browser/overlay/cursor.hpp"
#include "browser/overlay/expressions.hpp"
#include "browser/recovery/recovery.hpp"
#include "browser/scanner/element_mapping.hpp"
#include "browser/session/bind.hpp"
#include "common/codec.hpp"
#include "common/host_hooks.hpp"

namespace agent {
namespace {

std::optional<std::string> bound_id(const ScannerInner& state) {
  if (state.bound_tab && !state.bound_tab->empty()) return state.bound_tab;
  return std::nullopt;
}

// Empty bytes mean no picture, so the stored field becomes empty rather than an empty string.
std::optional<std::string> picture_text(const std::string& bytes) {
  if (bytes.empty()) return std::nullopt;
  return base64_encode(bytes);
}

// Runs the freeze probe on the bound tab: a trivial evaluation under the
// suspect mark. True when the tab is now known to be frozen.
bool probe_frozen(ScannerInner& state, const std::string& tab) {
  auto session = state.cdp.attach(tab);
  if (!session.ok()) return false;
  {
    // The braces end the watch right after the probe's call, before take_frozen reads what it
    // recorded.
    auto watch = state.cdp.watch_for_freeze(*session);
    (void)state.cdp.call("Runtime.evaluate", JsonValue{{"expression", "1"}}, *session, kFreezeProbeLimit);
  }
  return state.cdp.take_frozen(tab);
}

// Whether the bound tab has left the browser's tab list: it closed (a popup
// that closes itself, the person closing it) rather than crashed. A list that
// cannot be read tells nothing.
bool bound_tab_gone(ScannerInner& state, const std::string& tab) {
  auto listed = ScannerInner::list_tabs(state.bridge, state.port);
  // An unreadable list gives false, so the caller goes on to report the failure.
  return listed.ok() && !has_target_id(*listed, tab);
}

}  // namespace

Result<ScanResult> extension_read(ScannerInner& state) {
  auto reply = state.bridge_request_for_bound_tab(extension_scan_request(state.element_config, state.marks));
  if (!reply.ok()) return std::move(reply).error();
  // A non-null "dialog" key means a popup blocks the page; the read fails with kPopupHoldsTab and
  // nothing is stored.
  if (reply->is_object()) {
    auto dialog = reply->find("dialog");
    if (dialog != reply->end() && !dialog->is_null()) return make_error(kPopupHoldsTab);
  }
  return read_scan_reply(*reply);
}

Result<ScanResult> devtools_read(ScannerInner& state) {
  auto tab = bound_id(state);
  if (!tab) return make_error(kNoTabBound);
  CdpConnection& cdp = state.cdp;
  auto attached = cdp.attach(*tab);
  if (!attached.ok()) return std::move(attached).error();
  const std::string session = *attached;
  // The watch stays in scope for the whole read, so a freeze during any call below is recorded for
  // scan_with_recovery's take_frozen.
  auto watch = cdp.watch_for_freeze(session);

  // Each session enables its domains once: Page and DOM must succeed, while Accessibility and
  // Network failures are ignored; stop clears the set.
  if (!state.enabled_sessions.count(session)) {
    for (const char* method : {"Page.enable", "DOM.enable", "Accessibility.enable", "Network.enable"}) {
      auto r = cdp.call(method, JsonValue::object(), session, kDomainEnableLimit);
      bool required = std::string_view(method) == "Page.enable" || std::string_view(method) == "DOM.enable";
      if (!r.ok() && required) return std::move(r).error();
    }
    state.enabled_sessions.insert(session);
  }

  // The flag is consumed here: one read keeps the network events, and the next read clears all
  // events again.
  bool keep = std::exchange(state.keep_network_events, false);
  if (keep) {
    cdp.keep_network_events_only();
  } else {
    cdp.clear_events();
  }
  ScanContext context{session, state.element_config, cdp};
  return scan_page(context, state.marks);
}

std::string store_scan(ScannerInner& state, ScanResult result) {
  apply_web_store_guard(result);
  // The web store guard runs first, so its fixed tree and emptied pictures are what gets stored.
  state.url = result.url;
  state.tree_text = prune_tree(result.tree);
  state.screenshot = picture_text(result.screenshot);
  state.screenshot_plain = picture_text(result.screenshot_plain);
  place_cursor(state);
  state.mapping = build_mapping(state.tree_text);
  // A zero ratio would divide the rectangles by zero in add_hit_rects, so it is stored as 1.
  state.dpr = result.dpr == 0 ? 1.0 : result.dpr;
  add_hit_rects(state.mapping, result.hits, state.dpr);
  state.all_tabs_text_value = state.all_tabs_text();
  return scan_summary(result);
}

Result<std::string> scan_attempt(ScannerInner& state) {
  if (auto ready = ensure_browser(state); !ready.ok()) return std::move(ready).error();
  // Any glow is switched off without waiting, before anything is read.
  if (auto glow = std::exchange(state.glow_tab, std::nullopt)) set_scrape_glow(state, *glow, false, false);
  // A pending dialog answers the attempt with its rendered text; the page is not read and the last
  // scan's results stay.
  if (auto dialog = state.pending_dialog()) return render_dialog(state, *dialog);
  state.dialog_view.reset();
  place_cursor(state);
  auto read = state.bridge ? extension_read(state) : devtools_read(state);
  if (!read.ok()) return std::move(read).error();
  return store_scan(state, std::move(read).value());
}

Result<Repair> repair_after(ScannerInner& state, const Error& failure, bool frozen) {
  // Repairs are tried in order, and the first that applies ends the step: a closed port of a
  // launched browser, an extension browser that quit, a bound tab that moved, a dialog, a freeze,
  // a crash, and then a tab that closed.
  if (state.launch && !port_open(state.port)) {
    if (auto r = relaunch_chrome(state); !r.ok()) return std::move(r).error();
    return Repair{};
  }
  if (state.bridge && chrome_quit(state.bridge)) {
    if (auto r = relaunch_with_extension(state); !r.ok()) return std::move(r).error();
    return Repair{};
  }
  if (wait_load(state)) return Repair{};
  if (auto dialog = state.pending_dialog()) return Repair{render_dialog(state, *dialog)};

  auto tab = bound_id(state);
  bool freeze = frozen;
  // Only a DevTools timeout on a bound tab not already known to be frozen is probed; extension
  // mode has no probe.
  if (!frozen && failure.timed_out() && !state.bridge && tab)
    freeze = probe_frozen(state, *tab);
  // An interrupt raised during the probe ends the scan before any tab is replaced.
  if (auto raised = state.cdp.take_interrupt()) return std::move(*raised);
  if (freeze) {
    if (auto r = replace_dead_tab(state, "froze"); !r.ok()) return std::move(r).error();
    return Repair{};
  }
  if (tab && state.cdp.take_crashed(*tab)) {
    if (auto r = replace_dead_tab(state, "crashed"); !r.ok()) return std::move(r).error();
    return Repair{};
  }
  // A tab that closed during the read is met as one that closed before it:
  // the next attempt's check binds a live tab and reads that.
  if (tab && bound_tab_gone(state, *tab)) return Repair{};
  return failure;
}

Result<std::string> scan_with_recovery(ScannerInner& state) {
  // Worked count: budget starts at 3 and drops after each repair, so attempts run at 3, 2, 1 and
  // 0, four in all; the one at 0 returns its result without repair.
  for (int budget = kScanRepeats;; --budget) {
    Result<std::string> result = scan_attempt(state);
    // Ctrl-C while any step waited ends the scan at once, with no repair.
    if (auto raised = state.cdp.take_interrupt()) return std::move(*raised);
    if (!result.ok() && is_interrupt(result.error())) return result;
    auto tab = bound_id(state);
    bool frozen = tab && state.cdp.take_frozen(*tab);
    // A read that succeeded on a tab that froze in the meantime still counts as failed and goes to
    // repair.
    if (result.ok() && frozen) result = make_error(kPageFrozen);
    if (result.ok() || budget == 0) return result;
    // Passing frozen keeps repair_after from probing again a tab already known to be frozen.
    auto repaired = repair_after(state, result.error(), frozen);
    if (!repaired.ok()) return std::move(repaired).error();
    // A dialog found during repair ends the scan with its popup text as the successful result.
    if (repaired->popup) return std::move(*repaired->popup);
  }
}

}  // namespace agent
