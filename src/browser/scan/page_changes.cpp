#include "browser/scan/page_changes.hpp"

namespace agent {

// The counter lives on a window property that page code does not list. A
// fresh id marks each new counter, so a counter made again (a new document,
// a replaced root element) never matches one read before it. Records still
// waiting for the observer's callback are taken in at each reading.
const std::string_view kPageChangeMarkScript = R"JS((function () {
  var KEY = '__VorneskPageChanges';
  var root = document.documentElement;
  var w = window[KEY];
  if (!w || w.root !== root) {
    if (w && w.observer) w.observer.disconnect();
    w = { id: Math.random().toString(36).slice(2), count: 0, root: root, observer: null };
    var inOverlay = function (node) {
      var el = node && (node.nodeType === 1 ? node : node.parentElement);
      return !!(el && el.closest && el.closest('[data-Vornesk="overlay"]'));
    };
    var onlyOverlay = function (nodes) {
      for (var i = 0; i < nodes.length; i++) if (!inOverlay(nodes[i])) return false;
      return true;
    };
    // The overlay's layer being put into the page is no change of the page.
    var counts = function (r) {
      if (inOverlay(r.target)) return false;
      if (r.type !== 'childList') return true;
      return !(onlyOverlay(r.addedNodes) && onlyOverlay(r.removedNodes));
    };
    w.note = function (records) {
      for (var i = 0; i < records.length; i++) {
        if (counts(records[i])) { w.count++; return; }
      }
    };
    if (root) {
      w.observer = new MutationObserver(w.note);
      w.observer.observe(root, { childList: true, subtree: true, attributes: true, characterData: true });
    }
    Object.defineProperty(window, KEY, { value: w, configurable: true, writable: true, enumerable: false });
  }
  if (w.observer) w.note(w.observer.takeRecords());
  return w.id + ':' + w.count;
})())JS";

std::optional<std::string> page_change_mark(const ScanContext& context) {
  auto reply = cdp_call(context, "Runtime.evaluate",
                        JsonValue{{"expression", std::string(kPageChangeMarkScript)}, {"returnByValue", true}});
  if (!reply) return std::nullopt;
  const JsonValue* value = evaluated_value(*reply);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace agent
