// Scans in DevTools mode whose bound tab goes away while its page is read,
// against a scripted browser: a tab that closes (or is already gone when the
// read attaches) is met as one gone before the scan, so the same scan binds a
// live tab and reads it; a tab whose renderer crashes is replaced as a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "browser/scanner/scan.hpp"
#include "browser/support/fake_devtools.hpp"
#include "session_support.hpp"

using namespace agent;
using test::FakeDevtools;

namespace {

// How the bound tab P goes away during the read.
enum class Away { kClosesDuringRead, kGoneAtAttach, kCrashesDuringRead };

// Two page tabs: P on a web page (bound), then B, blank. Every command is
// answered with an empty result unless the script says otherwise; P's page
// goes away when its snapshot is asked for (or when it is attached).
class TwoTabBrowser {
 public:
  explicit TwoTabBrowser(Away away)
      : away_(away),
        peer_([this](const std::string& path) { return http(path); },
              [this](test::WsStream& ws) {
                for (;;)
                  for (const JsonValue& frame : answer(test::ws_read_json(ws))) test::ws_send_json(ws, frame);
              }) {}

  uint16_t port() const { return peer_.port(); }
  // "method@session" of every command, in arrival order.
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> lk(mu_);
    return commands_;
  }
  std::vector<std::string> closed() {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }

 private:
  std::string http(const std::string& path) {
    std::lock_guard<std::mutex> lk(mu_);
    if (path == "/json/version")
      return FakeDevtools::version_response("ws://127.0.0.1:" + std::to_string(peer_.port()) + "/devtools/browser/x");
    if (path == "/json/list") return FakeDevtools::json_response(tabs_);
    if (path.rfind("/json/close/", 0) == 0) {
      closed_.push_back(path.substr(12));
      drop(path.substr(12));
      return FakeDevtools::json_response("Target is closing");
    }
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  }

  void drop(const std::string& id) {
    JsonValue kept = JsonValue::array();
    for (const JsonValue& t : tabs_)
      if (t["id"] != id) kept.push_back(t);
    tabs_ = std::move(kept);
  }
  const JsonValue* tab(const std::string& id) const {
    for (const JsonValue& t : tabs_)
      if (t["id"] == id) return &t;
    return nullptr;
  }

  std::vector<JsonValue> answer(const JsonValue& command) {
    std::lock_guard<std::mutex> lk(mu_);
    const JsonValue id = command["id"];
    const std::string method = command.value("method", "");
    const std::string session = command.value("sessionId", "");
    const JsonValue params = command.value("params", JsonValue::object());
    commands_.push_back(method + "@" + session);
    auto result = [&](JsonValue r) {
      JsonValue reply{{"id", id}, {"result", std::move(r)}};
      if (!session.empty()) reply["sessionId"] = session;
      return std::vector<JsonValue>{std::move(reply)};
    };
    auto no_target = [&] {
      return std::vector<JsonValue>{
          {{"id", id}, {"error", {{"code", -32602}, {"message", "No target with given id found"}}}}};
    };

    if (method == "Target.attachToTarget") {
      const std::string target = params.value("targetId", "");
      if (target == "P" && away_ == Away::kGoneAtAttach) drop("P");
      if (!tab(target)) return no_target();
      return result({{"sessionId", "S-" + target}});
    }
    if (method == "Target.createTarget") {
      tabs_.push_back({{"id", "N"}, {"type", "page"}, {"url", params.value("url", "")}, {"title", ""}});
      return result({{"targetId", "N"}});
    }
    if (method == "Target.getTargetInfo") {
      const JsonValue* t = tab(params.value("targetId", ""));
      if (!t) return no_target();
      return result({{"targetInfo", {{"targetId", (*t)["id"]}, {"url", (*t)["url"]}}}});
    }
    if (session == "S-P" && p_away_) return {};  // nobody answers for a page that is gone
    if (session == "S-P" && method == "DOMSnapshot.captureSnapshot") {
      p_away_ = true;
      if (away_ == Away::kCrashesDuringRead)
        return {{{"method", "Inspector.targetCrashed"}, {"params", JsonValue::object()}, {"sessionId", "S-P"}}};
      drop("P");
      return {{{"method", "Target.detachedFromTarget"}, {"params", {{"sessionId", "S-P"}, {"targetId", "P"}}}}};
    }
    if (method == "Page.captureScreenshot") return result({{"data", "/9j/"}});
    return result(JsonValue::object());
  }

  const Away away_;
  std::mutex mu_;
  JsonValue tabs_ = JsonValue::array({
      {{"id", "P"}, {"type", "page"}, {"url", "https://p.test/popup"}, {"title", "Popup"}},
      {{"id", "B"}, {"type", "page"}, {"url", "about:blank"}, {"title", ""}},
  });
  bool p_away_ = false;
  std::vector<std::string> commands_;
  std::vector<std::string> closed_;
  FakeDevtools peer_;
};

size_t times_seen(const std::vector<std::string>& items, const std::string& item) {
  return static_cast<size_t>(std::count(items.begin(), items.end(), item));
}

class TabAwayDuringRead : public ::testing::TestWithParam<Away> {};

TEST_P(TabAwayDuringRead, TheSameScanReadsALiveTab) {
  TwoTabBrowser browser(GetParam());
  bridge_test::TempDir tmp;
  auto handle = ScannerInner::create(session_test::make_web(tmp.path(), ""), browser.port(), std::nullopt, false);
  auto locked = lock_scanner_state(handle);
  ASSERT_TRUE(locked.ok());
  ScannerInner& s = **locked;
  s.bound_tab = "P";

  auto text = scan_with_recovery(s);
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_NE(text->find("interactive"), std::string::npos);
  const std::vector<std::string> commands = browser.commands();

  if (GetParam() == Away::kCrashesDuringRead) {
    // A crash stays a crash: the tab is closed and its page opened again in
    // a new tab, which is read, and the agent is told.
    EXPECT_EQ(s.bound_tab, std::optional<std::string>("N"));
    EXPECT_EQ(browser.closed(), std::vector<std::string>{"P"});
    EXPECT_EQ(times_seen(commands, "DOMSnapshot.captureSnapshot@S-N"), 1u);
    ASSERT_EQ(s.cdp.notices().size(), 1u);
    EXPECT_NE(s.cdp.notices().back().find("crashed (its renderer died)"), std::string::npos);
  } else {
    // A tab that closed is no crash: nothing is replaced or told, the blank
    // tab is bound and read in the same scan.
    EXPECT_EQ(s.bound_tab, std::optional<std::string>("B"));
    EXPECT_TRUE(browser.closed().empty());
    EXPECT_EQ(times_seen(commands, "Target.createTarget@"), 0u);
    EXPECT_EQ(times_seen(commands, "DOMSnapshot.captureSnapshot@S-B"), 1u);
    EXPECT_TRUE(s.cdp.notices().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Orchestration, TabAwayDuringRead,
                         ::testing::Values(Away::kClosesDuringRead, Away::kGoneAtAttach,
                                           Away::kCrashesDuringRead),
                         [](const auto& info) {
                           switch (info.param) {
                             case Away::kClosesDuringRead: return "ClosesDuringRead";
                             case Away::kGoneAtAttach: return "GoneAtAttach";
                             case Away::kCrashesDuringRead: return "CrashesDuringRead";
                           }
                           return "";
                         });

}  // namespace
