// Admission of one accepted TCP socket: only the VorneskBridge extension of
// this bridge gets in, i.e. a WebSocket upgrade whose request target is exactly
// "/bridge?token=<token>" and whose Origin is exactly the staged extension's.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "browser/bridge/connection.hpp"

namespace agent::bridge {

// Each read of the opening handshake waits at most this long ...
inline constexpr std::chrono::seconds kHandshakeReadTimeout{2};
// ... and the whole handshake at most this long, so a dialler that trickles
// its request cannot hold the bridge.
inline constexpr std::chrono::seconds kHandshakeDeadline{3};
// Upper bound of the upgrade request's header block.
inline constexpr size_t kHandshakeHeaderLimit = 8 * 1024;

// Takes over `fd` (an accepted TCP socket). Returns the admitted connection,
// or null with the socket closed. A valid upgrade request with the wrong
// target or Origin is answered "403 Forbidden" with the body "forbidden";
// anything else that fails gets no answer.
std::unique_ptr<BridgeConnection> accept_bridge_socket(int fd, const std::string& token,
                                                       const std::string& origin);

// The path and query of a request target (an absolute-form target reduced,
// an empty path read as "/").
std::string target_path_and_query(const std::string& target);

// Equality that takes the same time wherever the texts differ.
bool constant_time_equal(const std::string& a, const std::string& b);

}  // namespace agent::bridge
