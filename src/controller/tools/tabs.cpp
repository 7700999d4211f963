// The tab tools: open a tab, send the agent's tab to an address, switch to
// or close a listed tab, and move the agent's tab through its history.
#include <array>
#include <limits>
#include <optional>

#include "browser/cdp/http.hpp"
#include "browser/session/bind.hpp"
#include "common/json_member.hpp"
#include "common/text.hpp"
#include "controller/tools/tabs.hpp"
#include "controller/tools.hpp"

namespace agent {
namespace {

// The limit passed to `cdp.call` for reading the history, in the same unit as `kNavigateLimit`.
constexpr double kHistoryLimit = 5.0;

// A word the `navigate_tab` tool accepts and the history step it makes.
struct TabMove {
  const char* word;
  int step;  // 0: reload
};
// This order also sets the hint text: "back, forward, reload".
constexpr std::array<TabMove, 3> kTabMoves{{{"back", -1}, {"forward", 1}, {"reload", 0}}};

std::string tab_moves_list() {
  std::string list;
  for (const auto& m : kTabMoves) {
    if (!list.empty()) list += ", ";
    list += m.word;
  }
  return list;
}

JsonValue success(const char* tool) { return JsonValue{{"status", "success"}, {"tool", tool}}; }

// The address of `new_tab` or `update_tab`, refused before anything is
// opened or sent when the agent may not go there.
Result<void> check_address(const std::string& address) {
  // The web-store test comes before the empty test. An empty address passes here: `new_tab` then
  // opens a blank page, and `update_tab` has already rejected it.
  if (is_web_store_url(address)) return make_error(kWebStoreRefused);
  if (address.empty()) return {};
  return refuse_unsafe_address(address);
}

// Reads "id" as a tab number the last open-tabs list can hold, then, with
// the scanner state locked, finds that tab and acts on it. Answers the number.
template <class Act>
Result<int64_t> on_listed_tab(Controller& controller, const JsonValue& action, Act&& act) {
  // `tab_by_number` checks the count under its own lock, which is released before the second lock
  // below. With no listed tabs it accepts any number and leaves the choice to `tab_for_number`.
  // `act` runs with the state locked, so it must not lock the scanner again.
  JsonValue raw = action_arg(action, "id");
  auto n = json_to_int(raw);
  if (!n) return make_error("'" + value_text(raw) + "' is not a valid tab number");
  if (auto ok = tab_by_number(controller.scanner, *n); !ok) return std::move(ok).error();
  auto locked = lock_scanner_state(controller.scanner);
  if (!locked) return std::move(locked).error();
  ScannerInner& s = **locked;
  auto id = s.tab_for_number(*n);
  if (!id) return std::move(id).error();
  if (auto acted = act(s, *n, *id); !acted) return std::move(acted).error();
  return *n;
}

JsonValue tab_result(const char* tool, int64_t n, std::string message) {
  JsonValue result = success(tool);
  result["id"] = n;
  result["message"] = std::move(message);
  return result;
}

// After the agent's tab closed: the listed tabs after it, then those before
// it nearest first, the first that is still open; failing that any other open
// tab; none when nothing else is open.
std::optional<std::string> next_tab_after_close(ScannerInner& s, int64_t n, const std::string& closed) {
  std::vector<std::string> candidates;
  const auto& listed = s.listed_tabs;
  // The number has passed `tab_by_number`, so it is at least 1 or the list is empty. The `min`
  // below keeps the backward walk inside the list either way.
  const size_t at = static_cast<size_t>(n - 1);
  for (size_t i = at + 1; i < listed.size(); ++i) candidates.push_back(listed[i]);
  // Example: listed [A,B,C,D] with B closed (n = 2) tries C, then D, then A.
  for (size_t i = std::min(at, listed.size()); i-- > 0;) candidates.push_back(listed[i]);

  std::vector<TabEntry> open;
  // If the bridge cannot list tabs, `open` stays empty and the answer is none.
  if (s.bridge) {
    if (auto tabs = ScannerInner::bridge_tabs(s.bridge); tabs) open = std::move(*tabs);
  } else {
    open = list_page_targets(s.port);
  }
  auto is_open = [&](const std::string& id) {
    for (const auto& t : open)
      if (string_member(t, "id") == id) return true;
    return false;
  };
  for (const auto& id : candidates)
    if (id != closed && is_open(id)) return id;
  // Falls back to any other open tab in the order the browser lists them.
  for (const auto& t : open)
    if (std::string id = string_member(t, "id"); id != closed) return id;
  return std::nullopt;
}

// One step back or forward in the bound tab's history (DevTools mode).
Result<void> history_move(ScannerInner& s, const TabMove& move) {
  auto session = session_to_navigate(s);
  if (!session) return std::move(session).error();
  auto history = s.cdp.call("Page.getNavigationHistory", JsonValue::object(), *session, kHistoryLimit);
  if (!history) return make_error(history.error().message);
  const JsonValue& h = *history;
  auto current = i64_member(h, "currentIndex");
  auto entries = h.find("entries");  // end() for anything but an object
  if (!current || entries == h.end() || !entries->is_array())
    return make_error("could not read the tab's history");

  const bool back = move.step < 0;
  // Compared before moving, so no index can overflow.
  const bool at_edge = back ? *current == std::numeric_limits<int64_t>::min()
                            : *current == std::numeric_limits<int64_t>::max();
  // At an edge the target becomes -1, which fails the range check below the same way as going back
  // from index 0. Example: index 2 of 3 entries going forward gives 3 >= 3, which is "at the end".
  const int64_t target = at_edge ? -1 : *current + move.step;
  if (target < 0 || static_cast<uint64_t>(target) >= entries->size())
    return make_error(std::string("no page to go ") + move.word + " to - this tab is at the " +
                      (back ? "start" : "end") + " of its history");
  // The move is made by the entry's id, not by its index.
  auto entry_id = i64_member((*entries)[static_cast<size_t>(target)], "id");
  if (!entry_id) return make_error("history entry has no id");

  // What a page signalled before this move must not end its wait.
  (void)s.cdp.take_load_event(*session);
  (void)s.cdp.take_same_document_navigation(*session);
  auto moved =
      s.cdp.call("Page.navigateToHistoryEntry", JsonValue{{"entryId", *entry_id}}, *session, kNavigateLimit);
  if (!moved) return make_error(moved.error().message);
  // A history entry made by the page itself (pushState, a fragment) is
  // reached without a load.
  (void)wait_tab_loaded(s.cdp, *session, true);
  return {};
}

// Only the load event is cleared, and the wait ends only on a load or at its deadline. A reload
// that times out is still reported as done.
Result<void> reload(ScannerInner& s) {
  auto session = session_to_navigate(s);
  if (!session) return std::move(session).error();
  (void)s.cdp.take_load_event(*session);
  auto reloaded = s.cdp.call("Page.reload", JsonValue::object(), *session, kNavigateLimit);
  if (!reloaded) return make_error(reloaded.error().message);
  (void)wait_tab_loaded(s.cdp, *session);
  return {};
}

}  // namespace

ToolOutcome new_tab_tool(Controller& controller, const JsonValue& action, const MappingRef&) {
  const std::string address = normalize_url(action_arg(action, "value"));
  if (auto ok = check_address(address); !ok) return std::move(ok).error();
  {
    auto locked = lock_scanner_state(controller.scanner);
    if (!locked) return std::move(locked).error();
    ScannerInner& s = **locked;
    auto id = ScannerInner::bridge_new_tab(s.bridge, s.port);
    if (!id) return std::move(id).error();
    if (auto bound = switch_tab(s, *id, true); !bound) return std::move(bound).error();
    // The tab list text is refreshed after the new tab is bound, so it includes that tab.
    s.all_tabs_text_value = s.all_tabs_text();
    if (!address.empty()) {
      s.note_tab(address);
      if (auto went = navigate_bound_tab(s, address); !went) return std::move(went).error();
    } else if (auto painted = s.show_blank_page(); !painted) {
      return std::move(painted).error();
    }
  }
  // For a blank tab the "url" field is empty.
  JsonValue result = success("new_tab");
  result["url"] = address;
  result["message"] = "opened a new tab on " + (address.empty() ? std::string("a blank page") : address);
  return result;
}

ToolOutcome update_tab_tool(Controller& controller, const JsonValue& action, const MappingRef&) {
  const std::string address = normalize_url(action_arg(action, "value"));
  // Unlike `new_tab`, an empty address is an error here.
  if (address.empty()) return make_error("update_tab needs a url in `value`");
  if (auto ok = check_address(address); !ok) return std::move(ok).error();
  {
    auto locked = lock_scanner_state(controller.scanner);
    if (!locked) return std::move(locked).error();
    ScannerInner& s = **locked;
    s.note_tab(address);
    if (auto went = navigate_bound_tab(s, address); !went) return std::move(went).error();
  }
  JsonValue result = success("update_tab");
  result["url"] = address;
  result["message"] = "navigated the current tab to " + address;
  return result;
}

ToolOutcome switch_tab_tool(Controller& controller, const JsonValue& action, const MappingRef&) {
  auto n = on_listed_tab(controller, action, [](ScannerInner& s, int64_t, const std::string& id) -> Result<void> {
    // Switches first, then waits, so the wait applies to the tab just bound.
    if (auto bound = switch_tab(s, id, false); !bound) return bound;
    // A tab still on its way to a page is awaited, so the next scan reads
    // the page rather than the gap.
    if (s.bridge) {
      auto waited = s.bridge_request_for_bound_tab(JsonValue{{"type", "wait_load"}});
      if (!waited) return std::move(waited).error();
      return {};
    }
    const std::string bound = s.bound_id();
    if (bound.empty()) return make_error(kNoTabBound);
    auto session = s.cdp.attach(bound);
    if (!session) return make_error(session.error().message);
    // The wait happens only while the tab reports a navigation in progress, so a loaded tab
    // switches without delay. A wait that times out still counts as success.
    if (s.cdp.is_navigating(*session)) (void)wait_tab_loaded(s.cdp, *session);
    return {};
  });
  if (!n) return std::move(n).error();
  return tab_result("switch_tab", *n, "switched to tab [" + std::to_string(*n) + "]");
}

ToolOutcome close_tab_tool(Controller& controller, const JsonValue& action, const MappingRef&) {
  auto n = on_listed_tab(controller, action, [](ScannerInner& s, int64_t n, const std::string& id) -> Result<void> {
    // Counts the tabs that are open, not the listed ones.
    if (s.open_tabs().size() < 2) return make_error("cannot close the last tab - navigate it instead");
    // Read before closing, since the bound id names a tab that will be gone.
    const bool closing_bound = s.bound_id() == id;
    auto closed = close_tab(s.bridge, s.port, id);
    if (!closed) return std::move(closed).error();
    if (!*closed) return make_error("tab did not close");
    // Drops the connection's record of the closed target.
    s.cdp.forget_target(id);
    if (closing_bound) {
      // With no other tab open, no tab is bound anew.
      if (auto next = next_tab_after_close(s, n, id)) {
        if (auto bound = switch_tab(s, *next, false); !bound) return bound;
      }
    }
    // Refreshed so the next input shows the re-numbered tabs.
    s.all_tabs_text_value = s.all_tabs_text();
    return {};
  });
  if (!n) return std::move(n).error();
  return tab_result("close_tab", *n,
                    "closed tab [" + std::to_string(*n) +
                        "]. The remaining tabs are re-numbered — read the fresh <all_tabs> in the next input "
                        "before any other tab action.");
}

ToolOutcome navigate_tab_tool(Controller& controller, const JsonValue& action, const MappingRef&) {
  const JsonValue value = action_arg(action, "value");
  // Trimmed and lowercased; a missing value becomes empty and fails the match below.
  const std::string word = value.is_null() ? std::string() : to_lower(trim(value_text(value)));
  const TabMove* move = nullptr;
  for (const auto& m : kTabMoves)
    if (word == m.word) move = &m;
  if (!move)
    return make_error("'" + value_text(value) + "' is not a tab move — use one of " + tab_moves_list());

  std::string from;
  {
    auto locked = lock_scanner_state(controller.scanner);
    if (!locked) return std::move(locked).error();
    // The address is read under its own short lock before the move, so the message names the page
    // that was left.
    from = (**locked).bound_tab_url();
  }
  if (from.empty()) from = "the current tab";
  {
    auto locked = lock_scanner_state(controller.scanner);
    if (!locked) return std::move(locked).error();
    ScannerInner& s = **locked;
    Result<void> done;
    if (s.bridge) {
      // In extension mode the bridge gets a reload request, or a history request with delta -1 or
      // 1.
      JsonValue request = move->step == 0 ? JsonValue{{"type", "reload"}}
                                          : JsonValue{{"type", "history"}, {"delta", move->step}};
      auto answer = s.bridge_request_for_bound_tab(std::move(request));
      if (!answer) done = std::move(answer).error();
    } else {
      done = move->step == 0 ? reload(s) : history_move(s, *move);
    }
    if (!done) return std::move(done).error();
  }
  JsonValue result = success("navigate_tab");
  result["value"] = move->word;
  result["url"] = from;
  // A reload message only names the page; back and forward also warn that the element tree has
  // changed.
  result["message"] = move->step == 0 ? "reloaded " + from
                                      : "went " + std::string(move->word) + " from " + from +
                                            ". The tab is on a different page now — read the new "
                                            "element_tree before acting.";
  return result;
}

}  // namespace agent
