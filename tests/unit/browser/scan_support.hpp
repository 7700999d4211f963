// Helpers of the page-scanner tests: a tab opened and prepared the way the
// scan orchestration prepares the bound tab, and the queue trimming it does
// before each scan.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "browser/cdp/connection.hpp"

namespace agent::test {

struct ScanTab {
  std::string target;
  std::string session;
};

inline JsonValue evaluate_in(CdpConnection& c, const std::string& session, const std::string& expression,
                             double time_limit = 20.0) {
  auto r = c.call("Runtime.evaluate",
                  JsonValue{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}},
                  session, time_limit);
  if (!r) {
    ADD_FAILURE() << expression << ": " << r.error().message;
    return JsonValue();
  }
  return (*r)["result"].value("value", JsonValue());
}

// Opens a blank tab, attaches, enables the domains a scan relies on, then
// loads `url` (so the page's own first requests are seen) and waits until it
// has loaded.
inline ScanTab open_scan_tab(CdpConnection& c, const std::string& url) {
  using namespace std::chrono_literals;
  auto created = c.call("Target.createTarget", JsonValue{{"url", "about:blank"}}, std::nullopt, 30.0);
  if (!created) {
    ADD_FAILURE() << created.error().message;
    return {};
  }
  ScanTab tab{(*created)["targetId"].get<std::string>(), ""};
  auto s = c.attach(tab.target);
  if (!s) {
    ADD_FAILURE() << s.error().message;
    return tab;
  }
  tab.session = *s;
  for (const char* m : {"Page.enable", "DOM.enable", "Accessibility.enable", "Network.enable"}) {
    auto r = c.call(m, JsonValue::object(), tab.session, 30.0);
    if (!r) ADD_FAILURE() << m << ": " << r.error().message;
  }
  auto nav = c.call("Page.navigate", JsonValue{{"url", url}}, tab.session, 30.0);
  if (!nav) ADD_FAILURE() << "Page.navigate: " << nav.error().message;
  const std::string want = "complete " + url;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = c.call("Runtime.evaluate",
                    JsonValue{{"expression", "document.readyState + ' ' + location.href"}, {"returnByValue", true}},
                    tab.session, 10.0);
    if (r && (*r)["result"].value("value", JsonValue()) == want) return tab;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "the tab never loaded " << url;
  return tab;
}

inline void close_scan_tab(CdpConnection& c, const ScanTab& tab) {
  (void)c.call("Target.closeTarget", JsonValue{{"targetId", tab.target}}, std::nullopt, 10.0);
  c.forget_target(tab.target);
}

// What the orchestration leaves in the queue when a scan starts: nothing, or
// only the network events when the page-settle wait asked to keep them.
inline void trim_queue_for_scan(CdpConnection& c, bool keep_network_events) {
  if (keep_network_events)
    c.keep_network_events_only();
  else
    c.clear_events();
}

}  // namespace agent::test
