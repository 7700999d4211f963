#include "browser/bridge/bridge_inner.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <charconv>
#include <cmath>
#include <thread>

#include "browser/bridge/admission.hpp"
#include "browser/bridge/registry.hpp"
#include "browser/bridge/staging.hpp"
#include "common/codec.hpp"
#include "common/host_hooks.hpp"
#include "common/json_member.hpp"

namespace agent::bridge {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;


// Payloads without a text "type" are named "request", both in error prefixes and in picking a
// time-out.
std::string type_of(const JsonValue& payload) {
  const std::string* t = text_member(payload, "type");
  return t ? *t : "request";
}

// The reply to request `id`: an object whose "id" is that non-negative integer.
bool is_reply_to(const JsonValue& msg, uint64_t id) {
  // Both integer kinds are checked. A negative id never matches, so an "id" of -1 is not taken as
  // the reply to 18446744073709551615 through the cast.
  if (!msg.is_object()) return false;
  const JsonValue* v = member(msg, "id");
  if (!v) return false;
  if (v->is_number_unsigned()) return v->get<uint64_t>() == id;
  if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    return i >= 0 && static_cast<uint64_t>(i) == id;
  }
  return false;
}

// An "error" member wins even when a "result" is also present. A text error is used as it is, and
// any other error is written out as compact JSON. A reply with neither member yields null.
Result<JsonValue> reply_outcome(const JsonValue& reply) {
  if (const JsonValue* err = member(reply, "error")) {
    return Error(err->is_string() ? err->get<std::string>() : to_json_compact(*err));
  }
  const JsonValue* result = member(reply, "result");
  return result ? *result : JsonValue(nullptr);
}

// A deadline that cannot overflow the clock, whatever the time-out.
Clock::time_point deadline_after(std::chrono::nanoseconds d) {
  // Time-outs are capped at about 100 years, so adding them to now cannot overflow. A negative
  // time-out becomes zero, and the deadline is then already due.
  constexpr auto kLongest = std::chrono::hours(24 * 365 * 100);
  if (d > kLongest) d = kLongest;
  if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
  return Clock::now() + d;
}

}  // namespace

// ---- listener and token ----

struct LoopbackListener::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

LoopbackListener::LoopbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackListener::~LoopbackListener() { close(); }

uint16_t LoopbackListener::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  // Answers 0 when the bound endpoint cannot be read; `open` treats 0 as a failure.
  return ec ? 0 : ep.port();
}

Result<void> LoopbackListener::set_non_blocking(bool on) {
  boost::system::error_code ec;
  impl_->acceptor.non_blocking(on, ec);
  if (ec) return Error(ec.message());
  return {};
}

int LoopbackListener::accept_fd() {
  // A closed acceptor gives -1 at once, like an accept with nothing waiting.
  if (!impl_->acceptor.is_open()) return -1;
  // accept4 so that the socket is never inherited by a browser we start.
  return ::accept4(impl_->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
}

void LoopbackListener::close() {
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

Result<std::unique_ptr<LoopbackListener>> listen_loopback() {
  auto impl = std::make_unique<LoopbackListener::Impl>();
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  impl->acceptor.open(ep.protocol(), ec);
  // Each step runs only after the earlier ones succeeded, and the first error's message is
  // returned. FD_CLOEXEC keeps the listening socket out of any Chrome started later.
  if (!ec) ::fcntl(impl->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(ec.message());
  return std::make_unique<LoopbackListener>(std::move(impl));
}

Result<std::string> new_bridge_token() {
  std::string bytes;
  try {
    // A throwing source and a short result both end in the same "no system randomness" error.
    bytes = random_bytes(24);
  } catch (const std::exception&) {
    return Error("no system randomness");
  }
  if (bytes.size() != 24) return Error("no system randomness");
  // 24 bytes give the 48 hex digits of the token.
  return hex_encode(bytes);
}

// ---- timing ----

std::chrono::nanoseconds request_timeout_for(const JsonValue& payload) {
  using std::chrono::seconds;
  std::string type = type_of(payload);
  if (type == "scan") return seconds(40);
  if (type == "frame" || type == "settle") return seconds(3);
  if (type == "input" || type == "blank_page") return seconds(15);
  if (type == "run_script") return seconds(20);
  if (type == "reload" || type == "history" || type == "navigate" || type == "activate" ||
      type == "wait_load") {
    return seconds(35);
  }
  // A click waits for its hold plus 10 s, kept between 0 and one day. For example, hold_s 2.5
  // waits 12.5 s and hold_s -30 waits 0 s. A missing or non-numeric hold falls through to the 10 s
  // default.
  if (type == "click") {
    const JsonValue* hold = member(payload, "hold_s");
    if (hold && hold->is_number()) {
      // A hold the extension cannot honour (negative, absurdly long) does not
      // turn into a negative or endless wait.
      double s = std::clamp(hold->get<double>() + 10.0, 0.0, 86400.0);
      return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
    }
  }
  return seconds(10);
}

std::string seconds_text(std::chrono::nanoseconds d) {
  // `to_chars` in fixed format without a precision gives the shortest form that reads back
  // exactly. For example, 1500000000 ns becomes "1.5".
  double s = static_cast<double>(d.count()) / 1e9;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, s, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// ---- the bridge ----

BridgeInner::BridgeInner(Opened&& parts)
    : token_(std::move(parts.token)),
      origin_("chrome-extension://" + parts.extension_id),
      staged_(std::move(parts.staged)),
      extension_id_(std::move(parts.extension_id)),
      listener_(std::move(parts.listener)),
      port_(parts.port) {}

BridgeInner::~BridgeInner() { unregister(); }

Result<BridgeHandle> BridgeInner::open(const std::filesystem::path& src,
                                       const std::filesystem::path& dest) {
  // Every step that can fail comes before `register_bridge`, so a registry entry is only made once
  // the staged folder, listener, port and token all exist. The listener is set non-blocking so
  // that `accept_fd` returns -1 instead of waiting.
  auto staged = stage_folder(src, dest);
  if (!staged) return std::move(staged).error();
  Opened parts;
  parts.extension_id = extension_id_for_path(*staged);
  parts.staged = *staged;
  auto listener = listen_loopback();
  if (!listener) return std::move(listener).error();
  parts.listener = std::move(*listener);
  if (auto r = parts.listener->set_non_blocking(true); !r) return std::move(r).error();
  parts.port = parts.listener->port();
  if (parts.port == 0) return Error("cannot read the bridge's listening port");
  auto token = new_bridge_token();
  if (!token) return std::move(token).error();
  parts.token = std::move(*token);
  if (auto r = register_bridge(parts.staged, parts.port, parts.token); !r) return std::move(r).error();
  return std::make_shared<BridgeState>(std::move(parts));
}

void BridgeInner::unregister() {
  // The flag makes a second call, including the destructor's, do nothing.
  if (unregistered_) return;
  unregistered_ = true;
  unregister_bridge(staged_, port_);
  if (listener_) listener_->close();
  connection.reset();
  notices.clear();
  extension_requests.clear();
  dialogs.clear();
  reopened.clear();
  launch.reset();
}

bool BridgeInner::admit_waiting_dial_in() {
  if (connection) return true;
  // With the listener non-blocking, -1 here usually means that no dial-in is waiting. A dial-in
  // that fails admission returns false, and the next call tries the next waiting one.
  int fd = listener_->accept_fd();
  if (fd < 0) return false;
  auto admitted = accept_bridge_socket(fd, token_, origin_);
  if (!admitted) return false;
  connection = std::move(admitted);
  dialogs.clear();  // the records of an earlier connection no longer hold
  return true;
}

Result<bool> BridgeInner::wait_for_dial_in(std::chrono::nanoseconds timeout) {
  return wait_for_dial_in(timeout, [] { return false; });
}

Result<bool> BridgeInner::wait_for_dial_in(std::chrono::nanoseconds timeout, const std::function<bool()>& give_up) {
  // The deadline is taken before anything else. The loop admits first, so even a zero time-out
  // gets one accept attempt. It then checks the deadline and `give_up`, then pending signals, and
  // sleeps 50 ms between attempts.
  auto deadline = deadline_after(timeout);
  if (connection) return true;
  for (;;) {
    if (admit_waiting_dial_in()) return true;
    if (Clock::now() >= deadline || give_up()) return false;
    if (auto e = check_signals()) return std::move(*e);
    std::this_thread::sleep_for(kDialInPoll);
  }
}

std::string BridgeInner::drop_connection(const std::string& type) {
  connection.reset();
  return type + ": the connection to VorneskBridge was lost";
}

Result<JsonValue> BridgeInner::request(JsonValue payload, std::chrono::nanoseconds timeout) {
  const std::string type = type_of(payload);
  // A null payload is accepted and becomes {}; any other non-object is refused before any dial-in
  // wait.
  if (!payload.is_object() && !payload.is_null()) {
    return Error(type + ": a request must be a JSON object");
  }
  // The wait for a dial-in is bounded by kDialInWait (3 s), separately from the request's own
  // time-out.
  auto dialled = wait_for_dial_in(kDialInWait);
  if (!dialled) return std::move(dialled).error();
  if (!*dialled) return Error(kNotConnected);

  // Ids start at 1 because `next_id` starts at 0 and is incremented first.
  const uint64_t id = ++next_id;
  if (payload.is_null()) payload = JsonValue::object();
  payload["id"] = id;  // an existing "id" keeps its place
  const std::string text = to_json_compact(payload);

  // Reads return after at most 200 ms, so the deadline and pending signals are checked at least
  // that often.
  connection->set_read_timeout(kRequestReadSlice);
  if (auto sent = connection->send_text(text); !sent) return Error(drop_connection(type));

  const auto deadline = deadline_after(timeout);
  for (;;) {
    if (auto e = check_signals()) return std::move(*e);
    // For example, a 10 s time-out reads "type: no answer from VorneskBridge in 10s".
    if (Clock::now() >= deadline) {
      return Error(type + ": no answer from VorneskBridge in " + seconds_text(timeout) + "s");
    }
    auto msg = connection->read();
    switch (msg.kind) {
      case BridgeConnection::Kind::Text: {
        // Text that is not JSON is skipped, and the read loop goes on.
        auto value = parse_json(msg.text);
        if (!value) break;
        if (is_reply_to(*value, id)) return reply_outcome(*value);
        // Routing can drop the connection when a queue-full answer cannot be sent, so the
        // connection is checked again before the next read.
        route_message(*value);
        if (!connection) return Error(type + ": the connection to VorneskBridge was lost");
        break;
      }
      case BridgeConnection::Kind::Binary:
      case BridgeConnection::Kind::TimedOut:
        break;
      case BridgeConnection::Kind::Closed:
      case BridgeConnection::Kind::Failed:
        return Error(drop_connection(type));
    }
  }
}

void BridgeInner::drain() {
  if (!connection) return;
  std::vector<JsonValue> kept;
  // Reads without waiting until nothing more is waiting or the connection ends. Messages are
  // collected first and routed afterwards, because routing can reset `connection` while the loop
  // still reads from it.
  for (bool more = true; more;) {
    auto msg = connection->read_now();
    switch (msg.kind) {
      case BridgeConnection::Kind::Text:
        if (auto value = parse_json(msg.text)) kept.push_back(std::move(*value));
        break;
      case BridgeConnection::Kind::Binary:
        break;
      case BridgeConnection::Kind::TimedOut:
        more = false;
        break;
      case BridgeConnection::Kind::Closed:
      case BridgeConnection::Kind::Failed:
        connection.reset();
        more = false;
        break;
    }
  }
  for (const auto& m : kept) route_message(m);
}

void BridgeInner::route_message(const JsonValue& message) {
  // Anything that is not an object with a text "type" is ignored.
  if (!message.is_object()) return;
  const JsonValue* t = member(message, "type");
  if (!t || !t->is_string()) return;
  const std::string& type = t->get_ref<const std::string&>();
  if (type == "keepalive") return;
  if (type == "reopened") {
    auto from = i64_member(message, "from");
    auto to = i64_member(message, "to");
    // Both tab ids must be present; a later report for the same tab overwrites the earlier one.
    if (from && to) reopened[*from] = *to;
    return;
  }
  if (type == "notice") {
    const JsonValue* text = member(message, "text");
    if (text && text->is_string()) push_notice(text->get<std::string>());
    return;
  }
  if (type == "dialog") {
    auto tab = i64_member(message, "tabId");
    if (!tab) return;
    const JsonValue* params = member(message, "params");
    // Absent or null params mean that the tab's dialog closed, so its record is removed.
    if (params && !params->is_null()) {
      dialogs[*tab] = *params;
    } else {
      dialogs.erase(*tab);
    }
    return;
  }
  const JsonValue* id = member(message, "id");
  // Only messages with a text id are queued as extension requests; a numeric-id reply arriving
  // outside `request` is dropped here.
  if (!id || !id->is_string()) return;
  // Up to 64 requests wait in the queue. The next one is answered with an error at once and not
  // kept, and a failed send of that answer drops the connection.
  if (extension_requests.size() < kMaxExtensionRequests) {
    extension_requests.push_back(message);
    return;
  }
  // Nobody is serving the queue fast enough: say so rather than keep it.
  if (connection) {
    JsonValue answer = JsonValue::object();
    answer["id"] = *id;
    answer["error"] = "too many requests are waiting; try again later";
    if (!connection->send_text(to_json_compact(answer))) connection.reset();
  }
}

void BridgeInner::push_notice(const std::string& text) { notices.push(text); }

Result<BridgeState::Guard> lock_bridge_state(const BridgeHandle& handle) {
  // Fails with the poisoned-state error instead of handing out a guard.
  return handle->lock_or_error();
}

}  // namespace agent::bridge
