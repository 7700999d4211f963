// A real headless Chromium with a scanner state and a controller around it,
// a temporary data folder installed as the host's data root, and helpers to
// open a fixture page as the bound, listed tab.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "browser/session/scanner_inner.hpp"
#include "browser/support/chromium.hpp"
#include "browser/support/page_server.hpp"
#include "common/host_hooks.hpp"
#include "controller/audit_test_support.hpp"
#include "controller/controller.hpp"

namespace agent::test {

class ScriptBrowser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    browser_ = new HeadlessChromium();
    pages_ = new PageServer();
  }
  static void TearDownTestSuite() {
    delete pages_;
    delete browser_;
    set_data_root_hook(nullptr);
  }

  void SetUp() override {
    const std::string root = root_.path();
    set_data_root_hook([root] { return std::optional<std::filesystem::path>(root); });
    std::filesystem::create_directories(root + "/web/browser");
    scanner_ = ScannerInner::create(root + "/web/browser", browser_->port(), std::nullopt, false);
    auto made = Controller::create(root, std::nullopt, false, scanner_, nullptr);
    ASSERT_TRUE(made.ok()) << made.error().message;
    controller_ = *made;
  }

  void TearDown() override {
    auto g = scanner_->lock();
    if (g && !opened_.empty()) {
      for (const auto& id : opened_)
        (void)(*g)->cdp.call("Target.closeTarget", JsonValue{{"targetId", id}}, std::nullopt, 5.0);
    }
  }

  // Opens `path` of the page server in a new tab, waits for its load, binds
  // it and numbers the tabs; answers the tab number.
  int64_t open_bound(const std::string& path) {
    auto g = scanner_->lock();
    ScannerInner& s = **g;
    auto created = s.cdp.call("Target.createTarget", JsonValue{{"url", pages_->url(path)}},
                              std::nullopt, 10.0);
    EXPECT_TRUE(created.ok()) << created.error().message;
    tab_id_ = (*created)["targetId"].get<std::string>();
    opened_.push_back(tab_id_);
    auto session = s.cdp.attach(tab_id_);
    EXPECT_TRUE(session.ok());
    session_ = *session;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = s.cdp.call("Runtime.evaluate",
                          JsonValue{{"expression", "location.href + ' ' + document.readyState"},
                                    {"returnByValue", true}},
                          session_, 5.0);
      if (r.ok() && (*r)["result"].value("value", "") == pages_->url(path) + " complete") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    s.bound_tab = tab_id_;
    (void)s.all_tabs_text();
    for (size_t i = 0; i < s.listed_tabs.size(); ++i)
      if (s.listed_tabs[i] == tab_id_) return static_cast<int64_t>(i + 1);
    ADD_FAILURE() << "the new tab is not listed";
    return 0;
  }

  // The value of an expression in the bound tab.
  JsonValue page(const std::string& expression) {
    auto g = scanner_->lock();
    auto r = (*g)->cdp.call("Runtime.evaluate",
                            JsonValue{{"expression", expression}, {"returnByValue", true}},
                            session_, 10.0);
    EXPECT_TRUE(r.ok()) << expression;
    return r.ok() ? (*r)["result"].value("value", JsonValue()) : JsonValue();
  }

  std::vector<JsonValue> audit() { return audit_lines(root_.audit_file()); }

  static HeadlessChromium* browser_;
  static PageServer* pages_;
  TempDir root_;
  ScannerHandle scanner_;
  std::shared_ptr<Controller> controller_;
  std::string tab_id_;
  std::string session_;
  std::vector<std::string> opened_;
};

inline HeadlessChromium* ScriptBrowser::browser_ = nullptr;
inline PageServer* ScriptBrowser::pages_ = nullptr;

}  // namespace agent::test
