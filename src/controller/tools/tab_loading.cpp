// Reading addresses, tab numbers and wait times, and the navigation of the
// bound tab with its load wait.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <thread>

#include "common/text.hpp"
#include "common/url.hpp"
#include "controller/tools/tabs.hpp"

namespace agent {
namespace {

// The scheme as a browser would read it from text that does not parse as a
// URL: what comes before the first ":", tabs and line breaks dropped.
std::string raw_scheme(std::string_view address) {
  std::string scheme;
  for (char c : address) {
    if (c == ':') return ascii_lower(scheme);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    scheme += c;
  }
  return std::string();
}

bool session_mapped(const CdpConnection& cdp, std::string_view session) {
  return cdp.has_session(session);
}

}  // namespace

std::string normalize_url(const JsonValue& value) {
  if (value.is_null()) return std::string();
  std::string text(trim(value_text(value)));
  if (text.empty() || text.find("://") != std::string::npos) return text;
  return "https://" + text;
}

Result<void> refuse_unsafe_address(std::string_view address) {
  auto parsed = Url::parse(address);
  // Text that does not parse only fails to load; its scheme still decides.
  const std::string scheme = parsed.ok() ? parsed->scheme() : raw_scheme(address);
  if (scheme == "http" || scheme == "https") return {};
  return make_error(
      "only http and https addresses are allowed: the agent may not open local files, browser pages or "
      "other kinds of address");
}

double wait_seconds(const JsonValue& value) {
  constexpr double kDefault = 1.0;
  if (!json_truthy(value)) return kDefault;
  const std::string written = value_text(value);  // the view below points into it
  std::string_view text = trim(written);
  // A leading "+" reads as the number after it.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || std::isnan(seconds))
    return kDefault;
  return std::clamp(seconds, 0.0, 30.0);
}

Result<void> tab_by_number(const ScannerHandle& scanner, int64_t n) {
  size_t k = 0;
  {
    auto locked = lock_scanner_state(scanner);
    if (!locked) return std::move(locked).error();
    k = (**locked).listed_tabs.size();
  }
  if (k == 0 || (n >= 1 && static_cast<uint64_t>(n) <= k)) return {};
  const std::string count = std::to_string(k);
  return make_error("no tab [" + std::to_string(n) + "] — <all_tabs> lists " + count + " tab(s), 1-" + count +
                    ". Use the [n] from <all_tabs>, not an [id] from <element_tree>.");
}

bool wait_tab_loaded(CdpConnection& cdp, std::string_view session, bool same_document_ends) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kTabLoadWaitSeconds);
  auto arrived = [&] {
    // Both kinds are taken, so neither is left behind for a later wait.
    bool loaded = cdp.take_load_event(session);
    bool moved = cdp.take_same_document_navigation(session);
    return loaded || (same_document_ends && moved);
  };
  for (;;) {
    if (arrived()) return true;
    if (std::chrono::steady_clock::now() >= deadline || !cdp.connected() || !session_mapped(cdp, session))
      return false;
    cdp.pump(kTabLoadPumpFrames);
    if (arrived()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(kTabLoadPollMs));
  }
}

Result<std::string> session_to_navigate(ScannerInner& state) {
  const std::string bound = state.bound_id();
  if (bound.empty()) return make_error(kNoTabBound);
  auto session = state.cdp.attach(bound);
  if (!session) return make_error(session.error().message);
  // Chromium's renderer can crash on a navigation sent before it has answered
  // the focus emulation that attaching turns on (a fresh tab answers late).
  // The same command sent again is answered after the first, so awaiting it
  // is enough; a page that answers neither is navigated all the same.
  (void)state.cdp.call("Emulation.setFocusEmulationEnabled", JsonValue{{"enabled", true}}, *session,
                       kFocusSettleLimit);
  return session;
}

Result<void> navigate_bound_tab(ScannerInner& state, const std::string& url) {
  if (state.bridge) {
    auto answer = state.bridge_request_for_bound_tab(JsonValue{{"type", "navigate"}, {"url", url}});
    if (!answer) return std::move(answer).error();
    return {};
  }
  auto session = session_to_navigate(state);
  if (!session) return std::move(session).error();
  (void)state.cdp.take_load_event(*session);
  (void)state.cdp.take_same_document_navigation(*session);
  auto reply = state.cdp.call("Page.navigate", JsonValue{{"url", url}}, *session, kNavigateLimit);
  if (!reply) return make_error(reply.error().message);
  const JsonValue& r = *reply;
  if (r.is_object()) {
    auto error_text = r.find("errorText");
    if (error_text != r.end() && error_text->is_string() && !error_text->get_ref<const std::string&>().empty())
      return make_error("could not load " + url + ": " + error_text->get<std::string>());
    // A move inside the same document keeps its loader and fires no load
    // event: there is nothing to wait for.
    if (!r.contains("loaderId")) return {};
  }
  (void)wait_tab_loaded(state.cdp, *session);
  return {};
}

}  // namespace agent
