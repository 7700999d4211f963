// Window fitting, the startup setting and new tabs against a scripted
// browser, for the cases a real one does not produce on demand. The real
// browser's side is in tests/e2e/test_launch.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "browser/launch/window.hpp"
#include "browser/support/fake_devtools.hpp"

namespace agent {
namespace {

using test::FakeDevtools;
using test::ws_read_json;
using test::ws_send_json;
using test::WsStream;

// Answers each command through `answer` (none: a browser error) and keeps
// every command it saw.
class ScriptedBrowser {
 public:
  using Answer = std::function<std::optional<JsonValue>(const std::string& method, const JsonValue& params)>;

  // Any HTTP path other than /json/list is answered with version info whose websocket URL points
  // back at this same port. fake_ is declared last, so it starts only after the members its
  // handlers use have been constructed.
  ScriptedBrowser(Answer answer, std::function<JsonValue()> pages = [] { return JsonValue::array(); })
      : answer_(std::move(answer)),
        pages_(std::move(pages)),
        fake_(
            [this](const std::string& path) {
              if (path == "/json/list") return FakeDevtools::json_response(pages_());
              return FakeDevtools::version_response("ws://127.0.0.1:" + std::to_string(fake_.port()) +
                                                    "/devtools/browser/scripted");
            },
            [this](WsStream& ws) { serve(ws); }) {}

  uint16_t port() const { return fake_.port(); }

  // Returns a copy taken under the lock, since serve records commands on the fake peer's own
  // thread.
  std::vector<JsonValue> commands() {
    std::lock_guard<std::mutex> lk(mu_);
    return commands_;
  }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& c : commands()) out.push_back(c["method"].get<std::string>());
    return out;
  }

 private:
  // Each command is recorded before it is answered. The reply echoes id and any sessionId, and a
  // null answer becomes error -32000.
  void serve(WsStream& ws) {
    while (true) {
      JsonValue cmd = ws_read_json(ws);
      {
        std::lock_guard<std::mutex> lk(mu_);
        commands_.push_back(cmd);
      }
      std::string method = cmd["method"];
      auto result = answer_(method, cmd.value("params", JsonValue::object()));
      JsonValue reply = {{"id", cmd["id"]}};
      if (cmd.contains("sessionId")) reply["sessionId"] = cmd["sessionId"];
      if (result) {
        reply["result"] = *result;
      } else {
        reply["error"] = {{"code", -32000}, {"message", "scripted refusal"}};
      }
      ws_send_json(ws, reply);
    }
  }

  std::mutex mu_;
  std::vector<JsonValue> commands_;
  Answer answer_;
  std::function<JsonValue()> pages_;
  FakeDevtools fake_;
};

// A browser with one page whose screen and window behave as given.
ScriptedBrowser::Answer window_script(JsonValue screen, int polls_until_normal) {
  // The poll count lives behind a shared_ptr, so every copy of the returned function shares one
  // counter. The target list puts a service worker before the page, so the code under test must
  // pick P1.
  auto polls = std::make_shared<int>(0);
  return [=](const std::string& m, const JsonValue&) -> std::optional<JsonValue> {
    if (m == "Target.getTargets")
      return JsonValue{{"targetInfos",
                        {{{"type", "service_worker"}, {"targetId", "SW"}}, {{"type", "page"}, {"targetId", "P1"}}}}};
    if (m == "Target.attachToTarget") return JsonValue{{"sessionId", "S1"}};
    if (m == "Runtime.evaluate") return JsonValue{{"result", {{"type", "object"}, {"value", screen}}}};
    if (m == "Browser.getWindowForTarget") return JsonValue{{"windowId", 7}};
    if (m == "Browser.getWindowBounds") {
      ++*polls;
      // The window reads "maximized" until the poll count reaches polls_until_normal.
      return JsonValue{{"bounds", {{"windowState", *polls >= polls_until_normal ? "normal" : "maximized"}}}};
    }
    // Every other command succeeds with an empty result, including Browser.setWindowBounds.
    return JsonValue::object();
  };
}

size_t count(const std::vector<std::string>& methods, const std::string& m) {
  return static_cast<size_t>(std::count(methods.begin(), methods.end(), m));
}

TEST(LaunchWindowPeer, FitsTheWindowOnceItReadsNormal) {
  struct Case { int polls_until_normal; size_t polls_made; };
  // Case{1,1}: the first poll already reads normal. Case{1000,20}: normal never comes, so polling
  // stops after 20 and the window is fitted anyway.
  for (auto c : {Case{1, 1}, Case{1000, 20}}) {
    ScriptedBrowser browser(window_script(JsonValue::parse("[0, 0, 1000, 800]"), c.polls_until_normal));
    fit_window_to_screen(browser.port());
    auto methods = browser.methods();
    EXPECT_EQ(count(methods, "Browser.getWindowBounds"), c.polls_made);
    std::vector<JsonValue> sets;
    for (const auto& cmd : browser.commands())
      if (cmd["method"] == "Browser.setWindowBounds") sets.push_back(cmd["params"]);
    ASSERT_EQ(sets.size(), 2u);
    // The first set restores the normal state, and the second applies the fitted bounds. For a
    // 1000x800 screen these are 900x720 at 49,39.
    EXPECT_EQ(sets[0].dump(), R"({"windowId":7,"bounds":{"windowState":"normal"}})");
    EXPECT_EQ(sets[1].dump(),
              R"({"windowId":7,"bounds":{"left":49,"top":39,"width":900,"height":720,"windowState":"normal"}})");
  }
}

TEST(LaunchWindowPeer, LeavesTheWindowAloneForASmallOrOddScreen) {
  // The screens are too narrow, too short, have a string height, or have five numbers. No
  // Browser.* command is sent at all, so the screen is judged before the window is looked up.
  for (const char* screen : {"[0, 0, 399, 1080]", "[0, 0, 1920, 299]", "[0, 0, 1920, \"1080\"]",
                             "[0, 0, 1920, 1080, 1]"}) {
    ScriptedBrowser browser(window_script(JsonValue::parse(screen), 1));
    fit_window_to_screen(browser.port());
    // rfind with position 0 tests whether m starts with "Browser.".
    for (const auto& m : browser.methods()) EXPECT_NE(m.rfind("Browser.", 0), 0u) << screen << " " << m;
  }
}

TEST(LaunchWindowPeer, SettingsTabIsClosedWhenAttachingFails) {
  ScriptedBrowser browser([](const std::string& m, const JsonValue&) -> std::optional<JsonValue> {
    if (m == "Target.createTarget") return JsonValue{{"targetId", "SET"}};
    if (m == "Target.attachToTarget") return std::nullopt;
    return JsonValue::object();
  });
  set_restore_on_startup(browser.port());
  auto commands = browser.commands();
  // The commands are create, the refused attach, then close: the settings tab opened in the
  // background is closed by the same target id.
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0]["params"].dump(), R"({"url":"chrome://settings/","background":true})");
  EXPECT_EQ(commands[2]["method"], "Target.closeTarget");
  EXPECT_EQ(commands[2]["params"].dump(), R"({"targetId":"SET"})");
}

TEST(LaunchWindowPeer, OpenTabFailures) {
  auto created = [](JsonValue reply) {
    return [reply](const std::string& m, const JsonValue&) -> std::optional<JsonValue> {
      if (m == "Target.createTarget") return reply;
      return JsonValue::object();
    };
  };
  {
    // An empty target id is treated the same as none.
    ScriptedBrowser browser(created(JsonValue{{"targetId", ""}}));
    auto r = open_tab(browser.port(), "about:blank");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Chrome did not return the new tab's target id");
  }
  {
    ScriptedBrowser browser([](const std::string&, const JsonValue&) { return std::optional<JsonValue>(); });
    auto r = open_tab(browser.port(), "about:blank");
    ASSERT_FALSE(r.ok());
    // Every command is refused; only the start of the message is fixed, and the browser's error
    // text follows it.
    EXPECT_EQ(r.error().message.rfind("could not open a tab on port " + std::to_string(browser.port()) +
                                          ": Target.createTarget -> ",
                                      0),
              0u)
        << r.error().message;
  }
  {
    // Listed only as a non-page target: it never appears as a tab.
    ScriptedBrowser browser(created(JsonValue{{"targetId", "T9"}}), [] {
      // T9 is listed, but its type is not "page", so open_tab keeps waiting and then gives up.
      return JsonValue::parse(R"([{"type": "other", "id": "T9"}])");
    });
    auto r = open_tab(browser.port(), "https://example.test/");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "opened tab T9 on port " + std::to_string(browser.port()) + " but it never appeared");
    EXPECT_EQ(browser.commands()[0]["params"].dump(), R"({"url":"https://example.test/","background":true})");
  }
}

TEST(LaunchWindowPeer, OpenTabWaitsForTheListToShowIt) {
  auto start = std::chrono::steady_clock::now();
  ScriptedBrowser browser(
      [](const std::string& m, const JsonValue&) -> std::optional<JsonValue> {
        if (m == "Target.createTarget") return JsonValue{{"targetId", "T2"}};
        return JsonValue::object();
      },
      [start] {
        // T2 appears in the list only after 600 ms, so open_tab must keep polling /json/list past
        // that point to succeed.
        bool shown = std::chrono::steady_clock::now() - start > std::chrono::milliseconds(600);
        return shown ? JsonValue::parse(R"([{"type": "page", "id": "T1"}, {"type": "page", "id": "T2"}])")
                     : JsonValue::parse(R"([{"type": "page", "id": "T1"}])");
      });
  auto r = open_tab(browser.port(), "about:blank");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, "T2");
}

TEST(LaunchWindowPeer, EnsureTabOpensOnlyWhenNoPageIsListed) {
  struct Case { const char* list; bool opens; };
  // A service worker is not a page, so a tab is opened; ensure_tab returns true only when it
  // opened one.
  for (auto c : {Case{R"([{"type": "page", "id": "A"}])", false},
                 Case{R"([{"type": "service_worker", "id": "W"}])", true}}) {
    bool created = false;
    std::mutex mu;
    ScriptedBrowser browser(
        [&](const std::string& m, const JsonValue&) -> std::optional<JsonValue> {
          if (m == "Target.createTarget") {
            // created is shared by the answer and list handlers, which run on the fake peer's
            // threads, so both handlers take mu before touching it.
            std::lock_guard<std::mutex> lk(mu);
            created = true;
            return JsonValue{{"targetId", "NEW"}};
          }
          return JsonValue::object();
        },
        [&] {
          std::lock_guard<std::mutex> lk(mu);
          if (!created) return JsonValue::parse(c.list);
          return JsonValue::parse(R"([{"type": "page", "id": "NEW"}])");
        });
    auto r = ensure_tab(browser.port());
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, c.opens) << c.list;
    // List requests go over HTTP and aren't recorded, so zero commands means no websocket command
    // was sent at all.
    EXPECT_EQ(browser.commands().size(), c.opens ? 1u : 0u) << c.list;
  }
}

}  // namespace
}  // namespace agent
