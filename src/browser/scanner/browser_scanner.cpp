/*
 * Wraps each scanner operation in a lock of the shared scanner state, taken through a copy of the
 * handle. Most operations run one lambda under with_state and return its value, failing only when
 * the lock cannot be had. scan_elements instead takes the lock twice: it releases it between the
 * scan and the frontend's picture call so the sink runs unlocked, then relocks to prepare the tab
 * and record the elapsed time. The glow functions, stop and scrape_frame all read or clear
 * glow_tab, the tab currently lit for scraping.
 */
#include "browser/scanner/browser_scanner.hpp"

#include <chrono>

#include "browser/recovery/recovery.hpp"
#include "browser/scanner/element_mapping.hpp"
#include "browser/overlay/cursor.hpp"
#include "browser/overlay/expressions.hpp"
#include "browser/scanner/scan.hpp"
#include "browser/session/bind.hpp"

namespace agent::browser_scanner {
namespace {
using Clock = std::chrono::steady_clock;
}

Result<std::string> scan_elements(const ScannerHandle& handle, const PictureSink& frontend) {
  // The timer starts before the first lock, so the recorded time also counts waiting for the lock
  // and the frontend's picture call.
  const Clock::time_point began = Clock::now();
  ScannerHandle share = handle;
  std::optional<std::string> picture;
  std::string text;
  {
    // This first lock is scoped to the block so it is released before the picture goes to the
    // frontend, which must be called without the scanner lock.
    auto locked = lock_scanner_state(share);
    if (!locked.ok()) return std::move(locked).error();
    ScannerInner& state = **locked;
    auto result = scan_with_recovery(state);
    if (!result.ok()) return std::move(result).error();
    text = std::move(result).value();
    // The plain picture is preferred; the annotated one is used only when the scan stored no plain
    // picture.
    picture = state.screenshot_plain ? state.screenshot_plain : state.screenshot;
  }
  // Runs unlocked; an empty frontend or a scan without any picture skips it.
  if (frontend && picture) frontend(*picture);
  // Between the two locks another caller may have changed the state, and prepare_tab works on
  // whatever it holds now.
  auto locked = lock_scanner_state(share);
  if (!locked.ok()) return std::move(locked).error();
  ScannerInner& state = **locked;
  prepare_tab(state);
  // The duration in double seconds keeps fractions, so 1500 ms reads 1.5; a failed relock leaves
  // the old value although the scan itself succeeded.
  state.last_scan_seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return text;
}

Result<std::monostate> start(const ScannerHandle& handle) {
  // ensure_browser gives its own Result inside the lock's Result, so two layers are checked: the
  // lock's failure first, then the browser's.
  auto r = with_state(handle, [](ScannerInner& s) { return ensure_browser(s); });
  if (!r.ok()) return std::move(r).error();
  if (!r->ok()) return std::move(*r).error();
  return std::monostate{};
}

Result<std::monostate> cursor_say(const ScannerHandle& handle, std::string_view text) {
  return with_state(handle, [text](ScannerInner& s) {
    // With the cursor disabled nothing is sent and the call still succeeds.
    if (!s.cursor_enabled) return std::monostate{};
    // In extension mode the text goes to the extension as a cursor request whose outcome is
    // discarded; otherwise the say expression is evaluated in every tab.
    if (s.bridge) {
      (void)s.bridge_request_only(JsonValue{{"type", "cursor"}, {"op", "say"}, {"text", std::string(text)}});
    } else {
      evaluate_in_all_tabs(s, say_expression(text));
    }
    return std::monostate{};
  });
}

Result<std::string> current_url(const ScannerHandle& handle) {
  return with_state(handle, [](ScannerInner& s) { return s.url; });
}

Result<std::optional<std::string>> dialog_view(const ScannerHandle& handle) {
  return with_state(handle, [](ScannerInner& s) { return s.dialog_view; });
}

Result<ScanData> get_scan_data(const ScannerHandle& handle) {
  return with_state(handle, [](ScannerInner& s) {
    return ScanData{s.tree_text, s.screenshot, s.all_tabs_text_value};
  });
}

Result<double> last_scan_seconds(const ScannerHandle& handle) {
  return with_state(handle, [](ScannerInner& s) { return s.last_scan_seconds; });
}

Result<std::string> tabs(const ScannerHandle& handle) {
  return with_state(handle, [](ScannerInner& s) { return s.all_tabs_text(); });
}

Result<std::monostate> scrape_glow_off(const ScannerHandle& handle) {
  return with_state(handle, [](ScannerInner& s) {
    // std::exchange clears glow_tab before the glow is switched off, so the state no longer names
    // a glowing tab whatever set_scrape_glow does.
    if (auto glow = std::exchange(s.glow_tab, std::nullopt)) set_scrape_glow(s, *glow, false, false);
    return std::monostate{};
  });
}

Result<std::monostate> scrape_glow_sync(const ScannerHandle& handle) {
  return with_state(handle, [](ScannerInner& s) {
    // Re-asserts the glow on the recorded tab without waiting; with no glowing tab it does
    // nothing.
    if (s.glow_tab) {
      // The id is copied out before the call, since set_scrape_glow receives the state mutably.
      std::string tab = *s.glow_tab;
      set_scrape_glow(s, tab, true, false);
    }
    return std::monostate{};
  });
}

Result<std::monostate> stop(const ScannerHandle& handle) {
  return with_state(handle, [](ScannerInner& s) {
    // Unlike scrape_glow_off, this passes true as the last argument, so the glow is switched off
    // with waiting before the extension is released and the connection dropped.
    if (auto glow = std::exchange(s.glow_tab, std::nullopt)) set_scrape_glow(s, *glow, false, true);
    if (s.bridge) (void)ScannerInner::bridge_request(s.bridge, JsonValue{{"type", "release"}});
    // Forgetting the enabled sessions makes the next DevTools read enable its domains again.
    s.enabled_sessions.clear();
    s.cdp.disconnect();
    return std::monostate{};
  });
}

void scrape_frame(const ScannerHandle& handle, const PictureSink& frontend) {
  // Without a frontend nothing is read from the browser.
  if (!frontend) return;
  auto frame = with_state(handle, [](ScannerInner& s) -> std::optional<std::string> {
    std::optional<std::string> tab = s.glow_tab;
    // Falls back to the bound tab only when it holds a non-empty id.
    if (!tab && s.bound_tab && !s.bound_tab->empty()) tab = s.bound_tab;
    if (!tab) return std::nullopt;
    return s.scrape_frame(*tab);
  });
  // A lock failure or a missing frame is dropped silently, which is how this function never
  // reports an error.
  if (frame.ok() && *frame) frontend(**frame);
}

Result<std::optional<std::array<double, 4>>> viewport_rect(const ScannerHandle& handle) {
  return with_state(handle, [](ScannerInner& s) { return mapping_page_rect(s.mapping); });
}

Result<std::string> bind_tab(const ScannerHandle& handle, int64_t index) {
  auto r = with_state(handle, [index](ScannerInner& s) -> Result<std::string> {
    auto tab = s.tab_for_number(index);
    if (!tab.ok()) return std::move(tab).error();
    // The number is resolved by tab_for_number; a failed lookup or switch returns its error and
    // leaves the binding to switch_tab's rules.
    if (auto switched = switch_tab(s, *tab, false); !switched.ok()) return std::move(switched).error();
    return std::move(tab).value();
  });
  // The lock's error and the binding's error arrive as two nested Results and are flattened here.
  if (!r.ok()) return std::move(r).error();
  return std::move(r).value();
}

}  // namespace agent::browser_scanner
