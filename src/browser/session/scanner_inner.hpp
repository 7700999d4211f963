// ScannerInner: the whole mutable state of one browser session (the DevTools
// connection, the agent's tabs and their numbering, the results of the last
// scan, the overlay and cursor flags, the launch settings kept for a relaunch
// and, in extension mode, a share of the bridge state), and the session
// services every tool uses to find, number and describe tabs.
//
// The state lives behind one poisonable mutex in shared ownership
// (`ScannerHandle`). Every operation below runs with that mutex held by its
// caller and the host interpreter's lock released; the bridge's mutex is only
// ever taken inside it (scanner state first, bridge state second).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "browser/bridge/bridge_inner.hpp"
#include "browser/cdp/connection.hpp"
#include "browser/launch/launch.hpp"
#include "common/json.hpp"
#include "common/poison.hpp"
#include "common/result.hpp"
#include "tree/element_config.hpp"

namespace agent {

inline constexpr const char* kNotExtensionMode = "not in extension mode";
inline constexpr const char* kNoTabBound = "no tab bound yet";
inline constexpr const char* kWebStoreRefused =
    "the Chrome Web Store is not allowed: the agent may not open it or install anything from it";

// One open page tab: a "/json/list" page entry, or an extension tab turned
// into the same shape by `tab_to_target_info`. Keys read: "id", "url",
// "title" (a missing or non-text value counts as the empty text).
using TabEntry = JsonValue;
// (tab id, address)
using TabPair = std::pair<std::string, std::string>;

// A cursor point in CSS pixels.
struct CursorPoint {
  double x = 0;
  double y = 0;
};

struct ScannerInner;
using ScannerState = Poisonable<ScannerInner, "scanner state">;
using ScannerHandle = std::shared_ptr<ScannerState>;

struct ScannerInner {
  // Builds the state without touching the network: the only file read is the
  // element-tree configuration under the web folder (the parent of
  // `browser_dir`). `out_dir` defaults to ./debug/scans (nothing is created).
  ScannerInner(const std::filesystem::path& browser_dir, uint16_t port,
               std::optional<std::filesystem::path> out_dir, bool single_tab);
  ScannerInner(const ScannerInner&) = delete;
  ScannerInner& operator=(const ScannerInner&) = delete;

  // A fresh shared handle around a new state.
  static ScannerHandle create(const std::filesystem::path& browser_dir, uint16_t port,
                              std::optional<std::filesystem::path> out_dir, bool single_tab);

  std::optional<CursorPoint> cursor_pos;
  CdpConnection cdp;
  std::filesystem::path out_dir;
  std::filesystem::path logo_path;
  std::filesystem::path glow_css_path;
  std::filesystem::path glow_js_path;
  std::filesystem::path config_path;
  std::string tree_text;
  std::string all_tabs_text_value;  // the open-tabs text the last scan made
  std::string url;
  JsonValue mapping = JsonValue::object();
  std::vector<std::string> listed_tabs;
  std::vector<std::string> agent_tabs;
  std::vector<TabPair> last_seen_tabs;
  std::optional<std::string> dialog_view;
  std::optional<std::string> screenshot;
  std::optional<std::string> screenshot_plain;
  std::optional<std::string> glow_tab;
  std::optional<std::string> bound_tab;
  std::optional<std::string> ws_url;
  std::optional<LaunchSettings> launch;
  ElementConfig element_config;
  std::unordered_set<std::string> enabled_sessions;
  std::unordered_map<std::string, std::string> overlay_sessions;  // session id -> target id
  std::unordered_map<std::string, std::string> agent_urls;        // tab id -> address
  std::unordered_set<std::string> replaced_urls;
  std::unordered_set<std::string> replaced_tabs;
  double dpr = 1.0;
  double last_scan_seconds = 0.0;
  bridge::BridgeHandle bridge;  // null: DevTools mode
  uint64_t overlay_generation = 0;
  size_t last_seen_bound = 0;
  uint16_t port = 0;
  bool marks = true;
  bool keep_network_events = false;
  bool cursor_enabled = true;
  bool single_tab = false;

  // The bound tab id, the empty text when none is bound.
  std::string bound_id() const { return bound_tab.value_or(std::string()); }

  // ---- extension-mode requests ----------------------------------------
  // Replaces the bridge share (null: back to DevTools mode).
  void set_bridge(bridge::BridgeHandle handle);
  // Sends one request over the bridge and waits for its answer as long as the
  // payload's type allows, holding the bridge's lock for the whole wait.
  static Result<JsonValue> bridge_request(const bridge::BridgeHandle& handle, JsonValue payload);
  // The same, addressed to a tab ("tabId" added unless the payload has one).
  static Result<JsonValue> bridge_request_for_tab(const bridge::BridgeHandle& handle,
                                                  std::string_view tab_id, JsonValue payload);
  Result<JsonValue> bridge_request_for_bound_tab(JsonValue payload);
  // Overlay requests: in single-tab mode they name the bound tab and are
  // marked as meant for it alone.
  Result<JsonValue> bridge_request_only(JsonValue payload);
  // A new tab's id: the extension's "new_tab", or an about:blank tab over
  // DevTools when there is no bridge.
  static Result<std::string> bridge_new_tab(const bridge::BridgeHandle& handle, uint16_t port);

  // ---- tab model ---------------------------------------------------------
  // The extension's tab list (an answer that is not a list reads as empty).
  static Result<std::vector<TabEntry>> bridge_tabs(const bridge::BridgeHandle& handle);
  // The list source; failures count as no tabs; narrowed in single-tab mode.
  std::vector<TabEntry> open_tabs();
  // The list source with failures passed on, never narrowed.
  static Result<std::vector<TabEntry>> list_tabs(const bridge::BridgeHandle& handle, uint16_t port);
  static bool tab_is_open(const bridge::BridgeHandle& handle, uint16_t port, std::string_view tab_id);
  // Builds the numbered open-tabs text, renumbering the tabs. Never fails.
  std::string all_tabs_text();
  // Tab number [n] of the last open-tabs text to its id.
  Result<std::string> tab_for_number(int64_t n);
  void record_open_tabs(const std::vector<TabPair>& pairs);
  void remember_tabs(const std::vector<TabPair>& pairs);
  // Extension mode: rewrites the ids of tabs the extension reopened under a
  // new id. True when the bound tab id changed.
  bool follow_reopened_tabs();
  std::string bound_tab_url();
  // Records where the agent sent the bound tab.
  void note_tab(const std::string& address);

  // ---- blank page and tab picture ----------------------------------------
  // Paints the logo page into the bound tab when it shows a blank address.
  Result<void> show_blank_page();
  // A clean picture of a tab as base64 JPEG; none on any failure.
  std::optional<std::string> scrape_frame(std::string_view tab_id);

  // ---- pending dialog ------------------------------------------------------
  // A copy of the params of the JavaScript dialog open on the bound tab.
  std::optional<JsonValue> pending_dialog();
};

// The state locked, or the poisoned-state message.
Result<ScannerState::Guard> lock_scanner_state(const ScannerHandle& handle);

// ---- tab model helpers --------------------------------------------------
// The host part of an address ("browser" when there is none), without any
// user name or password the address carries.
std::string url_host(std::string_view address);
// The (targetId, url) pairs of the "page" entries of Target.getTargets.
std::vector<TabPair> page_targets(const JsonValue& target_infos);
std::vector<TabEntry> tab_to_target_info(const JsonValue& tabs);
bool has_target_id(const std::vector<TabEntry>& tabs, const std::optional<std::string>& id);
// "[n] (current) url - title"
std::string tab_line(int64_t n, const TabEntry& entry, bool current);
// A tab id text as a signed 64-bit integer: optional sign, decimal digits.
std::optional<int64_t> parse_tab_id(std::string_view text);
// The tab id as the "tabId" of a request: that integer, or null.
JsonValue tab_id_json(std::string_view text);
// Page-supplied text made safe for a one-line slot: every line break becomes
// one space, so the text cannot start a line of its own.
std::string one_line(std::string_view text);

// ---- blank page and Web Store guard --------------------------------------
// The file's text with white-space runs turned into one space and trimmed;
// "" when it cannot be read as UTF-8.
std::string read_web_asset(const std::filesystem::path& path);
// The logo page of a web folder: <parent of web>/logo/logo.html.
std::filesystem::path logo_page_path(const std::filesystem::path& web_dir);
bool is_blank_url(std::string_view address);
bool is_web_store_url(std::string_view address);
// An error when the element's link leads into the Chrome Web Store.
Result<void> refuse_web_store_link(const JsonValue& mapping, int64_t id, std::string_view base_url);

// ---- popup view ------------------------------------------------------------
// Shows the dialog in place of the page: sets the state as a scan would and
// returns the one-line summary.
std::string render_dialog(ScannerInner& state, const JsonValue& params);
// The popup text alone.
std::string dialog_popup_text(const JsonValue& params);

}  // namespace agent
