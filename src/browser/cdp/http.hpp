// The browser's DevTools HTTP endpoints on its debugging port: "/json/version"
// (the WebSocket address, and whether the browser is up), "/json/list" (open
// targets) and "/json/close/{id}". A minimal HTTP/1.1 GET client of our own:
// 127.0.0.1 only, one request per TCP connection, blocking, on the calling
// thread. Nothing is cached between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace agent {

// GET http://127.0.0.1:{port}{path}. Any status is accepted; the body (exactly
// content-length bytes, or everything until the peer closes) is decoded as
// UTF-8 with replacement characters and parsed as JSON; a body that is not
// JSON is returned as a JSON string holding the whole decoded text.
// The whole request, connect to last byte, has one deadline of
// kHttpRequestLimit; running out of it fails with the system's "Connection
// timed out" (or, while a body of unknown length is read, ends that body).
inline constexpr std::chrono::milliseconds kHttpRequestLimit{5000};
Result<JsonValue> devtools_http_get(uint16_t port, std::string_view path);
// The same with another deadline (tests use a short one).
Result<JsonValue> devtools_http_get(uint16_t port, std::string_view path, std::chrono::milliseconds limit);

// "{method} {path}: {system error}".
Error http_error_text(std::string_view method, std::string_view path, std::string_view system_error);

// The browser id: the last "/"-separated segment of "webSocketDebuggerUrl" of
// "/json/version". None on any failure or an empty segment. It changes
// whenever another browser process takes the port.
std::optional<std::string> devtools_ws_url(uint16_t port);

// The "page" entries of "/json/list", in the browser's order; empty on any
// failure.
std::vector<JsonValue> list_page_targets(uint16_t port);
// The same, but a failed request or an answer that is not a list is an error.
Result<std::vector<JsonValue>> list_targets_checked(uint16_t port);
// The "id" of the first page target (empty text when it is not a string);
// none when no page is open.
Result<std::optional<std::string>> first_page_target_id(uint16_t port);
bool target_listed(uint16_t port, std::string_view target_id);

// Asks the browser to close a target, then checks the list every 100 ms, up to
// 20 times: true once it is gone, false when it is still listed.
Result<bool> close_target(uint16_t port, std::string_view target_id);

// Waits up to 30 s after a launch until "/json/version" names a WebSocket
// address and at least one page is listed. Polls every 50 ms and asks the host
// for pending signals between polls; a raised host exception ends the wait as
// the error. Must be called without the host interpreter's lock.
Result<bool> wait_devtools_endpoint(uint16_t port);
// The same, also ending (not ready) as soon as `give_up` answers true; it is
// asked between polls.
Result<bool> wait_devtools_endpoint(uint16_t port, const std::function<bool()>& give_up);

// Whether something accepts TCP connections on 127.0.0.1:{port} (gives up
// after 250 ms).
bool port_open(uint16_t port);

}  // namespace agent
