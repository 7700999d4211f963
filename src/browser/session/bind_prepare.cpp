// Preparing tabs for the agent: the overlay script goes into every page tab
// once per DevTools session (and again after a reconnect), so it runs in
// every future document of the tab and once in the current one.
#include <string>

#include "browser/cdp/http.hpp"
#include "browser/session/bind.hpp"
#include "browser/session/overlay_script.hpp"
#include "common/json_member.hpp"

namespace agent {
namespace {

// Reads an integer "nodeId" member. It gives 0 for a non-object, a missing member or a non-integer
// value, and refresh_favicon takes 0 to mean there is no node.
int64_t node_id_of(const JsonValue& obj) {
  if (!obj.is_object()) return 0;
  auto it = obj.find("nodeId");
  if (it == obj.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

// Asks the extension to prepare its tabs with a "glow" request. In single-tab mode with a bound
// tab, the request names that tab and sets "only". The answer is ignored.
void extension_prepare(ScannerInner& state) {
  JsonValue payload = JsonValue{{"type", "glow"}};
  if (state.single_tab && state.bound_tab) {
    payload["tabId"] = tab_id_json(*state.bound_tab);
    payload["only"] = true;
  }
  (void)ScannerInner::bridge_request(state.bridge, std::move(payload));
}

// Three messages go out without waiting for replies, in this order: enable page events, register
// the script for every later document, then run it once in the current document. A failure here
// goes unseen, and the caller still records the session.
void install_overlay(CdpConnection& cdp, const std::string& session, const std::string& script) {
  (void)cdp.send_and_forget("Page.enable", JsonValue::object(), session);
  (void)cdp.send_and_forget("Page.addScriptToEvaluateOnNewDocument", JsonValue{{"source", script}},
                            session);
  (void)cdp.send_and_forget("Runtime.evaluate",
                            JsonValue{{"expression", script}, {"returnByValue", true}}, session);
}

}  // namespace

// Finds the first link element whose rel contains "icon", removes its href, then sets it back to
// the same text. Any failed step, a missing match or an empty href ends the work quietly.
void refresh_favicon(CdpConnection& cdp, std::string_view session) {
  auto document = cdp.call("DOM.getDocument", JsonValue{{"depth", 0}}, session, kFaviconCallLimit);
  if (!document || !document->is_object()) return;
  int64_t root = 0;
  if (auto it = document->find("root"); it != document->end()) root = node_id_of(*it);

  auto link = cdp.call("DOM.querySelector",
                       JsonValue{{"nodeId", root}, {"selector", "link[rel~=icon]"}}, session,
                       kFaviconCallLimit);
  if (!link) return;
  const int64_t link_id = node_id_of(*link);
  if (link_id == 0) return;  // no icon link: nothing to refresh

  auto attributes = cdp.call("DOM.getAttributes", JsonValue{{"nodeId", link_id}}, session,
                             kFaviconCallLimit);
  if (!attributes || !attributes->is_object()) return;
  auto list = attributes->find("attributes");
  if (list == attributes->end() || !list->is_array()) return;
  // The attributes come as one flat list of name, value, name, value. The bound keeps each pair
  // whole, so a list of five items visits indexes 0 and 2 only.
  for (size_t i = 0; i + 1 < list->size(); i += 2) {
    const JsonValue& name = (*list)[i];
    if (!name.is_string() || name.get_ref<const std::string&>() != "href") continue;
    const JsonValue& value = (*list)[i + 1];
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) return;
    const std::string href = value.get<std::string>();
    auto removed = cdp.call("DOM.removeAttribute", JsonValue{{"nodeId", link_id}, {"name", "href"}},
                            session, kFaviconCallLimit);
    if (!removed) return;
    (void)cdp.call("DOM.setAttributeValue",
                   JsonValue{{"nodeId", link_id}, {"name", "href"}, {"value", href}}, session,
                   kFaviconCallLimit);
    return;
  }
}

// The overlay text comes from overlay_script, which reads the glow files on its first call in the
// process and afterwards hands back the same text, the empty text included.
void prepare_tab(ScannerInner& state) {
  if (state.bridge) {
    extension_prepare(state);
    return;
  }
  prepare_devtools_tabs(state, overlay_script(state.glow_css_path, state.glow_js_path));
}

void prepare_devtools_tabs(ScannerInner& state, const std::string& script) {
  // Without an overlay there is nothing to install, and nothing else is done.
  if (script.empty()) return;

  CdpConnection& cdp = state.cdp;
  // overlay_sessions records which sessions already hold the script. A new connection generation
  // empties it, so every tab is given the script again.
  if (cdp.generation() != state.overlay_generation) {
    state.overlay_sessions.clear();
    state.overlay_generation = cdp.generation();
  }

  auto entries = list_page_targets(state.port);
  const std::string bound = state.bound_id();
  if (state.single_tab) {
    std::erase_if(entries, [&](const JsonValue& e) { return string_member(e, "id") != bound; });
  }
  cdp.pump(kPreparePumpFrames);

  for (const auto& entry : entries) {
    const std::string id = string_member(entry, "id");
    if (id.empty()) continue;
    auto session = cdp.attach(id);
    // A target that cannot be attached is dropped from the connection's records and skipped.
    if (!session) {
      cdp.forget_target(id);
      continue;
    }
    if (!state.overlay_sessions.count(*session)) {
      install_overlay(cdp, *session, script);
      state.overlay_sessions[*session] = id;
    }
    // Only the bound tab gets its icon link refreshed, when its address is blank and its listing
    // has no truthy faviconUrl. This happens on every call, not once.
    if (state.bound_tab && id == bound && is_blank_url(string_member(entry, "url"))) {
      auto favicon = entry.find("faviconUrl");
      if (favicon == entry.end() || !json_truthy(*favicon)) refresh_favicon(cdp, *session);
    }
  }
}

}  // namespace agent
