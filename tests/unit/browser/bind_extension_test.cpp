// The overlay and tab binding in extension mode, against a scripted
// extension on a real bridge: what each request carries and how each answer
// is read.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>

#include "browser/overlay/cursor.hpp"
#include "browser/session/bind.hpp"
#include "session_support.hpp"

namespace agent {
namespace {

using session_test::ConnectedBridge;
using session_test::ExtensionPeer;

// Answers by "type" (or "type:op" for cursor requests), changeable while the
// peer runs; unknown requests get {"ok": true}; an answer {"error": text}
// is sent as the reply's error.
class Answers {
 public:
  void set(const std::string& key, JsonValue answer) {
    std::lock_guard<std::mutex> lk(mu_);
    map_[key] = std::move(answer);
  }
  ExtensionPeer::Handler handler() {
    return [this](const JsonValue& req) -> std::vector<std::string> {
      std::string key = req.value("type", "");
      if (key == "cursor") key += ":" + req.value("op", "");
      std::lock_guard<std::mutex> lk(mu_);
      auto it = map_.find(key);
      JsonValue answer = it == map_.end() ? JsonValue{{"ok", true}} : it->second;
      if (answer.is_object() && answer.contains("error"))
        return {JsonValue{{"id", req["id"]}, {"error", answer["error"]}}.dump()};
      return {ExtensionPeer::reply(req, answer)};
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, JsonValue> map_;
};

struct ExtensionScanner {
  Answers answers;
  ExtensionPeer peer;
  ConnectedBridge bridge;
  bridge_test::TempDir tmp;
  ScannerHandle handle;
  std::optional<ScannerState::Guard> guard;

  // `opening`: frames the extension sends as soon as it is connected.
  explicit ExtensionScanner(const std::vector<std::string>& opening = {})
      : peer(answers.handler()), bridge(with(opening)) {
    handle = ScannerInner::create(session_test::make_web(tmp.path(), ""), 0, std::nullopt, false);
    guard.emplace(lock_scanner_state(handle).value());
    (**guard).set_bridge(bridge.handle);
    (**guard).bound_tab = "7";
  }
  ExtensionPeer& with(const std::vector<std::string>& opening) {
    peer.opening = opening;
    return peer;
  }
  ScannerInner& operator*() { return **guard; }
  ScannerInner* operator->() { return &**guard; }

  size_t sent() { return peer.received().size(); }
  // The last request, without its id.
  std::string last() {
    JsonValue r = peer.last();
    r.erase("id");
    return r.dump();
  }
};

TEST(OverlayExtension, CursorRequestsAndAnswers) {
  ExtensionScanner s;
  place_cursor(*s);
  EXPECT_EQ(s.last(), R"({"type":"cursor","op":"place","x":null,"y":null})");

  s.answers.set("cursor:to", JsonValue{{"moved", true}});
  EXPECT_TRUE(move_cursor(*s, {10, 20, 30, 40}));
  EXPECT_EQ(s.last(), R"({"type":"cursor","op":"to","x":25.0,"y":40.0,"tabId":7})");
  for (const char* answer : {R"({"moved": "yes"})", R"({"moved": 1})", "[true]", "null", R"({"error": "gone"})"}) {
    s.answers.set("cursor:to", JsonValue::parse(answer));
    EXPECT_FALSE(move_cursor(*s, {0, 0, 2, 2})) << answer;
  }
  place_cursor(*s);
  EXPECT_EQ(s.last(), R"({"type":"cursor","op":"place","x":1.0,"y":1.0})");
  press_cursor(*s, true);
  EXPECT_EQ(s.last(), R"({"type":"cursor","op":"down"})");
  press_cursor(*s, false);
  EXPECT_EQ(s.last(), R"({"type":"cursor","op":"up"})");

  // Single-tab mode: the drawing names the bound tab alone.
  s->single_tab = true;
  hide_cursor(*s);
  EXPECT_EQ(s.last(), R"({"type":"cursor","op":"hide","tabId":7,"only":true})");
  s->single_tab = false;

  // No bound tab: no move is asked for.
  const size_t before = s.sent();
  s->bound_tab.reset();
  EXPECT_FALSE(move_cursor(*s, {0, 0, 2, 2}));
  EXPECT_EQ(s.sent(), before);
  // Cursor off: nothing at all.
  s->bound_tab = "7";
  s->cursor_enabled = false;
  EXPECT_FALSE(move_cursor(*s, {50, 50, 2, 2}));
  place_cursor(*s);
  hide_cursor(*s);
  press_cursor(*s, true);
  EXPECT_EQ(s.sent(), before);
  EXPECT_EQ(s->cursor_pos->x, 1);
}

TEST(OverlayExtension, ProbeAndGlow) {
  ExtensionScanner s;
  s->cursor_enabled = false;  // neither looks at the switch
  s.answers.set("scroll_probe", JsonValue{{"probe", {3, 4, 5}}});
  EXPECT_EQ(scroll_probe(*s, {0, 0, 10, 10}), JsonValue::parse("[3, 4, 5]"));
  EXPECT_EQ(s.last(), R"({"type":"scroll_probe","rect":[0.0,0.0,10.0,10.0],"tabId":7})");
  s.answers.set("scroll_probe", JsonValue{{"probe", "3,4"}});
  EXPECT_FALSE(scroll_probe(*s, {0, 0, 10, 10}));

  set_scrape_glow(*s, "12", true, false);
  EXPECT_EQ(s.last(), R"({"type":"cursor","op":"scrape_on","only":true,"tabId":12})");
  set_scrape_glow(*s, "x", false, true);
  EXPECT_EQ(s.last(), R"({"type":"cursor","op":"scrape_off","only":true,"tabId":null})");
}

TEST(BindExtension, SwitchFrontAndPrepare) {
  ExtensionScanner s;
  s.answers.set("tabs", JsonValue::parse(R"([{"id": 7, "url": "https://a.test/"}, {"id": 8, "url": "https://b.test/"}])"));
  ASSERT_TRUE(switch_tab(*s, "8", false).ok());
  EXPECT_EQ(s->bound_tab, "8");
  auto sent = s.peer.received();
  ASSERT_EQ(sent.size(), 3u);
  for (auto& r : sent) r.erase("id");
  EXPECT_EQ(sent[0].dump(), R"({"type":"tabs"})");
  EXPECT_EQ(sent[1].dump(), R"({"type":"activate","wait_load":false,"tabId":8})");
  EXPECT_EQ(sent[2].dump(), R"({"type":"glow"})");

  auto r = switch_tab(*s, "9", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "that tab is no longer open");
  EXPECT_EQ(s->bound_tab, "8");

  // Single-tab mode: no bringing to front; the glow names the bound tab.
  s->single_tab = true;
  const size_t before = s.sent();
  bring_to_front(*s, true);
  EXPECT_EQ(s.sent(), before);
  prepare_tab(*s);
  EXPECT_EQ(s.last(), R"({"type":"glow","tabId":8,"only":true})");
}

TEST(BindExtension, CloseAddressAndReopenedTabs) {
  ExtensionScanner s({R"({"type": "reopened", "from": 7, "to": 9})"});
  s.answers.set("tabs", JsonValue::parse(R"([{"id": 9, "url": "https://a.test/"}])"));
  s.answers.set("close_tab", JsonValue{{"closed", true}});
  auto closed = close_tab(s->bridge, 0, "9");
  ASSERT_TRUE(closed.ok());
  EXPECT_TRUE(*closed);
  EXPECT_EQ(s.last(), R"({"type":"close_tab","tabId":9})");
  s.answers.set("close_tab", JsonValue{{"closed", "yes"}});
  EXPECT_FALSE(*close_tab(s->bridge, 0, "9"));
  s.answers.set("close_tab", JsonValue{{"error", "no such tab"}});
  auto failed = close_tab(s->bridge, 0, "9");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "no such tab");

  EXPECT_EQ(target_url(*s, "9"), "https://a.test/");
  EXPECT_EQ(target_url(*s, "7"), "");

  // The extension said tab 7 came back as 9: the binding follows and waits
  // for the page; a second call finds nothing to follow and sends nothing.
  EXPECT_TRUE(wait_load(*s));
  EXPECT_EQ(s->bound_tab, "9");
  EXPECT_EQ(s.last(), R"({"type":"wait_load","timeoutMs":10000,"tabId":9})");
  const size_t before = s.sent();
  EXPECT_FALSE(wait_load(*s));
  EXPECT_EQ(s.sent(), before);
}

}  // namespace
}  // namespace agent
