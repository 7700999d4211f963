// Extension mode: every page operation travels as a request to the extension
// over the bridge. This is the one door through which the session sends them.
#include <limits>

#include "browser/launch/window.hpp"
#include "browser/session/scanner_inner.hpp"

namespace agent {

// Accepts an optional sign and at least one ASCII digit, nothing else, and gives nullopt on
// overflow. "-9223372036854775808" is the lowest value accepted, and "+", "-" and "" are refused.
std::optional<int64_t> parse_tab_id(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulate toward the sign so that the most negative value fits.
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (negative) {
      // The bound is checked before multiplying. With value -922337203685477580 and digit 8, the
      // bound equals the value, so the step yields exactly the minimum; one more digit would fail.
      if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
      value = value * 10 - digit;
    } else {
      if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
  }
  return value;
}

// Text that is not a tab number becomes JSON null.
JsonValue tab_id_json(std::string_view text) {
  auto id = parse_tab_id(text);
  return id ? JsonValue(*id) : JsonValue(nullptr);
}

// Without a handle this fails as not extension mode. The timeout depends on the payload, and a
// lock that cannot be taken returns the poisoned-state message.
Result<JsonValue> ScannerInner::bridge_request(const bridge::BridgeHandle& handle, JsonValue payload) {
  if (!handle) return make_error(kNotExtensionMode);
  bridge::BridgeHandle share = handle;  // the state outlives the wait
  auto timeout = bridge::request_timeout_for(payload);
  auto locked = share->lock();
  if (!locked) return make_error(bridge::BridgeState::poisoned_message());
  return (*locked)->request(std::move(payload), timeout);
}

Result<JsonValue> ScannerInner::bridge_request_for_tab(const bridge::BridgeHandle& handle,
                                                       std::string_view tab_id, JsonValue payload) {
  // A tabId already in the payload wins; a non-object payload passes unchanged.
  if (payload.is_object() && !payload.contains("tabId")) payload["tabId"] = tab_id_json(tab_id);
  return bridge_request(handle, std::move(payload));
}

Result<JsonValue> ScannerInner::bridge_request_for_bound_tab(JsonValue payload) {
  if (!bound_tab || bound_tab->empty()) return make_error(kNoTabBound);
  std::string tab = *bound_tab;
  return bridge_request_for_tab(bridge, tab, std::move(payload));
}

// In single-tab mode, the bound tab and "only" overwrite whatever the payload held.
Result<JsonValue> ScannerInner::bridge_request_only(JsonValue payload) {
  if (single_tab && bound_tab && payload.is_object()) {
    payload["tabId"] = tab_id_json(*bound_tab);
    payload["only"] = true;
  }
  return bridge_request(bridge, std::move(payload));
}

// Without a bridge, a blank tab opens through the DevTools port. The extension's id must be an
// integer that fits int64, and it comes back as decimal text, so 42 gives "42"; anything else is
// an error.
Result<std::string> ScannerInner::bridge_new_tab(const bridge::BridgeHandle& handle, uint16_t port) {
  if (!handle) return open_tab(port, "about:blank");
  auto answer = bridge_request(handle, JsonValue{{"type", "new_tab"}});
  if (!answer.ok()) return std::move(answer).error();
  const JsonValue& a = *answer;
  if (a.is_object()) {
    auto it = a.find("id");
    if (it != a.end()) {
      if (it->is_number_integer() && !it->is_number_unsigned()) return std::to_string(it->get<int64_t>());
      if (it->is_number_unsigned() &&
          it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::to_string(it->get<uint64_t>());
    }
  }
  return make_error("the extension did not return the new tab's id");
}

}  // namespace agent
