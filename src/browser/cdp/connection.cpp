#include "browser/cdp/connection.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cmath>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "browser/cdp/frame_socket.hpp"
#include "browser/cdp/http.hpp"
#include "browser/cdp/tcp.hpp"
#include "common/json_doc.hpp"
#include "common/json_member.hpp"

namespace agent {

namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* const kDialogOpenSentence =
    "a popup (a JavaScript alert, confirm or prompt) is open on that tab and freezes the page "
    "until it is answered: answer it with `dialog` first";
const char* const kFrozenSentence = "the page stopped answering (it froze)";

namespace {
// DevTools frames (DOM snapshots, full-page screenshots) can be tens of MB.
constexpr uint64_t kMaxMessage = uint64_t{256} << 20;
// After a large reply the read buffer is let go rather than kept.
constexpr size_t kKeepBuffer = size_t{4} << 20;

std::string joined(std::string_view a, std::string_view b) {
  std::string s(a);
  s += b;
  return s;
}

std::optional<uint64_t> reply_id(const JsonValue& message) {
  auto it = message.find("id");
  if (it == message.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

// "+"? digits, at most 65535.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

CdpError timed_out(std::string_view method) { return {joined(method, " timed out"), false}; }
CdpError lost(std::string_view method) { return {joined(method, ": connection lost"), true}; }
CdpError refused(std::string_view method, std::string_view sentence) {
  return {std::string(method) + ": " + std::string(sentence), false};
}

CdpError answered_error(std::string_view method, const JsonValue& error) {
  return CdpError{std::string(method) + " -> " + error.dump(), false, true};
}

// The reply is taken apart: a screenshot's result is tens of MB, not copied.
CdpResult<JsonValue> finish(std::string_view method, JsonValue& reply) {
  if (auto err = reply.find("error"); err != reply.end()) return answered_error(method, *err);
  if (auto res = reply.find("result"); res != reply.end()) return std::move(*res);
  return JsonValue::object();
}

// Whether a frame is the browser's reply to command `id`: the browser writes
// replies as {"id":N,...}. A reply written otherwise is still found, only by
// the slower general path.
bool starts_reply_to(std::string_view text, uint64_t id) {
  constexpr std::string_view kHead = "{\"id\":";
  if (text.substr(0, kHead.size()) != kHead) return false;
  const std::string digits = std::to_string(id);
  text.remove_prefix(kHead.size());
  if (text.substr(0, digits.size()) != digits) return false;
  text.remove_prefix(digits.size());
  return !text.empty() && (text.front() == ',' || text.front() == '}');
}

std::optional<JsonDoc> empty_object_doc() { return parse_json_doc("{}"); }
}  // namespace

std::string cdp_dial_error(std::string_view system_error) {
  return joined("CDP dial failed: ", system_error);
}
std::string cdp_handshake_error(std::string_view handshake_error) {
  return joined("CDP handshake refused: ", handshake_error);
}

// A command's reply: `doc` when it was asked for and the reply was read as a
// document, else `json`.
struct CdpConnection::Reply {
  JsonValue json;
  std::optional<JsonDoc> doc;
};

struct CdpConnection::Wire {
  explicit Wire(SocketFd fd) : ws(std::move(fd)) {}
  FrameSocket& socket() { return ws.next_layer(); }
  websocket::stream<FrameSocket> ws;
  boost::beast::flat_buffer buffer;
};

CdpConnection::CdpConnection(uint16_t port) : port_(port) {}
CdpConnection::~CdpConnection() = default;

bool CdpConnection::connected() const { return wire_ != nullptr; }

Result<void> CdpConnection::connect() {
  if (wire_) return {};
  auto version = devtools_http_get(port_, "/json/version");
  if (!version) return std::move(version).error();
  const std::string* url_p = version->is_object() ? text_member(*version, "webSocketDebuggerUrl") : nullptr;
  if (!url_p) return Error("no webSocketDebuggerUrl");
  const std::string& url = *url_p;
  if (url.rfind("ws://", 0) != 0) return Error("unexpected ws url: " + url);

  std::string_view rest = std::string_view(url).substr(5);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view host = authority;
  uint16_t ws_port = 80;
  if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    auto p = parse_port(authority.substr(colon + 1));
    if (!p) return Error("bad ws port in " + url);
    ws_port = *p;
  }
  in_addr addr{};
  if (::inet_pton(AF_INET, std::string(host).c_str(), &addr) != 1) return Error("bad ws host in " + url);
  // The debugging port speaks for the browser we launched or chose; a
  // WebSocket address elsewhere would hand full control of it to another
  // machine or process, so only this port on loopback is dialled.
  if ((ntohl(addr.s_addr) >> 24) != 127)
    return Error("refusing ws url " + url + ": " + std::string(host) + " is not a loopback address");
  if (ws_port != port_)
    return Error("refusing ws url " + url + ": port " + std::to_string(ws_port) +
                 " is not the debugging port " + std::to_string(port_));

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ws_port);
  sa.sin_addr = addr;
  auto fd = tcp_connect(sa, 5000ms);
  if (!fd) return Error(cdp_dial_error(fd.error().message));

  // Commands are small and each waits for its answer: send them at once.
  int one = 1;
  ::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto wire = std::make_unique<Wire>(std::move(*fd));
  wire->socket().set_stall_limit(5000ms);
  wire->ws.read_message_max(kMaxMessage);
  wire->ws.auto_fragment(false);
  boost::system::error_code ec;
  wire->ws.handshake(std::string(authority), target, ec);
  if (ec) return Error(cdp_handshake_error(ec.message()));
  wire->socket().set_framed(true);
  wire->socket().set_stall_limit(30000ms);
  wire->ws.text(true);
  wire_ = std::move(wire);
  return {};
}

void CdpConnection::disconnect() {
  if (wire_) wire_->socket().close();
  wire_.reset();
  sessions.clear();
  navigating.clear();
  events.clear();
  stash.clear();
  abandoned_ids.clear();
  dead_sessions.clear();
  pending_dialogs.clear();
  frozen_sessions.clear();
  ++generation;
}

bool CdpConnection::write_command(uint64_t id, std::string_view method, JsonValue params,
                                  std::optional<std::string_view> session) {
  JsonValue message = JsonValue::object();
  message["id"] = id;
  message["method"] = std::string(method);
  message["params"] = std::move(params);
  if (session) message["sessionId"] = std::string(*session);
  std::string text = message.dump();
  boost::system::error_code ec;
  wire_->ws.write(boost::asio::buffer(text), ec);
  if (ec) {
    disconnect();
    return false;
  }
  return true;
}

CdpConnection::ReadOutcome CdpConnection::read_message(Clock::duration limit, std::string_view& text,
                                                       bool& is_text) {
  auto& buf = wire_->buffer;
  buf.consume(buf.size());
  if (buf.capacity() > kKeepBuffer) buf.shrink_to_fit();
  int ready = wire_->socket().wait_message(limit);
  if (ready == 0) return ReadOutcome::kTimeout;
  if (ready < 0) return ReadOutcome::kFailed;
  boost::system::error_code ec;
  wire_->ws.read(buf, ec);
  if (ec == websocket::error::closed) return ReadOutcome::kClosed;
  if (ec) return ReadOutcome::kFailed;
  is_text = wire_->ws.got_text();
  text = is_text ? std::string_view(static_cast<const char*>(buf.data().data()), buf.size())
                 : std::string_view();
  return ReadOutcome::kMessage;
}

CdpResult<JsonValue> CdpConnection::call(std::string_view method, JsonValue params,
                                         std::optional<std::string_view> session, double time_limit) {
  auto r = exchange(method, std::move(params), session, time_limit, false);
  if (!r) return std::move(r).error();
  return std::move(r->json);
}

CdpResult<JsonDoc> CdpConnection::call_doc(std::string_view method, JsonValue params,
                                           std::optional<std::string_view> session, double time_limit) {
  auto r = exchange(method, std::move(params), session, time_limit, true);
  if (!r) return std::move(r).error();
  if (r->doc) return std::move(*r->doc);
  // Read by the general path (held for us, or written unusually).
  std::string error;
  auto doc = parse_json_doc(r->json.dump(), &error);
  if (!doc) return CdpError{std::string(method) + ": " + error, false};
  return std::move(*doc);
}

CdpResult<CdpConnection::Reply> CdpConnection::exchange(std::string_view method, JsonValue params,
                                                        std::optional<std::string_view> session,
                                                        double time_limit, bool want_doc) {
  if (!std::isfinite(time_limit) || time_limit < 0 || time_limit > 86400)
    return CdpError{std::string(method) + ": time limit out of range", false};
  const std::string m(method);
  const std::optional<std::string> s = session ? std::optional<std::string>(*session) : std::nullopt;

  bool probe = false;
  bool probe_pending = false;
  uint64_t probe_id = 0;
  Clock::time_point probe_deadline{};
  if (s) {
    if (pending_dialogs.count(*s)) {
      if (m == "Page.handleJavaScriptDialog") {
        // answering the dialog is the one thing that gets through
      } else {
        const std::string* type = params.is_object() ? text_member(params, "type") : nullptr;
        if ((m == "Input.dispatchKeyEvent" && type && *type == "keyUp") ||
            (m == "Input.dispatchMouseEvent" && type && *type == "mouseReleased"))
          return Reply{JsonValue::object(), std::nullopt};
        return refused(m, kDialogOpenSentence);
      }
    }
    if (frozen_sessions.count(*s)) return refused(m, kFrozenSentence);
    if (suspect_session && *suspect_session == *s) {
      auto sent = send_and_forget("Runtime.evaluate", JsonValue{{"expression", "1"}}, *s);
      if (!sent) return CdpError{sent.error().message, true};
      probe = probe_pending = true;
      probe_id = last_id;
      probe_deadline = Clock::now() + 6s;
    }
  }

  if (auto c = connect(); !c) return CdpError{c.error().message, true};
  const uint64_t id = ++last_id;
  if (!write_command(id, m, std::move(params), session)) return lost(m);

  if (auto held = stash.find(id); held != stash.end()) {
    JsonValue reply = std::move(held->second);
    stash.erase(held);
    auto r = finish(m, reply);
    if (!r) return std::move(r).error();
    return Reply{std::move(*r), std::nullopt};
  }

  const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(time_limit));
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) {
      abandoned_ids.insert(id);
      return timed_out(m);
    }
    if (s && dead_sessions.count(*s)) {
      abandoned_ids.insert(id);
      return refused(m, "the page crashed while it was being read");
    }
    auto until = deadline;
    if (probe_pending && probe_deadline < until) until = probe_deadline;
    auto wait = std::max<Clock::duration>(until - now, 1ms);

    std::string_view text;
    bool is_text = false;
    switch (read_message(wait, text, is_text)) {
      case ReadOutcome::kTimeout: {
        auto after = Clock::now();
        if (!probe || after >= deadline) {
          // Without the probe, the read waited until the deadline.
          abandoned_ids.insert(id);
          return timed_out(m);
        }
        if (probe_pending && after >= probe_deadline) {
          abandoned_ids.insert(id);
          frozen_sessions.insert(*s);
          return refused(m, kFrozenSentence);
        }
        continue;
      }
      case ReadOutcome::kClosed:
      case ReadOutcome::kFailed:
        disconnect();
        return lost(m);
      case ReadOutcome::kMessage:
        break;
    }
    if (!is_text) continue;
    std::optional<JsonValue> parsed;
    if (want_doc && starts_reply_to(text, id)) {
      auto doc = parse_json_doc(text);
      if (!doc) continue;
      const JsonElement root = doc->root();
      const auto rs = [&]() -> std::optional<std::string_view> {
        auto v = json_member(root, "sessionId");
        return v ? json_string(*v) : std::nullopt;
      }();
      const auto error = json_member(root, "error");
      const bool sessionless_error = s && !rs && error;
      if ((s ? (rs && *rs == *s) : !rs) || sessionless_error) {
        if (error) return answered_error(m, to_json_value(*error));
        if (auto result = json_member(root, "result")) {
          doc->descend(*result);
          return Reply{JsonValue(), std::move(doc)};
        }
        return Reply{JsonValue(), empty_object_doc()};
      }
      parsed = to_json_value(root);  // not ours after all: the general path
    } else {
      parsed = parse_json(text);
    }
    if (!parsed || !parsed->is_object()) continue;
    JsonValue& message = *parsed;

    if (message.contains("method")) {
      dispatch_event(std::move(message));
      if (s && pending_dialogs.count(*s) && m != "Page.handleJavaScriptDialog") {
        // A dialog opened while the command was in flight: the page is frozen
        // until it is answered, so the reply would not come.
        abandoned_ids.insert(id);
        if (m.rfind("Input.", 0) == 0) return Reply{JsonValue::object(), std::nullopt};
        return refused(m, kDialogOpenSentence);
      }
      continue;
    }
    auto rid = reply_id(message);
    if (!rid) continue;
    if (*rid == id) {
      const std::string* rs = text_member(message, "sessionId");
      // The browser answers a command sent to a session it does not know with
      // an error that carries no "sessionId"; waiting for a session-tagged
      // reply would only end in a time-out, so take the error as the answer.
      const bool sessionless_error = s && rs == nullptr && message.contains("error");
      if ((s ? (rs && *rs == *s) : rs == nullptr) || sessionless_error) {
        auto r = finish(m, message);
        if (!r) return std::move(r).error();
        return Reply{std::move(*r), std::nullopt};
      }
    }
    if (probe_pending && *rid == probe_id) {
      abandoned_ids.erase(probe_id);
      probe_pending = false;
      continue;
    }
    stash_reply(*rid, std::move(message));
  }
}

Result<void> CdpConnection::send_and_forget(std::string_view method, JsonValue params,
                                            std::optional<std::string_view> session) {
  if (auto c = connect(); !c) return c;
  const uint64_t id = ++last_id;
  abandoned_ids.insert(id);
  if (!write_command(id, method, std::move(params), session)) return Error(lost(method).message);
  return {};
}

void CdpConnection::stash_reply(uint64_t id, JsonValue reply) {
  if (abandoned_ids.erase(id)) return;
  if (stash.size() >= kMaxStash && !stash.count(id)) return;
  stash[id] = std::move(reply);
}

void CdpConnection::pump(size_t max_frames) {
  if (!wire_) return;
  std::vector<JsonValue> kept;
  for (size_t i = 0; i < max_frames; ++i) {
    std::string_view text;
    bool is_text = false;
    auto outcome = read_message(Clock::duration::zero(), text, is_text);
    if (outcome == ReadOutcome::kTimeout || outcome == ReadOutcome::kClosed) break;
    if (outcome == ReadOutcome::kFailed) {
      disconnect();
      return;
    }
    if (!is_text) continue;
    auto parsed = parse_json(text);
    if (parsed && parsed->is_object() && parsed->contains("method")) kept.push_back(std::move(*parsed));
  }
  for (auto& event : kept) dispatch_event(std::move(event));
}

void CdpConnection::drain(uint64_t ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = end - Clock::now();
    if (left <= Clock::duration::zero() || !wire_) return;
    auto wait = std::max<Clock::duration>(std::min<Clock::duration>(left, 60ms), 1us);
    std::string_view text;
    bool is_text = false;
    if (read_message(wait, text, is_text) != ReadOutcome::kMessage) return;
    if (!is_text) continue;
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) continue;
    if (parsed->contains("method")) {
      dispatch_event(std::move(*parsed));
    } else if (auto rid = reply_id(*parsed)) {
      stash_reply(*rid, std::move(*parsed));
    }
  }
}

}  // namespace agent
