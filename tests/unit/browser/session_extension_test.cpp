// Extension mode against a scripted extension on a real bridge: what each
// request carries ("tabId", "only"), how long it waits, the typed answers of
// "tabs" and "new_tab", renumbered tabs, dialogs, the logo page and pictures.
#include <gtest/gtest.h>

#include "browser/session/scanner_inner.hpp"
#include "session_support.hpp"

using namespace agent;
using session_test::ConnectedBridge;
using session_test::ExtensionPeer;

namespace {

// A scanner with DevTools port 0, bound to the given bridge; the guard keeps its state locked for
// the object's lifetime, and operator-> reaches the locked ScannerInner.
struct ExtensionSession {
  bridge_test::TempDir tmp;
  ScannerHandle handle;
  std::optional<ScannerState::Guard> guard;
  ExtensionSession(const bridge::BridgeHandle& bridge, bool single_tab = false,
                   const std::string& logo = "<p>\n  logo\n</p>") {
    // The default logo holds a line break and indentation that show_blank_page sends as "<p> logo
    // </p>"; an empty logo means show_blank_page sends nothing.
    handle = ScannerInner::create(session_test::make_web(tmp.path(), logo), 0, std::nullopt, single_tab);
    guard.emplace(lock_scanner_state(handle).value());
    (**guard).set_bridge(bridge);
  }
  ScannerInner* operator->() { return &**guard; }
};

// Answers by type: "tabs" with `tabs`, "new_tab" with `new_tab`, "frame" with
// a picture, "hush" never; everything else with {"ok": true}.
ExtensionPeer::Handler by_type(JsonValue tabs, JsonValue new_tab = JsonValue{{"id", 42}}) {
  // The handler captures both answers by value; an empty vector sends no reply, which the wait
  // tests use to reach the answer timeouts.
  return [=](const JsonValue& req) -> std::vector<std::string> {
    std::string type = req.value("type", "");
    if (type == "hush") return {};
    if (type == "tabs") return {ExtensionPeer::reply(req, tabs)};
    if (type == "new_tab") return {ExtensionPeer::reply(req, new_tab)};
    if (type == "frame") return {ExtensionPeer::reply(req, JsonValue{{"frame", "/9j/AA=="}})};
    return {ExtensionPeer::reply(req, JsonValue{{"ok", true}})};
  };
}

// Request ids are assigned by the bridge, so the tests drop "id" before comparing the dumped text
// and check separately that it was a number.
JsonValue without_id(JsonValue request) {
  request.erase("id");
  return request;
}

}  // namespace

// Without a bridge every request path fails with the same message, even
// bridge_request_for_bound_tab with a tab bound.
TEST(SessionRequests, WithoutABridge) {
  bridge_test::TempDir tmp;
  auto handle = ScannerInner::create(session_test::make_web(tmp.path(), ""), 0, std::nullopt, false);
  auto s = lock_scanner_state(handle);
  auto r = ScannerInner::bridge_request(nullptr, JsonValue{{"type", "tabs"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "not in extension mode");
  (*s)->bound_tab = "5";
  EXPECT_EQ((*s)->bridge_request_only(JsonValue{{"type", "cursor"}}).error().message, "not in extension mode");
  EXPECT_EQ((*s)->bridge_request_for_bound_tab(JsonValue{{"type", "x"}}).error().message,
            "not in extension mode");
}

TEST(SessionRequests, EachRequestCarriesItsTabKeys) {
  ExtensionPeer peer(by_type(JsonValue::array()));
  ConnectedBridge bridge(peer);
  ExtensionSession s(bridge.handle);

  // No bound tab (or an empty id): nothing is sent.
  EXPECT_EQ(s->bridge_request_for_bound_tab(JsonValue{{"type", "scan"}}).error().message, "no tab bound yet");
  s->bound_tab = "";
  EXPECT_EQ(s->bridge_request_for_bound_tab(JsonValue{{"type", "scan"}}).error().message, "no tab bound yet");
  EXPECT_TRUE(peer.received().empty());

  struct Case {
    std::function<Result<JsonValue>()> send;
    const char* sent;
  };
  s->bound_tab = "17";
  // The bound tab "17" goes as the number 17, a non-numeric id "abc" becomes null, a "tabId"
  // already in the request (3) wins over the given "9", and bridge_request_only leaves the request
  // unchanged.
  std::vector<Case> cases = {
      {[&] { return s->bridge_request_for_bound_tab(JsonValue{{"type", "scan"}}); },
       R"({"type":"scan","tabId":17})"},
      {[&] { return ScannerInner::bridge_request_for_tab(bridge.handle, "abc", JsonValue{{"type", "scroll"}}); },
       R"({"type":"scroll","tabId":null})"},
      {[&] {
         return ScannerInner::bridge_request_for_tab(bridge.handle, "9", JsonValue{{"type", "close"}, {"tabId", 3}});
       },
       R"({"type":"close","tabId":3})"},
      // Outside single-tab mode an overlay request goes as it is.
      {[&] { return s->bridge_request_only(JsonValue{{"type", "cursor"}, {"tabId", 3}}); },
       R"({"type":"cursor","tabId":3})"},
  };
  for (auto& c : cases) {
    auto r = c.send();
    ASSERT_TRUE(r.ok()) << r.error().message;
    // by_type answers these types with {"ok": true}, which comes back as the request's result.
    EXPECT_EQ(*r, JsonValue({{"ok", true}}));
    EXPECT_EQ(without_id(peer.last()).dump(), c.sent);
    EXPECT_TRUE(peer.last()["id"].is_number());
  }

  // In single-tab mode bridge_request_only replaces tabId with the bound tab (3 becomes 17) and
  // adds "only": true; a non-numeric bound tab "x1" sends null.
  s->single_tab = true;
  ASSERT_TRUE(s->bridge_request_only(JsonValue{{"type", "cursor"}, {"op", "hide"}, {"tabId", 3}}).ok());
  EXPECT_EQ(without_id(peer.last()).dump(), R"({"type":"cursor","op":"hide","tabId":17,"only":true})");
  s->bound_tab = "x1";
  ASSERT_TRUE(s->bridge_request_only(JsonValue{{"type", "cursor"}}).ok());
  EXPECT_EQ(without_id(peer.last()).dump(), R"({"type":"cursor","tabId":null,"only":true})");
}

TEST(SessionRequests, AnswerWaitFollowsTheType) {
  ExtensionPeer peer([](const JsonValue& req) -> std::vector<std::string> { return {}; });  // never answers
  ConnectedBridge bridge(peer);
  ExtensionSession s(bridge.handle);
  s->bound_tab = "4";
  // The short waits, seen whole; the long ones are the bridge's own table.
  auto r = s->bridge_request_for_bound_tab(JsonValue{{"type", "settle"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "settle: no answer from VorneskBridge in 3s");
  EXPECT_EQ(ScannerInner::bridge_request(bridge.handle, JsonValue{{"type", "click"}, {"hold_s", -9.5}})
                .error()
                .message,
            "click: no answer from VorneskBridge in 0.5s");
  // A picture request that goes unanswered is no picture.
  EXPECT_FALSE(s->scrape_frame("4"));
  EXPECT_EQ(without_id(peer.last()).dump(), R"({"type":"frame","tabId":4})");
}

TEST(SessionRequests, PoisonedBridgeSendsNothing) {
  ExtensionPeer peer;
  ConnectedBridge bridge(peer);
  ExtensionSession s(bridge.handle);
  s->bound_tab = "4";
  // Once poisoned, requests fail with that message, pending_dialog and follow_reopened_tabs report
  // nothing, agent_tabs stays as it was, and the peer receives no request at all.
  bridge.handle->poison_for_test();
  EXPECT_EQ(s->bridge_request_for_bound_tab(JsonValue{{"type", "scan"}}).error().message,
            "bridge state poisoned by an earlier panic");
  EXPECT_FALSE(s->pending_dialog());
  s->agent_tabs = {"4"};
  EXPECT_FALSE(s->follow_reopened_tabs());
  EXPECT_EQ(s->agent_tabs, std::vector<std::string>{"4"});
  EXPECT_TRUE(peer.received().empty());
}

TEST(SessionRequests, NewTabAndTabList) {
  // The entry without an id is dropped from the numbering, and tab 6's empty url is replaced by
  // its pendingUrl, shown without a title.
  JsonValue tabs = JsonValue::parse(R"([{"title": "no id"}, {"id": 5, "url": "https://e.test/", "title": "E"},
                                        {"id": 6, "url": "", "pendingUrl": "https://f.test/"}])");
  // Only an integer id is accepted (42 or -7); the string "42", the float 4.0 and an array all
  // give the same error.
  struct Case {
    JsonValue answer;
    std::string result;
  } cases[] = {
      {{{"id", 42}}, "42"},
      {{{"id", -7}}, "-7"},
      {{{"id", "42"}}, "the extension did not return the new tab's id"},
      {{{"id", 4.0}}, "the extension did not return the new tab's id"},
      {JsonValue::array(), "the extension did not return the new tab's id"},
  };
  for (const auto& c : cases) {
    ExtensionPeer peer(by_type(tabs, c.answer));
    ConnectedBridge bridge(peer);
    auto id = ScannerInner::bridge_new_tab(bridge.handle, 0);
    EXPECT_EQ(id.ok() ? *id : id.error().message, c.result) << c.answer.dump();
    EXPECT_EQ(without_id(peer.last()).dump(), R"({"type":"new_tab"})");
  }

  ExtensionPeer peer(by_type(tabs));
  ConnectedBridge bridge(peer);
  ExtensionSession s(bridge.handle);
  s->bound_tab = "6";
  // Tab 6 is [2], not [3], because the id-less entry takes no number.
  EXPECT_EQ(s->all_tabs_text(), "[1] https://e.test/ - E\n[2] (current) https://f.test/");
  EXPECT_EQ(without_id(peer.last()).dump(), R"({"type":"tabs"})");
  EXPECT_EQ(*s->tab_for_number(2), "6");
  EXPECT_EQ(s->bound_tab_url(), "https://f.test/");
  EXPECT_TRUE(ScannerInner::tab_is_open(bridge.handle, 0, "5"));
  EXPECT_FALSE(ScannerInner::tab_is_open(bridge.handle, 0, "7"));

  // An answer wrapped as {"tabs": [...]} instead of a bare array gives an empty list, not an
  // error.
  ExtensionPeer object_peer(by_type(JsonValue{{"tabs", tabs}}));
  ConnectedBridge object_bridge(object_peer);
  auto listed = ScannerInner::bridge_tabs(object_bridge.handle);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
}

TEST(SessionRequests, ReopenedTabsKeepTheirPlace) {
  ExtensionPeer peer(by_type(JsonValue::parse(R"([{"id": 3, "url": "https://c/"}, {"id": 12, "url": "https://b/"}])")));
  peer.opening = {R"({"type":"reopened","from":4,"to":9})", R"({"type":"reopened","from":9,"to":12})",
                  R"({"type":"reopened","from":3,"to":8})", R"({"type":"reopened","from":8,"to":3})"};
  ConnectedBridge bridge(peer);
  ExtensionSession s(bridge.handle);
  // The opening messages are sent when the bridge connects; a round trip after them ensures they
  // have been read before the reopened tabs are followed.
  ASSERT_TRUE(ScannerInner::bridge_request(bridge.handle, JsonValue{{"type", "ping"}}).ok());  // after the opening

  // The chain 4 to 9 to 12 moves tab 4 to 12, taking its place and its url over 12's old one; 3 to
  // 8 to 3 ends unchanged; the later "12" repeat is removed, "x" stays; a second call finds
  // nothing new and answers false.
  s->agent_tabs = {"1", "4", "x", "3", "12"};
  s->listed_tabs = {"1", "4", "3"};
  s->last_seen_tabs = {{"4", "https://b/"}};
  s->agent_urls = {{"4", "https://b/"}, {"12", "https://old/"}};
  s->bound_tab = "4";
  EXPECT_TRUE(s->follow_reopened_tabs());
  EXPECT_EQ(s->bound_tab, "12");
  // 4 -> 9 -> 12 moves; 3 -> 8 -> 3 ... ends where it began; repeats go.
  EXPECT_EQ(s->agent_tabs, (std::vector<std::string>{"1", "12", "x", "3"}));
  EXPECT_EQ(s->listed_tabs, (std::vector<std::string>{"1", "12", "3"}));
  EXPECT_EQ(s->last_seen_tabs, (std::vector<TabPair>{{"12", "https://b/"}}));
  EXPECT_EQ(s->agent_urls, (std::unordered_map<std::string, std::string>{{"12", "https://b/"}}));
  EXPECT_FALSE(s->follow_reopened_tabs());

  // The open-tabs text keeps the renumbered tab in the place tab 4 had.
  EXPECT_EQ(s->all_tabs_text(), "[1] (current) https://b/\n[2] https://c/");
}

TEST(SessionRequests, DialogsReportedByTheExtension) {
  ExtensionPeer peer(by_type(JsonValue::array()));
  // Dialogs are kept per tab: tab 4 has a prompt with default "Ann", tab 5's alert is cleared by
  // its later null params, and the non-numeric "tab-4" matches no tab.
  peer.opening = {R"({"type":"dialog","tabId":4,"params":{"type":"prompt","message":"Name?","defaultPrompt":"Ann"}})",
                  R"({"type":"dialog","tabId":5,"params":{"type":"alert","message":"x"}})",
                  R"({"type":"dialog","tabId":5,"params":null})"};
  ConnectedBridge bridge(peer);
  ExtensionSession s(bridge.handle);
  ASSERT_TRUE(ScannerInner::bridge_request(bridge.handle, JsonValue{{"type", "ping"}}).ok());

  EXPECT_FALSE(s->pending_dialog());  // nothing bound
  s->bound_tab = "4";
  auto dialog = s->pending_dialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ((*dialog)["defaultPrompt"], "Ann");
  s->bound_tab = "5";
  EXPECT_FALSE(s->pending_dialog());
  s->bound_tab = "tab-4";
  EXPECT_FALSE(s->pending_dialog());
}

TEST(SessionRequests, LogoPageAndPicturesOverTheBridge) {
  ExtensionPeer peer(by_type(JsonValue::array()));
  ConnectedBridge bridge(peer);
  ExtensionSession s(bridge.handle);
  EXPECT_EQ(s->show_blank_page().error().message, "no tab bound yet");
  s->bound_tab = "4";
  ASSERT_TRUE(s->show_blank_page().ok());
  // The logo page goes with its whitespace collapsed and the bound tab's id, while scrape_frame
  // sends the tab it is given (8), not the bound one.
  EXPECT_EQ(without_id(peer.last()).dump(), R"({"type":"blank_page","html":"<p> logo </p>","tabId":4})");
  EXPECT_EQ(s->scrape_frame("8"), "/9j/AA==");
  EXPECT_EQ(without_id(peer.last()).dump(), R"({"type":"frame","tabId":8})");

  // No logo page: nothing is sent.
  ExtensionSession bare(bridge.handle, false, "");
  bare->bound_tab = "4";
  size_t before = peer.received().size();
  ASSERT_TRUE(bare->show_blank_page().ok());
  EXPECT_EQ(peer.received().size(), before);
}
