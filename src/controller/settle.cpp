// The settle wait after a page-changing action: a promise evaluated in the
// bound tab resolves once the document has gone a quiet stretch without a
// change or a running finite animation outside the agent's overlay, or at the
// cap. In extension mode the extension waits in the page instead.
#include <string>

#include "controller/controller.hpp"

namespace agent {

namespace {

// The page counts as settled after this many milliseconds with no outside mutation or running
// finite animation; kCapMs bounds the whole wait in the page.
constexpr int kQuietMs = 80;
constexpr int kCapMs = 600;
// This is the limit handed to the DevTools evaluate call by wait_page_settled; it is separate from
// the in-page cap.
constexpr double kEvaluateLimit = 1.5;

// The promise resolves to a reason and the elapsed time, such as "quiet 143ms" or "cap 600ms".
// Infinite animations are skipped, since they would hold off quiet until the cap. A running
// animation resets the quiet start and rechecks after 30 ms. Otherwise the next check lands when
// the window would end, at least 10 ms away: with last 50 ms ago, that is 80 − 50 = 30 ms. The
// first check waits one frame. The done flag lets finish resolve only once, whether called from
// check or from the CAP+50 backstop timer.
std::string settle_script(int quiet_ms, int cap_ms) {
  return "new Promise(function (resolve) {\n"
         "  var QUIET = " + std::to_string(quiet_ms) + ", CAP = " + std::to_string(cap_ms) + ";\n" +
         R"JS(  var t0 = performance.now(), last = t0, done = false, check_timer = null, observer = null;
  var layer = document.querySelector('[data-Vornesk="overlay"]');
  function outside(node) { return !layer || !node || !layer.contains(node); }
  function finish(reason) {
    if (done) return;
    done = true;
    if (observer) observer.disconnect();
    if (check_timer !== null) clearTimeout(check_timer);
    resolve(reason + ' ' + Math.round(performance.now() - t0) + 'ms');
  }
  function animating() {
    try {
      if (typeof document.getAnimations !== 'function') return false;
      var list = document.getAnimations();
      for (var i = 0; i < list.length; i++) {
        var a = list[i];
        if (a.playState !== 'running') continue;
        var effect = a.effect;
        if (effect && effect.target && !outside(effect.target)) continue;
        var timing = effect && effect.getTiming ? effect.getTiming() : null;
        if (timing && timing.iterations === Infinity) continue;
        return true;
      }
    } catch (e) {}
    return false;
  }
  function check() {
    check_timer = null;
    if (done) return;
    var now = performance.now();
    if (now - t0 >= CAP) return finish('cap');
    if (animating()) { last = now; check_timer = setTimeout(check, 30); return; }
    if (now - last >= QUIET) return finish('quiet');
    check_timer = setTimeout(check, Math.max(10, QUIET - (now - last)));
  }
  try {
    observer = new MutationObserver(function (records) {
      for (var i = 0; i < records.length; i++) {
        if (outside(records[i].target)) { last = performance.now(); return; }
      }
    });
    observer.observe(document.documentElement,
                     {childList: true, subtree: true, attributes: true, characterData: true});
  } catch (e) { observer = null; }
  requestAnimationFrame(function () { last = Math.max(last, performance.now()); check(); });
  setTimeout(function () { finish('cap'); }, CAP + 50);
}))JS";
}

// Both modes return the settled string, or nullopt on any failure; an answer that is not a string
// also gives nullopt.
std::optional<std::string> settle_bound_tab(ScannerInner& state, double evaluate_limit) {
  JsonValue answer;
  if (state.bridge) {
    auto reply = state.bridge_request_for_bound_tab(JsonValue{{"type", "settle"}});
    if (!reply) return std::nullopt;
    if (reply->is_object()) answer = reply->value("settled", JsonValue());
  } else {
    // The next scan keeps the network events this wait leaves queued.
    state.keep_network_events = true;
    const std::string tab = state.bound_id();
    if (tab.empty()) return std::nullopt;
    auto session = state.cdp.attach(tab);
    if (!session) return std::nullopt;
    JsonValue params = JsonValue::object();
    params["expression"] = settle_script(kQuietMs, kCapMs);
    // awaitPromise makes the reply wait for the promise to resolve, and returnByValue brings back
    // its string rather than an object reference.
    params["awaitPromise"] = true;
    params["returnByValue"] = true;
    auto reply = state.cdp.call("Runtime.evaluate", std::move(params), *session, evaluate_limit);
    if (!reply) return std::nullopt;
    if (const JsonValue* value = evaluated_value(*reply)) answer = *value;
  }
  if (!answer.is_string()) return std::nullopt;
  return answer.get<std::string>();
}

}  // namespace

std::optional<std::string> wait_page_settled(const ScannerHandle& scanner) {
  return wait_page_settled_within(scanner, kEvaluateLimit);
}

// A missing handle or a poisoned lock gives nullopt, like a failed settle; the scanner lock stays
// held for the whole wait.
std::optional<std::string> wait_page_settled_within(const ScannerHandle& scanner, double evaluate_limit) {
  if (!scanner) return std::nullopt;
  auto state = lock_scanner_state(scanner);
  if (!state) return std::nullopt;
  return settle_bound_tab(**state, evaluate_limit);
}

}  // namespace agent
