// Reading the fields of one DevTools message (inside the client only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/json_member.hpp"

namespace agent::cdp_message {

// The flat session a message belongs to (its top-level "sessionId").
inline const std::string* session_of(const JsonValue& message) { return text_member(message, "sessionId"); }

// The command id a reply answers.
inline std::optional<uint64_t> reply_id(const JsonValue& message) {
  auto it = message.find("id");
  if (it == message.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

}  // namespace agent::cdp_message
