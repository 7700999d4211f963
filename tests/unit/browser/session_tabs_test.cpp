// The scanner state and its tab model against a scripted "/json/list": stable
// numbering across reorderings, the open-tabs text, tab numbers and their
// messages, snapshots, single-tab mode and the popup view's state.
#include <gtest/gtest.h>

#include <mutex>

#include "browser/session/scanner_inner.hpp"
#include "browser/support/fake_devtools.hpp"
#include "session_support.hpp"

using namespace agent;
using test::FakeDevtools;

namespace {

// A browser port whose "/json/list" the test rewrites at will; a list of
// ids "A", "B" ... gives page entries on https://a.test/ ... titled "Tab A".
class ScriptedList {
 public:
  ScriptedList()
      : peer_([this](const std::string& path) {
          std::lock_guard<std::mutex> lk(mu_);
          if (path != "/json/list") return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
          if (failing_) return FakeDevtools::json_response(JsonValue{{"error", "down"}});
          return FakeDevtools::json_response(list_);
        }) {}

  // Ids in the endpoint's order (most recently active first).
  void set(const std::vector<std::string>& ids) {
    std::lock_guard<std::mutex> lk(mu_);
    list_ = JsonValue::array();
    list_.push_back({{"id", "W"}, {"type", "service_worker"}, {"url", "chrome-extension://x/"}});
    for (const auto& id : ids) {
      std::string lower(1, static_cast<char>(id[0] - 'A' + 'a'));
      list_.push_back({{"id", id}, {"type", "page"}, {"url", "https://" + lower + ".test/"}, {"title", "Tab " + id}});
    }
  }
  void set_raw(JsonValue list) {
    std::lock_guard<std::mutex> lk(mu_);
    list_ = std::move(list);
  }
  void fail(bool on) {
    std::lock_guard<std::mutex> lk(mu_);
    failing_ = on;
  }
  uint16_t port() const { return peer_.port(); }

 private:
  std::mutex mu_;
  JsonValue list_ = JsonValue::array();
  bool failing_ = false;
  FakeDevtools peer_;
};

struct Session {
  bridge_test::TempDir tmp;
  ScannerHandle handle;
  std::optional<ScannerState::Guard> guard;
  Session(uint16_t port, bool single_tab = false) {
    handle = ScannerInner::create(session_test::make_web(tmp.path(), ""), port, std::nullopt, single_tab);
    guard.emplace(lock_scanner_state(handle).value());
  }
  ScannerInner* operator->() { return &**guard; }
  ScannerInner& operator*() { return **guard; }
};

std::string line(int n, char id, bool current = false) {
  std::string lower(1, static_cast<char>(id - 'A' + 'a'));
  return "[" + std::to_string(n) + "]" + (current ? " (current)" : "") + " https://" + lower + ".test/ - Tab " + id;
}

}  // namespace

TEST(SessionState, ConstructionSetsPathsAndDefaults) {
  bridge_test::TempDir tmp;
  auto browser = tmp / "pkg/web/browser";
  auto handle = ScannerInner::create(browser, 9333, std::nullopt, true);
  auto state = lock_scanner_state(handle);
  ASSERT_TRUE(state.ok());
  ScannerInner& s = **state;
  EXPECT_EQ(s.logo_path, tmp / "pkg/logo/logo.html");
  EXPECT_EQ(s.config_path, tmp / "pkg/web/tree/element.config.json");
  EXPECT_EQ(s.glow_css_path, browser / "glow/glow.css");
  EXPECT_EQ(s.glow_js_path, browser / "glow/glow.js");
  EXPECT_EQ(s.out_dir, std::filesystem::current_path() / "debug/scans");
  EXPECT_EQ(s.element_config, builtin_element_config());
  EXPECT_EQ(s.port, 9333);
  EXPECT_EQ(s.cdp.port(), 9333);
  EXPECT_FALSE(s.cdp.connected());
  EXPECT_TRUE(s.single_tab);
  EXPECT_TRUE(s.marks && s.cursor_enabled && !s.keep_network_events);
  EXPECT_FALSE(s.bound_tab || s.bridge || s.launch || s.dialog_view || s.screenshot);
  EXPECT_EQ(s.dpr, 1.0);
  EXPECT_TRUE(s.mapping.is_object() && s.mapping.empty());

  // A web folder at the root: the logo page is looked up relative.
  auto root = ScannerInner::create("/browser", 0, std::filesystem::path("/tmp/out"), false);
  EXPECT_EQ((*lock_scanner_state(root))->logo_path, std::filesystem::path("logo/logo.html"));
  EXPECT_EQ((*lock_scanner_state(root))->out_dir, std::filesystem::path("/tmp/out"));
}

TEST(SessionState, PoisonedStateIsReported) {
  auto handle = ScannerInner::create("/nonexistent/web/browser", 1, std::nullopt, false);
  handle->poison_for_test();
  auto locked = lock_scanner_state(handle);
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().message, "scanner state poisoned by an earlier panic");
}

TEST(SessionTabs, NumbersStayStableAcrossReorderings) {
  ScriptedList list;
  Session s(list.port());
  s->bound_tab = "B";

  list.set({"B", "A"});
  EXPECT_EQ(s->all_tabs_text(), line(1, 'A') + "\n" + line(2, 'B', true));

  // A new tab joins at the end whatever the endpoint's order.
  for (auto order : std::vector<std::vector<std::string>>{{"A", "C", "B"}, {"C", "B", "A"}, {"B", "A", "C"}}) {
    list.set(order);
    EXPECT_EQ(s->all_tabs_text(), line(1, 'A') + "\n" + line(2, 'B', true) + "\n" + line(3, 'C'));
    EXPECT_EQ(s->listed_tabs, (std::vector<std::string>{"A", "B", "C"}));
  }
  EXPECT_EQ(s->last_seen_bound, 1u);

  // A closed tab leaves; later tabs move up.
  list.set({"C", "B"});
  EXPECT_EQ(s->all_tabs_text(), line(1, 'B', true) + "\n" + line(2, 'C'));
  EXPECT_EQ(s->last_seen_tabs, (std::vector<TabPair>{{"B", "https://b.test/"}, {"C", "https://c.test/"}}));

  // A failed listing empties the numbering but keeps the last snapshot.
  list.fail(true);
  EXPECT_EQ(s->all_tabs_text(), "");
  EXPECT_TRUE(s->listed_tabs.empty() && s->agent_tabs.empty());
  EXPECT_EQ(s->last_seen_tabs.size(), 2u);
  list.fail(false);
  list.set({"A", "C"});
  EXPECT_EQ(s->all_tabs_text(), line(1, 'C') + "\n" + line(2, 'A'));
}

TEST(SessionTabs, EntriesWithoutIdOrAddress) {
  ScriptedList list;
  Session s(list.port());
  list.set_raw(JsonValue::parse(R"([
    {"id": "Y", "type": "page", "url": ""}, {"type": "page", "url": "https://noid/"},
    {"id": "X", "type": "page", "url": "https://x.test/", "title": ""}])"));
  EXPECT_EQ(s->all_tabs_text(), "[1] https://x.test/\n[2] about:blank");
}

TEST(SessionTabs, TabNumbersAndTheirThreeMessages) {
  ScriptedList list;
  Session s(list.port());
  auto message = [&](int64_t n) {
    auto r = s->tab_for_number(n);
    return r.ok() ? "id " + *r : r.error().message;
  };
  EXPECT_EQ(message(1), "no tab [1] - the tab list has 0 tab(s)");

  list.set({"C", "B", "A"});
  (void)s->all_tabs_text();
  list.set({"C", "B"});  // tab [1] closes
  EXPECT_EQ(message(1),
            "tab [1] has been closed since that list was made - read the fresh <all_tabs> in the next input "
            "before acting on a tab");
  EXPECT_EQ(message(2), "id B");
  EXPECT_EQ(message(3), "id C");
  EXPECT_EQ(message(0), "tab numbers start at [1] - there is no tab [0]");
  EXPECT_EQ(message(-2), "tab numbers start at [1] - there is no tab [-2]");

  (void)s->all_tabs_text();
  EXPECT_EQ(message(1), "id B");
  EXPECT_EQ(message(3), "no tab [3] - the tab list has 2 tab(s)");
}

TEST(SessionTabs, SingleTabModeShowsTheBoundTabOnly) {
  ScriptedList list;
  Session s(list.port(), /*single_tab=*/true);
  list.set({"C", "B", "A"});
  EXPECT_EQ(s->all_tabs_text(), "");
  s->bound_tab = "B";
  EXPECT_EQ(s->all_tabs_text(), line(1, 'B', true));
  EXPECT_EQ(s->open_tabs().size(), 1u);
  EXPECT_TRUE(ScannerInner::tab_is_open(nullptr, list.port(), "A"));  // no narrowing here
  EXPECT_EQ(s->bound_tab_url(), "https://b.test/");
}

TEST(SessionTabs, SnapshotsAfterActions) {
  ScriptedList list;
  Session s(list.port());
  list.set({"B", "A"});
  (void)s->all_tabs_text();  // agent_tabs A, B
  s->bound_tab = "D";
  s->record_open_tabs({{"D", "d"}, {"B", "b"}, {"C", "c"}});
  // Known tabs in their order, then the new ones from the last pair back.
  EXPECT_EQ(s->last_seen_tabs, (std::vector<TabPair>{{"B", "b"}, {"C", "c"}, {"D", "d"}}));
  EXPECT_EQ(s->last_seen_bound, 2u);
  EXPECT_EQ(s->agent_tabs, (std::vector<std::string>{"A", "B"}));  // untouched

  s->record_open_tabs({});  // an empty snapshot never replaces one
  EXPECT_EQ(s->last_seen_tabs.size(), 3u);
  s->remember_tabs({{"X", "x"}});
  EXPECT_EQ(s->last_seen_bound, 0u);

  s->single_tab = true;
  s->record_open_tabs({{"D", "d2"}, {"B", "b"}});
  EXPECT_EQ(s->last_seen_tabs, (std::vector<TabPair>{{"D", "d2"}}));

  s->replaced_tabs.insert("D");
  s->note_tab("https://next/");
  EXPECT_EQ(s->agent_urls.at("D"), "https://next/");
  EXPECT_FALSE(s->replaced_tabs.count("D"));
  s->bound_tab.reset();
  s->note_tab("https://other/");
  EXPECT_EQ(s->agent_urls.size(), 1u);
}

TEST(SessionTabs, BoundTabAddress) {
  ScriptedList list;
  Session s(list.port());
  list.set({"A"});
  EXPECT_EQ(s->bound_tab_url(), "");
  s->bound_tab = "";
  EXPECT_EQ(s->bound_tab_url(), "");
  s->bound_tab = "Z";
  EXPECT_EQ(s->bound_tab_url(), "");
  s->bound_tab = "A";
  EXPECT_EQ(s->bound_tab_url(), "https://a.test/");
  list.fail(true);
  EXPECT_EQ(s->bound_tab_url(), "");
  auto checked = ScannerInner::list_tabs(nullptr, list.port());
  EXPECT_FALSE(checked.ok());
}

TEST(SessionDialog, PopupReplacesTheScanResults) {
  ScriptedList list;
  Session s(list.port());
  list.set({"A"});
  s->bound_tab = "A";
  s->tree_text = "[1] <body>";
  s->url = "https://a.test/";
  s->screenshot = "jpeg";
  s->screenshot_plain = "jpeg";
  s->mapping = {{"1", {{"index", 0}}}};
  auto summary = render_dialog(*s, JsonValue{{"type", " confirm"}, {"message", "Sure?"}});
  EXPECT_EQ(summary, "a JavaScript  confirm holds the page: the popup is shown in place of the scan");
  EXPECT_EQ(s->dialog_view, dialog_popup_text(JsonValue{{"type", "confirm"}, {"message", "Sure?"}}));
  EXPECT_EQ(s->tree_text, "");
  EXPECT_FALSE(s->screenshot || s->screenshot_plain);
  EXPECT_TRUE(s->mapping.empty());
  EXPECT_EQ(s->all_tabs_text_value, line(1, 'A', true));
  EXPECT_EQ(s->url, "https://a.test/");
  EXPECT_EQ(render_dialog(*s, JsonValue{{"type", 3}}),
            "a JavaScript dialog holds the page: the popup is shown in place of the scan");

  // DevTools mode: a tab never attached has no known dialog.
  EXPECT_FALSE(s->pending_dialog());
}
