// The `input` tool's DevTools routine: the focus probe that tells whether an
// editable field holds the focus after the click.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "browser/cdp/connection.hpp"

namespace agent {

// None when an editable field holds the focus (or the probe cannot tell);
// else what holds it ("button[type=submit]", "input[type=checkbox]", "body"),
// once it has not changed to a field for 600 ms.
std::optional<std::string> wait_field_focus(CdpConnection& cdp, std::string_view session);

}  // namespace agent
