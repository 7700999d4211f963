// The agent's view of the open page tabs: which exist, their stable
// numbering, the open-tabs text the model reads, tab number to tab id, the
// snapshot a relaunch reopens, and the ids the extension renumbers.
#include <algorithm>
#include <limits>

#include "browser/cdp/http.hpp"
#include "browser/session/scanner_inner.hpp"
#include "common/json_member.hpp"

namespace agent {
namespace {

// Linear membership test over a list of tab ids, used when merging and ordering tab lists below.
bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// How far a chain of reopened ids is followed (a loop in the map ends here).
constexpr int kReopenedSteps = 16;

}  // namespace

// Every break becomes exactly one space, so "a\r\nb" gives "a b" and "a\n\nb" gives "a  b". A 0xC2
// or 0xE2 byte that does not start one of the listed sequences is copied unchanged.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;  // CR LF is one break
      out += ' ';
    } else if (c == '\n' || c == '\v' || c == '\f') {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      out += ' ';  // U+0085 next line
      ++i;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += ' ';  // U+2028 line separator, U+2029 paragraph separator
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string url_host(std::string_view address) {
  size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return "browser";
  std::string_view rest = address.substr(scheme_end + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // The host shown to the application never carries the address's user name
  // or password.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return "browser";
  return std::string(authority);
}

// Input that is not an array, entries that are not objects and entries whose type is not "page"
// are skipped, so other target kinds never enter a snapshot. The input order is kept.
std::vector<TabPair> page_targets(const JsonValue& target_infos) {
  std::vector<TabPair> out;
  if (!target_infos.is_array()) return out;
  for (const auto& info : target_infos) {
    if (!info.is_object()) continue;
    auto type = info.find("type");
    if (type == info.end() || !type->is_string() || type->get<std::string>() != "page") continue;
    out.emplace_back(string_member(info, "targetId"), string_member(info, "url"));
  }
  return out;
}

// Reshapes extension tab records into "/json/list"-like entries so the rest of the code reads one
// format. The numeric id becomes decimal text, which parse_tab_id turns back into an integer; a
// record whose id is missing or unreadable by json_i64 is dropped. The address falls back to
// "pendingUrl" while "url" is missing or empty. A missing "active" reads as false, and a missing
// "windowId" or "index" reads as null.
std::vector<TabEntry> tab_to_target_info(const JsonValue& tabs) {
  std::vector<TabEntry> out;
  if (!tabs.is_array()) return out;
  for (const auto& tab : tabs) {
    if (!tab.is_object()) continue;
    auto id_it = tab.find("id");
    if (id_it == tab.end()) continue;
    auto id = json_i64(*id_it);
    if (!id) continue;
    std::string url;
    auto url_it = tab.find("url");
    auto pending = tab.find("pendingUrl");
    if (url_it != tab.end() && url_it->is_string() && !url_it->get<std::string>().empty())
      url = url_it->get<std::string>();
    else if (pending != tab.end() && pending->is_string())
      url = pending->get<std::string>();
    TabEntry entry = JsonValue::object();
    entry["id"] = std::to_string(*id);
    entry["url"] = url;
    entry["title"] = string_member(tab, "title");
    entry["type"] = "page";
    auto active = tab.find("active");
    entry["active"] = active == tab.end() ? JsonValue(false) : *active;
    auto window = tab.find("windowId");
    entry["windowId"] = window == tab.end() ? JsonValue(nullptr) : *window;
    auto index = tab.find("index");
    entry["index"] = index == tab.end() ? JsonValue(nullptr) : *index;
    out.push_back(std::move(entry));
  }
  return out;
}

// Returns false when no id is given or the list is empty, without comparing anything.
bool has_target_id(const std::vector<TabEntry>& tabs, const std::optional<std::string>& id) {
  if (!id || tabs.empty()) return false;
  for (const auto& t : tabs)
    if (string_member(t, "id") == *id) return true;
  return false;
}

// For example, entry {url "", title "Home"} as tab 2, current, gives "[2] (current) about:blank -
// Home". An empty title adds no " - " part.
std::string tab_line(int64_t n, const TabEntry& entry, bool current) {
  std::string line = "[" + std::to_string(n) + "]";
  if (current) line += " (current)";
  std::string url = string_member(entry, "url");
  line += " " + (url.empty() ? std::string("about:blank") : url);
  // The title is the page's own text: a line break in it must not start what
  // would read as another tab's line.
  std::string title = string_member(entry, "title");
  if (!title.empty()) line += " - " + one_line(title);
  return line;
}

// ---- list sources ----

Result<std::vector<TabEntry>> ScannerInner::bridge_tabs(const bridge::BridgeHandle& handle) {
  // A bridge failure is passed on, but a successful answer that is not an array gives an empty
  // list rather than an error.
  auto answer = bridge_request(handle, JsonValue{{"type", "tabs"}});
  if (!answer.ok()) return std::move(answer).error();
  if (!answer->is_array()) return std::vector<TabEntry>{};
  return tab_to_target_info(*answer);
}

// A failure of either source reads as an empty list. In single-tab mode only entries whose id
// equals the bound id survive the filter below.
std::vector<TabEntry> ScannerInner::open_tabs() {
  std::vector<TabEntry> tabs;
  if (bridge) {
    auto listed = bridge_tabs(bridge);
    if (listed.ok()) tabs = std::move(*listed);
  } else {
    tabs = list_page_targets(port);
  }
  if (single_tab) {
    const std::string bound = bound_id();
    std::erase_if(tabs, [&](const TabEntry& t) { return string_member(t, "id") != bound; });
  }
  return tabs;
}

Result<std::vector<TabEntry>> ScannerInner::list_tabs(const bridge::BridgeHandle& handle, uint16_t port) {
  if (handle) return bridge_tabs(handle);
  return list_targets_checked(port);
}

// Lists the tabs afresh on each call; a failed bridge listing counts as not open.
bool ScannerInner::tab_is_open(const bridge::BridgeHandle& handle, uint16_t port, std::string_view tab_id) {
  std::vector<TabEntry> tabs;
  if (handle) {
    auto listed = bridge_tabs(handle);
    if (!listed.ok()) return false;
    tabs = std::move(*listed);
  } else {
    tabs = list_page_targets(port);
  }
  for (const auto& t : tabs)
    if (string_member(t, "id") == tab_id) return true;
  return false;
}

// Returns empty when no tab is bound, when the bridge listing fails, or when the bound id is not
// among the listed tabs.
std::string ScannerInner::bound_tab_url() {
  if (!bound_tab || bound_tab->empty()) return std::string();
  std::vector<TabEntry> tabs;
  if (bridge) {
    auto listed = bridge_tabs(bridge);
    if (!listed.ok()) return std::string();
    tabs = std::move(*listed);
  } else {
    tabs = list_page_targets(port);
  }
  for (const auto& t : tabs)
    if (string_member(t, "id") == *bound_tab) return string_member(t, "url");
  return std::string();
}

// ---- the open-tabs text ----

std::string ScannerInner::all_tabs_text() {
  // Reopened ids are followed first, so the renumbering below matches tabs by their current ids
  // instead of dropping them as closed.
  if (bridge) (void)follow_reopened_tabs();
  const std::string bound = bound_id();

  std::vector<TabEntry> tabs = open_tabs();
  std::vector<std::string> ids;
  ids.reserve(tabs.size());
  for (const auto& t : tabs) ids.push_back(string_member(t, "id"));
  // The endpoint lists the most recently active tab first; numbering goes
  // from the oldest. The extension's order is kept as it comes.
  if (!bridge) std::reverse(ids.begin(), ids.end());

  // agent_tabs keeps the numbering stable: known ids keep their order, closed ones drop out and
  // new ones are appended. For example, agent_tabs [A,B,C] and listing order [C,D,A] give [A,C,D],
  // numbered [1] A, [2] C, [3] D. An empty listing, including a failed one, clears the numbering.
  if (ids.empty()) {
    agent_tabs.clear();
  } else {
    // Entries without an id can be neither numbered nor matched, so they are dropped before the
    // merge.
    std::erase_if(ids, [](const std::string& id) { return id.empty(); });
    std::erase_if(agent_tabs, [&](const std::string& id) { return !contains(ids, id); });
    for (const auto& id : ids)
      if (!contains(agent_tabs, id)) agent_tabs.push_back(id);
  }

  // Pointers into tabs, which stays alive and unchanged until the text is built.
  std::vector<const TabEntry*> entries;
  for (const auto& id : agent_tabs) {
    for (const auto& t : tabs) {
      if (string_member(t, "id") == id) {
        entries.push_back(&t);
        break;
      }
    }
  }

  // tab_for_number reads listed_tabs, so it is rebuilt in exactly the order of the printed
  // numbers.
  listed_tabs.clear();
  std::vector<TabPair> pairs;
  for (const TabEntry* e : entries) {
    listed_tabs.push_back(string_member(*e, "id"));
    pairs.emplace_back(string_member(*e, "id"), string_member(*e, "url"));
  }
  // remember_tabs ignores an empty list, so a round with no tabs leaves the previous snapshot in
  // place.
  remember_tabs(pairs);

  if (entries.empty()) return std::string();
  // In single-tab mode open_tabs has kept only bound-id entries, so the first one is shown as tab
  // 1 and marked current.
  if (single_tab) return tab_line(1, *entries.front(), true);
  std::string text;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) text += '\n';
    text += tab_line(static_cast<int64_t>(i + 1), *entries[i], string_member(*entries[i], "id") == bound);
  }
  return text;
}

Result<std::string> ScannerInner::tab_for_number(int64_t n) {
  // Numbers are 1-based positions in listed_tabs, the list behind the last open-tabs text. n is
  // known to be positive before the unsigned cast below, so the cast cannot wrap.
  if (n < 1) return make_error("tab numbers start at [1] - there is no tab [" + std::to_string(n) + "]");
  if (static_cast<uint64_t>(n) > listed_tabs.size())
    return make_error("no tab [" + std::to_string(n) + "] - the tab list has " +
                      std::to_string(listed_tabs.size()) + " tab(s)");
  std::string id = listed_tabs[static_cast<size_t>(n - 1)];
  // The list may be stale, so the id is checked against a fresh listing before it is handed back.
  if (!tab_is_open(bridge, port, id))
    return make_error("tab [" + std::to_string(n) +
                      "] has been closed since that list was made - read the fresh <all_tabs> in "
                      "the next input before acting on a tab");
  return id;
}

// ---- snapshots ----

void ScannerInner::record_open_tabs(const std::vector<TabPair>& pairs) {
  // Builds the snapshot order: ids in agent_tabs order first, then the remaining pairs from last
  // to first. For example, agent_tabs [A,B] and pairs [C,A,D] give [A,D,C], and B is left out
  // because it is not in the pairs. When an id occurs twice in pairs, its first pair is kept.
  auto in_pairs = [&](const std::string& id) {
    return std::any_of(pairs.begin(), pairs.end(), [&](const TabPair& p) { return p.first == id; });
  };
  std::vector<std::string> order;
  for (const auto& id : agent_tabs)
    if (in_pairs(id)) order.push_back(id);
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
    if (!contains(order, it->first)) order.push_back(it->first);
  // In single-tab mode only the bound tab goes into the snapshot.
  if (single_tab) {
    const std::string bound = bound_id();
    std::erase_if(order, [&](const std::string& id) { return id != bound; });
  }
  std::vector<TabPair> kept;
  for (const auto& id : order) {
    for (const auto& p : pairs) {
      if (p.first == id) {
        kept.push_back(p);
        break;
      }
    }
  }
  remember_tabs(kept);
}

void ScannerInner::remember_tabs(const std::vector<TabPair>& pairs) {
  // An empty list leaves last_seen_tabs and last_seen_bound as they were.
  if (pairs.empty()) return;
  last_seen_tabs = pairs;
  const std::string bound = bound_id();
  // Position of the bound tab within the snapshot; it stays 0 when the bound tab is not among the
  // pairs.
  last_seen_bound = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (pairs[i].first == bound) {
      last_seen_bound = i;
      break;
    }
  }
}

bool ScannerInner::follow_reopened_tabs() {
  // The reopened map is looked up by integer, so ids that parse_tab_id cannot read are never
  // moved.
  if (!bridge) return false;
  std::vector<int64_t> candidates;
  for (const auto& id : agent_tabs)
    if (auto n = parse_tab_id(id)) candidates.push_back(*n);
  if (bound_tab)
    if (auto n = parse_tab_id(*bound_tab)) candidates.push_back(*n);

  std::vector<std::pair<std::string, std::string>> moves;
  {
    // The bridge lock is taken here, inside the scanner state's lock, and released at the end of
    // this block, before any scanner field is rewritten. If the lock cannot be taken, nothing
    // changes.
    bridge::BridgeHandle share = bridge;
    auto locked = share->lock();
    if (!locked) return false;
    (*locked)->drain();
    const auto& map = (*locked)->reopened;
    for (int64_t from : candidates) {
      int64_t at = from;
      // Each id follows its chain to the last link, at most kReopenedSteps hops. With 5→9 and 9→12
      // in the map, 5 moves to 12. An id whose chain leads back to itself is not moved.
      for (int step = 0; step < kReopenedSteps; ++step) {
        auto it = map.find(at);
        if (it == map.end()) break;
        at = it->second;
      }
      if (at != from) moves.emplace_back(std::to_string(from), std::to_string(at));
    }
  }

  bool rebound = false;
  // Each move is applied to every list and map that holds tab ids, so the numbering, snapshot,
  // recorded addresses and bound tab keep pointing at the same tab.
  for (const auto& [old_id, new_id] : moves) {
    for (auto& id : agent_tabs)
      if (id == old_id) id = new_id;
    for (auto& id : listed_tabs)
      if (id == old_id) id = new_id;
    for (auto& pair : last_seen_tabs)
      if (pair.first == old_id) pair.first = new_id;
    if (auto it = agent_urls.find(old_id); it != agent_urls.end()) {
      std::string address = std::move(it->second);
      agent_urls.erase(it);
      agent_urls[new_id] = std::move(address);
    }
    if (bound_tab && *bound_tab == old_id) {
      bound_tab = new_id;
      rebound = true;
    }
  }
  // Two old ids may move to one new id, or a new id may already be present, so agent_tabs is
  // reduced to the first occurrence of each id.
  std::vector<std::string> unique;
  for (auto& id : agent_tabs)
    if (!contains(unique, id)) unique.push_back(std::move(id));
  agent_tabs = std::move(unique);
  return rebound;
}

void ScannerInner::note_tab(const std::string& address) {
  // Without a bound tab, the address is not recorded anywhere.
  if (!bound_tab) return;
  replaced_tabs.erase(*bound_tab);
  agent_urls[*bound_tab] = address;
}

}  // namespace agent
