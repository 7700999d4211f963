// The gate reading live tabs of a real headless Chromium: the address comes
// from the browser at the moment of the check, so the origin follows the tab
// across navigations, and browser and file pages are refused.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "browser/cdp/connection.hpp"
#include "browser/support/chromium.hpp"
#include "browser/support/page_server.hpp"
#include "controller/audit_test_support.hpp"
#include "controller/safety/guardrails_check.hpp"

namespace agent {
namespace {

using namespace std::chrono_literals;
using test::HeadlessChromium;
using test::PageServer;
using test::TempDir;

class LiveGate : public ::testing::Test {
 protected:
  void SetUp() override {
    shop_.route("/shop", "<!doctype html><title>shop</title><p>cart</p>");
    elsewhere_.route("/elsewhere", "<!doctype html><title>elsewhere</title>");
  }

  // Opens a tab on `url` and waits until the browser reports that address.
  std::string open_tab(const std::string& url) {
    auto created = conn_.call("Target.createTarget", JsonValue{{"url", url}}, std::nullopt, 10.0);
    if (!created) {
      ADD_FAILURE() << created.error().message;
      return "";
    }
    std::string id = (*created)["targetId"].get<std::string>();
    wait_for_address(id, url);
    return id;
  }

  void wait_for_address(const std::string& id, const std::string& url) {
    auto listed = test::wait_tab_listed(browser_->port(), id, url, "");
    EXPECT_TRUE(listed) << listed.seen;
  }

  // The gate for tab [2] of {other, bound}, the bound tab's address read
  // from the browser as the scanner does under its lock.
  Result<AuditRecord> gate(const std::string& bound, const std::string& script = "return 1") {
    GateReading reading =
        read_gate_state(false, bound, {"other-tab", bound}, false, 2,
                        [&](const std::string& id) { return devtools_target_url(conn_, id); });
    return run_script_precheck(reading, 2, script, std::string(root_.path()));
  }

  static void SetUpTestSuite() { browser_ = new HeadlessChromium(); }
  static void TearDownTestSuite() {
    delete browser_;
    browser_ = nullptr;
  }
  static HeadlessChromium* browser_;

  PageServer shop_;
  PageServer elsewhere_;
  CdpConnection conn_{browser_->port()};
  TempDir root_;
};
HeadlessChromium* LiveGate::browser_ = nullptr;

TEST_F(LiveGate, OriginFollowsTheTab) {
  const std::string tab = open_tab(shop_.url("/shop"));
  auto first = gate(tab);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->origin, "http://127.0.0.1:" + std::to_string(shop_.port()));
  EXPECT_EQ(first->mode, kAuditModePort);

  auto session = conn_.attach(tab);
  ASSERT_TRUE(session.ok()) << session.error().message;
  const std::string next = elsewhere_.url("/elsewhere?q=1");
  ASSERT_TRUE(conn_.call("Page.navigate", JsonValue{{"url", next}}, *session, 10.0).ok());
  wait_for_address(tab, next);
  auto second = gate(tab);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(second->origin, "http://127.0.0.1:" + std::to_string(elsewhere_.port()));

  // Both servers are on 127.0.0.1: one site, whatever the port.
  EXPECT_TRUE(gate(tab, "return fetch('" + shop_.url("/shop") + "')").ok());
  auto away = gate(tab, "return fetch('http://localhost:" + std::to_string(shop_.port()) + "/')");
  ASSERT_FALSE(away.ok());
  EXPECT_EQ(away.error().message.rfind("run_script refused: the script sends data to another site "
                                       "(localhost:",
                                       0),
            0u)
      << away.error().message;
}

TEST_F(LiveGate, BlankBrowserAndFilePages) {
  const std::string blank = open_tab("about:blank");
  auto on_blank = gate(blank);
  ASSERT_TRUE(on_blank.ok()) << on_blank.error().message;
  EXPECT_EQ(on_blank->origin, "about:blank");

  const std::string file_path = root_.path() + "/page.html";
  std::ofstream(file_path) << "<!doctype html><title>local</title>";
  const std::string file_tab = open_tab("file://" + file_path);
  auto on_file = gate(file_tab);
  ASSERT_FALSE(on_file.ok());
  EXPECT_EQ(on_file.error().message,
            "run_script works on web pages only - this tab is a file: page (local files and "
            "browser pages are never read this way)");

  const std::string browser_page = open_tab("chrome://version/");
  auto on_browser_page = gate(browser_page);
  ASSERT_FALSE(on_browser_page.ok());
  EXPECT_EQ(on_browser_page.error().message,
            "run_script works on web pages only - this tab is a chrome: page (local files and "
            "browser pages are never read this way)");

  // A tab the browser does not know: the address cannot be read.
  EXPECT_EQ(devtools_target_url(conn_, "no-such-target"), "");
  auto unknown = gate("no-such-target");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message,
            "run_script is not available right now: the tab's address could not be read");

  auto lines = test::audit_lines(root_.audit_file());
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_EQ(line["outcome"], "refused");
    EXPECT_EQ(line["origin"], "");
    EXPECT_EQ(line["mode"], "port");
  }
}

}  // namespace
}  // namespace agent
