// The settle wait in a real headless Chromium: a quiet page, one that keeps
// changing, endless and finite animations, changes inside the agent's
// overlay, and no bound tab.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "controller/audit_test_support.hpp"
#include "browser/cdp/http.hpp"
#include "browser/launch/window.hpp"
#include "browser/support/chromium.hpp"
#include "browser/support/page_server.hpp"
#include "controller/controller.hpp"

using namespace agent;
using namespace std::chrono_literals;

namespace {

// A page that changes #n just before every timer callback of the page runs,
// the settle wait's own checks included, and lets that callback run only
// after mutation observers have seen the change. So the wait meets a change
// at every look, however late a loaded machine runs its timers: what it
// answers depends on where the change is, not on timing.
std::string busy_page(const std::string& title, const std::string& body) {
  return "<!doctype html><title>" + title + "</title>" + body +
         "<script>(function () {"
         "  var plain = window.setTimeout;"
         "  window.setTimeout = function (callback, ms) {"
         "    var rest = Array.prototype.slice.call(arguments, 2);"
         "    return plain(function () {"
         "      var n = document.getElementById('n');"
         "      n.textContent = +n.textContent + 1;"
         "      queueMicrotask(function () { callback.apply(null, rest); });"
         "    }, ms);"
         "  };"
         "})();</script>";
}

class SettleChromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pages_ = new test::PageServer();
    pages_->route("/quiet", "<!doctype html><title>quiet</title><p>nothing moves here</p>");
    pages_->route("/mutating", busy_page("mutating", "<p id=n>0</p>"));
    pages_->route("/spinner",
                  "<!doctype html><title>spinner</title><style>@keyframes spin { to { transform: rotate(360deg); } }"
                  "#s { width: 20px; height: 20px; background: red; animation: spin 1s linear infinite; }</style>"
                  "<div id=s></div>");
    pages_->route("/long-animation",
                  "<!doctype html><title>long-animation</title><style>@keyframes grow { to { width: 300px; } }"
                  "#s { width: 20px; height: 20px; background: red; animation: grow 5s linear 1; }</style>"
                  "<div id=s></div>");
    pages_->route("/overlay-busy", busy_page("overlay-busy", "<div data-Vornesk=overlay><p id=n>0</p></div>"));
    browser_ = new test::HeadlessChromium();
  }
  static void TearDownTestSuite() {
    delete browser_;
    delete pages_;
  }

  void SetUp() override {
    handle_ = ScannerInner::create(std::filesystem::path(tmp_.path()) / "web" / "browser", browser_->port(),
                                   std::nullopt, false);
  }

  // Binds a new tab showing the page once the page list shows its title.
  void bind(const std::string& path) {
    auto id = open_tab(browser_->port(), pages_->url(path));
    ASSERT_TRUE(id.ok()) << id.error().message;
    const std::string title = path.substr(1);
    bool loaded = false;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; !loaded && std::chrono::steady_clock::now() < deadline;) {
      for (const auto& t : list_page_targets(browser_->port()))
        if (t.value("id", "") == *id && t.value("title", "") == title) loaded = true;
      if (!loaded) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(loaded) << path;
    (**lock_scanner_state(handle_)).bound_tab = *id;
  }

  // The reason word of the settle answer ("quiet" or "cap").
  std::string settle_reason() {
    auto answer = wait_page_settled(handle_);
    if (!answer) return "none";
    EXPECT_TRUE(answer->ends_with("ms")) << *answer;
    last_answer_ = *answer;
    return answer->substr(0, answer->find(' '));
  }
  std::string last_answer_;

  static test::HeadlessChromium* browser_;
  static test::PageServer* pages_;
  test::TempDir tmp_;
  ScannerHandle handle_;
};

test::HeadlessChromium* SettleChromium::browser_ = nullptr;
test::PageServer* SettleChromium::pages_ = nullptr;

TEST_F(SettleChromium, AnswersByWhatThePageDoes) {
  struct Case {
    const char* path;
    const char* reason;
  };
  for (const Case& c : {Case{"/quiet", "quiet"}, Case{"/mutating", "cap"}, Case{"/spinner", "quiet"},
                        Case{"/long-animation", "cap"}, Case{"/overlay-busy", "quiet"}}) {
    bind(c.path);
    EXPECT_EQ(settle_reason(), c.reason) << c.path << " answered " << last_answer_;
    auto state = lock_scanner_state(handle_);
    EXPECT_TRUE((**state).keep_network_events);
    (**state).keep_network_events = false;
  }
}

TEST_F(SettleChromium, NoBoundTabAnswersNoneButKeepsTheNetworkEvents) {
  EXPECT_EQ(wait_page_settled(handle_), std::nullopt);
  EXPECT_TRUE((**lock_scanner_state(handle_)).keep_network_events);
  EXPECT_EQ(wait_page_settled(nullptr), std::nullopt);
}

}  // namespace
