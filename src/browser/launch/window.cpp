// The DevTools side of window fitting, the startup setting and new tabs.
#include <chrono>
#include <thread>

#include "browser/cdp/connection.hpp"
#include "browser/cdp/http.hpp"
#include "browser/launch/window.hpp"

namespace agent {
namespace {

// The request limit passed to every DevTools call in this file; each operation waits at most this
// long for any single reply.
constexpr double kRequestSeconds = 5.0;

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// Takes the first target of type "page", reads the screen's available area from inside that page,
// and sizes the window that holds it. Any failed step returns at once, leaving the window as it
// was.
void fit_window_to_screen(uint16_t port) {
  CdpConnection cdp(port);
  auto targets = cdp.call("Target.getTargets", JsonValue::object(), std::nullopt, kRequestSeconds);
  if (!targets.ok()) return;
  std::string target_id;
  bool found = false;
  if (auto infos = targets->find("targetInfos"); infos != targets->end() && infos->is_array()) {
    for (const auto& info : *infos) {
      if (!info.is_object()) continue;
      auto type = info.find("type");
      if (type == info.end() || *type != "page") continue;
      auto id = info.find("targetId");
      // A first page target without a string id ends the fitting; later page targets are not
      // tried.
      if (id == info.end() || !id->is_string()) return;
      target_id = id->get<std::string>();
      found = true;
      break;
    }
  }
  if (!found) return;
  // The screen's numbers exist only inside the page, so the evaluation needs a session attached to
  // that target.
  auto session = cdp.attach(target_id);
  if (!session.ok()) return;

  JsonValue eval = {
      {"expression", "[screen.availLeft, screen.availTop, screen.availWidth, screen.availHeight]"},
      {"returnByValue", true}};
  auto screen = cdp.call("Runtime.evaluate", std::move(eval), *session, kRequestSeconds);
  if (!screen.ok()) return;
  const JsonValue* value = evaluated_value(*screen);
  if (!value) return;
  auto area = screen_area_from(*value);
  if (!area) return;
  // Example: an area of 1920 x 1080 at 0, 0 gives left 95, top 53, width 1728 and height 972. An
  // area under 400 x 300, or anything other than four numbers, returns here.
  auto bounds = fitted_window_bounds((*area)[0], (*area)[1], (*area)[2], (*area)[3]);
  if (!bounds) return;

  auto window = cdp.call("Browser.getWindowForTarget", JsonValue{{"targetId", target_id}},
                         std::nullopt, kRequestSeconds);
  if (!window.ok()) return;
  // The window id is kept as whatever JSON value the reply holds and passed back unchanged in the
  // calls below.
  auto window_id = window->find("windowId");
  if (window_id == window->end()) return;
  JsonValue id = *window_id;

  // Out of the maximized (or full-screen) state first: a maximized window
  // ignores a size.
  JsonValue normal = {{"windowId", id}, {"bounds", {{"windowState", "normal"}}}};
  if (!cdp.call("Browser.setWindowBounds", std::move(normal), std::nullopt, kRequestSeconds).ok())
    return;
  // Polls up to 20 times, 50 ms apart, for the window to report state "normal". A failed poll
  // returns without sizing. When the state never changes, the sizing below is still sent after the
  // last poll.
  for (int i = 0; i < 20; ++i) {
    auto now = cdp.call("Browser.getWindowBounds", JsonValue{{"windowId", id}}, std::nullopt,
                        kRequestSeconds);
    if (!now.ok()) return;
    const JsonValue* state = nullptr;
    if (auto b = now->find("bounds"); b != now->end() && b->is_object()) {
      if (auto s = b->find("windowState"); s != b->end()) state = &*s;
    }
    if (state && *state == "normal") break;
    pause_ms(50);
  }
  // "normal" is sent again with the bounds. The reply of this last call is not checked.
  JsonValue sized = {{"windowId", id},
                     {"bounds",
                      {{"left", bounds->left},
                       {"top", bounds->top},
                       {"width", bounds->width},
                       {"height", bounds->height},
                       {"windowState", "normal"}}}};
  (void)cdp.call("Browser.setWindowBounds", std::move(sized), std::nullopt, kRequestSeconds);
}

void set_restore_on_startup(uint16_t port) {
  CdpConnection cdp(port);
  auto created = cdp.call("Target.createTarget",
                          JsonValue{{"url", "chrome://settings/"}, {"background", true}},
                          std::nullopt, kRequestSeconds);
  if (!created.ok()) return;
  auto id_it = created->find("targetId");
  if (id_it == created->end() || !id_it->is_string()) return;
  std::string target_id = id_it->get<std::string>();
  // Captures cdp and target_id by reference, so it is only called while this function is still
  // running.
  auto close_tab = [&] {
    (void)cdp.call("Target.closeTarget", JsonValue{{"targetId", target_id}}, std::nullopt,
                   kRequestSeconds);
  };
  auto session = cdp.attach(target_id);
  if (!session.ok()) {
    close_tab();
    return;
  }
  // The settings page's private API appears once the page has loaded.
  for (int i = 0; i < 50; ++i) {
    // Up to 50 probes, 100 ms apart. A failed probe counts as a false one. After the last probe
    // the preference is set anyway.
    JsonValue probe = {{"expression", "typeof chrome !== 'undefined' && !!chrome.settingsPrivate"},
                       {"returnByValue", true}};
    auto ready = cdp.call("Runtime.evaluate", std::move(probe), *session, kRequestSeconds);
    if (ready.ok()) {
      const JsonValue* value = evaluated_value(*ready);
      if (value && *value == true) break;
    }
    pause_ms(100);
  }
  // The Promise resolves with the value setPref passes to its callback. awaitPromise makes the
  // call wait for it within the request limit.
  JsonValue set_pref = {
      {"expression",
       "new Promise(r => chrome.settingsPrivate.setPref('session.restore_on_startup', 5, '', ok "
       "=> r(ok)))"},
      {"awaitPromise", true},
      {"returnByValue", true}};
  (void)cdp.call("Runtime.evaluate", std::move(set_pref), *session, kRequestSeconds);
  close_tab();
}

Result<std::string> open_tab(uint16_t port, const std::string& url) {
  JsonValue reply;
  {
    // The connection lives only in this block, so it is closed before the page list is polled
    // below.
    CdpConnection cdp(port);
    auto created = cdp.call("Target.createTarget", JsonValue{{"url", url}, {"background", true}},
                            std::nullopt, kRequestSeconds);
    if (!created.ok()) {
      return make_error("could not open a tab on port " + std::to_string(port) + ": " +
                        created.error().message);
    }
    reply = std::move(*created);
  }
  std::string target_id;
  if (reply.is_object()) {
    auto id = reply.find("targetId");
    if (id != reply.end() && id->is_string()) target_id = id->get<std::string>();
  }
  // The id is also empty when the reply is not an object or its targetId is not a string.
  if (target_id.empty()) return make_error("Chrome did not return the new tab's target id");
  // Polls up to 20 times, 250 ms apart, comparing each listed page's "id" with the new target id.
  for (int i = 0; i < 20; ++i) {
    for (const auto& page : list_page_targets(port)) {
      auto id = page.find("id");
      if (id != page.end() && id->is_string() && id->get<std::string>() == target_id)
        return target_id;
    }
    pause_ms(250);
  }
  return make_error("opened tab " + target_id + " on port " + std::to_string(port) +
                    " but it never appeared");
}

// A non-empty page list answers false without opening anything. Otherwise a failure of open_tab is
// passed on unchanged.
Result<bool> ensure_tab(uint16_t port) {
  if (!list_page_targets(port).empty()) return false;
  auto opened = open_tab(port, "about:blank");
  if (!opened.ok()) return std::move(opened).error();
  return true;
}

}  // namespace agent
