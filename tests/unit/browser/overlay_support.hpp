// Shared pieces of the overlay and binding tests against a real headless
// Chromium: a scanner state over the browser's port using the repository's
// own overlay files, and tabs opened in windows of their own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "browser/cdp/http.hpp"
#include "browser/session/scanner_inner.hpp"
#include "browser/support/chromium.hpp"
#include "browser/support/page_server.hpp"

namespace overlay_test {

using agent::CdpConnection;
using agent::JsonValue;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The host package's browser folder, holding glow/glow.css and glow/glow.js.
inline std::filesystem::path repo_browser_dir() {
  return std::filesystem::path(AGENT_SOURCE_DIR) / "host" / "Vornesk" / "web" / "browser";
}

// A scanner state, locked for the test's life.
class LockedScanner {
 public:
  explicit LockedScanner(uint16_t port, bool single_tab = false)
      : handle_(agent::ScannerInner::create(repo_browser_dir(), port, std::nullopt, single_tab)),
        guard_(agent::lock_scanner_state(handle_).value()) {}
  agent::ScannerInner& operator*() { return *guard_; }
  agent::ScannerInner* operator->() { return &*guard_; }

 private:
  agent::ScannerHandle handle_;
  agent::ScannerState::Guard guard_;
};

// The value of an expression in a tab (null on failure, which is reported).
inline JsonValue eval(CdpConnection& cdp, const std::string& tab, const std::string& expression) {
  auto session = cdp.attach(tab);
  if (!session) {
    ADD_FAILURE() << "attach: " << session.error().message;
    return nullptr;
  }
  auto r = cdp.call("Runtime.evaluate", JsonValue{{"expression", expression}, {"returnByValue", true}},
                    *session, 20.0);
  if (!r) {
    ADD_FAILURE() << expression << ": " << r.error().message;
    return nullptr;
  }
  return (*r)["result"].value("value", JsonValue());
}

// Waits until the tab's document is complete at `url` (busy machines start
// renderers slowly).
inline void wait_loaded(CdpConnection& cdp, const std::string& tab, const std::string& url) {
  auto session = cdp.attach(tab);
  ASSERT_TRUE(session.ok()) << session.error().message;
  const std::string want = "complete " + url;
  auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    auto r = cdp.call("Runtime.evaluate",
                      JsonValue{{"expression", "document.readyState + ' ' + location.href"},
                                {"returnByValue", true}},
                      *session, 10.0);
    if (r && (*r)["result"].value("value", JsonValue()) == want) return;
    std::this_thread::sleep_for(20ms);
  }
  FAIL() << "the tab never loaded " << url;
}

// Opens a tab on `url` (in a new window when asked), waits for its page and
// answers its target id.
inline std::string open_page(CdpConnection& cdp, const std::string& url, bool new_window = false) {
  JsonValue params{{"url", url}};
  if (new_window) params["newWindow"] = true;
  auto created = cdp.call("Target.createTarget", params, std::nullopt, 20.0);
  if (!created) {
    ADD_FAILURE() << created.error().message;
    return {};
  }
  std::string id = (*created)["targetId"].get<std::string>();
  wait_loaded(cdp, id, url);
  return id;
}

inline void close_page(CdpConnection& cdp, const std::string& tab) {
  (void)cdp.call("Target.closeTarget", JsonValue{{"targetId", tab}}, std::nullopt, 10.0);
}

}  // namespace overlay_test
