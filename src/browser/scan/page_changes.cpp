#include "browser/scan/page_changes.hpp"

namespace agent {

// The counter lives on a window property that page code does not list. A
// fresh id marks each new counter, so a counter made again (a new document,
// a replaced root element) never matches one read before it. Records still
// waiting for the observer's callback are taken in at each reading.
//
// Only elements put into the page or taken out of it count: they are what
// makes the element records, the accessibility tree and the screenshot of one
// reading disagree (a list redrawn half-way through the read). Text and
// attributes that change in place (a ticking clock, a moving carousel, a
// progress bar) leave every record where it was, and counting them would
// read such a page again on every scan.
const std::string_view kPageChangeMarkScript = R"JS((function () {
  var KEY = '__VorneskPageElementChanges';
  var root = document.documentElement;
  var w = window[KEY];
  if (!w || w.root !== root) {
    if (w && w.observer) w.observer.disconnect();
    w = { id: Math.random().toString(36).slice(2), count: 0, root: root, observer: null };
    var inOverlay = function (node) {
      var el = node && (node.nodeType === 1 ? node : node.parentElement);
      return !!(el && el.closest && el.closest('[data-Vornesk="overlay"]'));
    };
    // An element of the page's own (the overlay's layer put in or taken out
    // is no change of the page).
    var anyElement = function (nodes) {
      for (var i = 0; i < nodes.length; i++) {
        if (nodes[i].nodeType === 1 && !inOverlay(nodes[i])) return true;
      }
      return false;
    };
    var counts = function (r) {
      if (inOverlay(r.target)) return false;
      return anyElement(r.addedNodes) || anyElement(r.removedNodes);
    };
    w.note = function (records) {
      for (var i = 0; i < records.length; i++) {
        if (counts(records[i])) { w.count++; return; }
      }
    };
    if (root) {
      w.observer = new MutationObserver(w.note);
      w.observer.observe(root, { childList: true, subtree: true });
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
