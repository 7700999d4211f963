// Which browser process serves a DevTools port: a browser answering on the
// port is not proof that it is the one started on a given profile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "browser/cdp/connection.hpp"
#include "common/result.hpp"

namespace agent {

// The id of the browser process behind the connection's port, from the
// browser's own process list ("SystemInfo.getProcessInfo"); none when the
// list names no browser process, the call's error when it fails.
Result<std::optional<int64_t>> browser_process_id(CdpConnection& cdp);

}  // namespace agent
