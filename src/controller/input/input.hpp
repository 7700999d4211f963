// The `input` tool's DevTools routines: the focus probe that tells whether an
// editable field holds the focus after the click, and one press of a named
// key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "browser/cdp/connection.hpp"

namespace agent {

// None when an editable field holds the focus (or the probe cannot tell);
// else what holds it ("button[type=submit]", "input[type=checkbox]", "body"),
// once it has not changed to a field for 600 ms.
std::optional<std::string> wait_field_focus(CdpConnection& cdp, std::string_view session);

// keyDown (with the text, when given) and keyUp of one key.
Result<void> press_key(CdpConnection& cdp, std::string_view session, std::string_view key,
                          int64_t virtual_key_code, std::optional<std::string_view> text);

}  // namespace agent
