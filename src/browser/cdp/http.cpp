/*
 * Fetches the browser's DevTools JSON endpoints over loopback TCP with a small HTTP/1.1 GET
 * client, and builds the target-list, close and readiness helpers on top of it. devtools_http_get
 * connects, sends one request, reads until the blank line that ends the headers, then reads the
 * body to its content-length or until the peer closes, all under one deadline. read_chunk is the
 * only place bytes are read. The other functions call devtools_http_get again on each use and
 * share no state; close_target and wait_devtools_endpoint poll with sleeps between tries.
 */
#include "browser/cdp/http.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>

#include "browser/cdp/tcp.hpp"
#include "common/host_hooks.hpp"
#include "common/text.hpp"

namespace agent {
namespace {

using namespace std::chrono_literals;

// A buffer that passes this size without a blank line fails the request. The check runs after each
// chunk, so the buffer can reach kHeaderCap + kReadChunk bytes.
constexpr size_t kHeaderCap = 65536;
constexpr size_t kReadChunk = 4096;
// The endpoints answer a few KB; a peer that never stops sending must not
// grow memory without bound.
constexpr size_t kBodyCap = size_t{256} << 20;

// Takes an optional leading '+' followed only by decimal digits. A lone sign, any other character,
// or a value above 2^64-1 gives none. Overflow is tested before each multiply. With v =
// 1844674407370955161 and d = 6, (max - 6) / 10 = 1844674407370955160 < v, so the value is
// rejected; with d = 5 it is accepted as max.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The first "content-length" line whose value reads; the name must be written
// exactly (no blanks before the colon), in any case.
std::optional<uint64_t> content_length(std::string_view headers) {
  // A line with a matching name but a value parse_u64 rejects, such as "12, 12", is skipped, so a
  // later content-length line can still supply the length.
  while (!headers.empty()) {
    size_t nl = headers.find('\n');
    std::string_view line = headers.substr(0, nl);
    headers = nl == std::string_view::npos ? std::string_view() : headers.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!ascii_ieq(line.substr(0, colon), "content-length")) continue;
    if (auto v = parse_u64(trim(line.substr(colon + 1)))) return v;
  }
  return std::nullopt;
}

// One read of at most kReadChunk bytes appended to `buf`, waiting no later
// than `deadline`: the byte count, 0 at end of stream, -1 with errno on failure
// (ETIMEDOUT once the deadline has passed).
ssize_t read_chunk(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is recomputed on every pass, so retries after EINTR or EAGAIN never extend the
    // deadline. A result of 0 is reported as ETIMEDOUT.
    int ready = wait_readable(fd, deadline - std::chrono::steady_clock::now());
    if (ready == 0) errno = ETIMEDOUT;
    if (ready <= 0) return -1;
    size_t old = buf.size();
    // The buffer grows by a full chunk so recv writes straight into it, then shrinks back to the
    // bytes received. errno is saved before that resize so the caller sees recv's error.
    buf.resize(old + kReadChunk);
    ssize_t n = ::recv(fd, buf.data() + old, kReadChunk, MSG_DONTWAIT);
    int saved = errno;
    buf.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    // A wake-up with nothing to take (or a signal) waits again.
    if (n < 0 && (saved == EINTR || saved == EAGAIN || saved == EWOULDBLOCK)) continue;
    errno = saved;
    return n;
  }
}

Error http_error(std::string_view path, std::string_view what) {
  return Error("GET " + std::string(path) + ": " + std::string(what));
}

}  // namespace

Error http_error_text(std::string_view method, std::string_view path, std::string_view system_error) {
  return Error(std::string(method) + " " + std::string(path) + ": " + std::string(system_error));
}

Result<JsonValue> devtools_http_get(uint16_t port, std::string_view path) {
  return devtools_http_get(port, path, kHttpRequestLimit);
}

Result<JsonValue> devtools_http_get(uint16_t port, std::string_view path, std::chrono::milliseconds limit) {
  // One deadline for the whole request: a peer that trickles its answer a
  // byte at a time cannot stretch it by restarting a per-read limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto sock = tcp_connect(loopback_address(port), limit);
  if (!sock) return http_error_text("GET", path, sock.error().message);
  int fd = sock->get();
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  // The send timeout is whatever time the connect left, but never under 1 ms, even when the
  // connect used up the whole limit.
  set_send_timeout(fd, std::max(left, std::chrono::microseconds(1000)));

  std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. A
    // partial write loops to send the rest.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) errno = ETIMEDOUT;  // the send time-out
    if (n < 0) return http_error_text("GET", path, system_error_text(errno));
    if (n == 0) return http_error_text("GET", path, "failed to write whole buffer");
    sent += static_cast<size_t>(n);
  }

  std::string buf;
  size_t header_end = 0;
  for (;;) {
    ssize_t n = read_chunk(fd, buf, deadline);
    if (n < 0) return http_error_text("GET", path, system_error_text(errno));
    if (n == 0) return http_error(path, "connection closed before http headers");
    // The whole buffer is searched again after each chunk, so a CRLF CRLF split across two reads
    // is still found. Body bytes that arrived with the headers stay in buf.
    size_t at = buf.find("\r\n\r\n");
    if (at != std::string::npos) {
      header_end = at + 4;
      break;
    }
    if (buf.size() > kHeaderCap) return http_error(path, "http headers too large");
  }

  std::string_view body;
  if (auto length = content_length(std::string_view(buf).substr(0, header_end))) {
    // This check comes before the cast and the addition, so end cannot wrap. For example,
    // header_end 120 and length 300 give end 420, and reading stops once buf holds at least 420
    // bytes; any extra bytes are left out of the body.
    if (*length > kBodyCap) return http_error(path, "http body too large");
    size_t end = header_end + static_cast<size_t>(*length);
    while (buf.size() < end) {
      ssize_t n = read_chunk(fd, buf, deadline);
      if (n < 0) return http_error_text("GET", path, system_error_text(errno));
      if (n == 0) return http_error(path, "connection closed before full body");
    }
    body = std::string_view(buf).substr(header_end, end - header_end);
  } else {
    for (;;) {
      ssize_t n = read_chunk(fd, buf, deadline);
      if (n <= 0) break;  // a failed read ends the body with what arrived
      // Only body bytes count toward the cap. A body over kBodyCap fails the request rather than
      // being cut.
      if (buf.size() - header_end > kBodyCap) return http_error(path, "http body too large");
    }
    body = std::string_view(buf).substr(header_end);
  }
  sock->reset();

  std::string text = to_valid_utf8(body);
  // Whitespace is trimmed only for parsing. On failure the untrimmed decoded text comes back as a
  // JSON string, so callers must check for an object or array.
  if (auto parsed = parse_json(trim(text))) return std::move(*parsed);
  return JsonValue(std::move(text));
}

// Keeps only the text after the last '/'. A URL ending in '/' gives none; a URL without '/' is
// returned whole.
std::optional<std::string> devtools_ws_url(uint16_t port) {
  auto answer = devtools_http_get(port, "/json/version");
  if (!answer || !answer->is_object()) return std::nullopt;
  auto it = answer->find("webSocketDebuggerUrl");
  if (it == answer->end() || !it->is_string()) return std::nullopt;
  const std::string& url = it->get_ref<const std::string&>();
  size_t slash = url.rfind('/');
  std::string last = slash == std::string::npos ? url : url.substr(slash + 1);
  if (last.empty()) return std::nullopt;
  return last;
}

namespace {
// Copies each object entry whose "type" is exactly the string "page". The caller must have checked
// that list is an array.
std::vector<JsonValue> page_entries(const JsonValue& list) {
  std::vector<JsonValue> pages;
  for (const auto& entry : list) {
    if (!entry.is_object()) continue;
    auto type = entry.find("type");
    if (type != entry.end() && type->is_string() && type->get_ref<const std::string&>() == "page")
      pages.push_back(entry);
  }
  return pages;
}
}  // namespace

std::vector<JsonValue> list_page_targets(uint16_t port) {
  auto answer = devtools_http_get(port, "/json/list");
  if (!answer || !answer->is_array()) return {};
  return page_entries(*answer);
}

Result<std::vector<JsonValue>> list_targets_checked(uint16_t port) {
  auto answer = devtools_http_get(port, "/json/list");
  if (!answer) return std::move(answer).error();
  if (!answer->is_array())
    return Error("/json/list on port " + std::to_string(port) +
                 " did not answer with a list: " + answer->dump());
  return page_entries(*answer);
}

Result<std::optional<std::string>> first_page_target_id(uint16_t port) {
  auto pages = list_targets_checked(port);
  if (!pages) return std::move(pages).error();
  if (pages->empty()) return std::optional<std::string>();
  const JsonValue& first = pages->front();
  auto id = first.find("id");
  // An empty optional means no page. A present but empty string means the first page has no string
  // id, so callers can tell the two apart.
  if (id == first.end() || !id->is_string()) return std::optional<std::string>(std::string());
  return std::optional<std::string>(id->get<std::string>());
}

// A page without a string id compares as empty text. A failed list request returns no pages and
// reads as not listed.
bool target_listed(uint16_t port, std::string_view target_id) {
  for (const auto& page : list_page_targets(port)) {
    auto id = page.find("id");
    std::string_view have;
    if (id != page.end() && id->is_string()) have = id->get_ref<const std::string&>();
    if (have == target_id) return true;
  }
  return false;
}

Result<bool> close_target(uint16_t port, std::string_view target_id) {
  auto answer = devtools_http_get(port, "/json/close/" + std::string(target_id));
  if (!answer) return std::move(answer).error();
  // Up to 20 checks 100 ms apart. A sleep also follows the last failed check before false is
  // returned.
  for (int i = 0; i < 20; ++i) {
    if (!target_listed(port, target_id)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

Result<bool> wait_devtools_endpoint(uint16_t port) { return wait_devtools_endpoint(port, [] { return false; }); }

Result<bool> wait_devtools_endpoint(uint16_t port, const std::function<bool()>& give_up) {
  // The 30 s deadline is checked only between polls, so one pass, which can make two requests each
  // with their own limit, can run past it.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto answer = devtools_http_get(port, "/json/version");
    if (answer && answer->is_object()) {
      auto url = answer->find("webSocketDebuggerUrl");
      // The page list is fetched only after a non-empty debugger URL is seen.
      if (url != answer->end() && url->is_string() && !url->get_ref<const std::string&>().empty() &&
          !list_page_targets(port).empty())
        return true;
    }
    if (std::chrono::steady_clock::now() >= deadline || give_up()) return false;
    if (auto raised = check_signals()) return std::move(*raised);
    std::this_thread::sleep_for(50ms);  // sleep_for resumes after a signal
  }
}

bool port_open(uint16_t port) {
  return tcp_connect(loopback_address(port), 250ms).ok();
}

}  // namespace agent
