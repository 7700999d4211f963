#include "browser/cdp/connection.hpp"

#include <algorithm>
#include <cmath>

#include "browser/cdp/message.hpp"
#include "common/host_hooks.hpp"
#include "common/json_doc.hpp"
#include "common/text.hpp"

namespace agent {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using cdp_message::reply_id;

static_assert(CdpTransport::kTextPadding >= kDocTextPadding, "a message is parsed where the transport read it");

namespace {

// How long the freeze probe's trivial evaluation may go unanswered.
constexpr auto kProbeLimit = 6s;
// Waits ask the host for pending signals (Ctrl-C) at least this often: with
// what a check and a wake-up cost, Ctrl-C is met within a tenth of a second.
constexpr auto kSignalSlice = 50ms;
// How long the browser may take to answer the input check that tells a page
// held by an unreported dialog from a frozen one.
constexpr double kDialogCheckLimit = 2.0;
// The most a call may wait.
constexpr double kMaxTimeLimit = 86400;

Clock::time_point deadline_in_seconds(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string joined(std::string_view a, std::string_view b) {
  std::string s(a);
  s += b;
  return s;
}

Error timed_out(std::string_view method) { return Error(ErrorKind::kTimedOut, joined(method, " timed out")); }
Error lost(std::string_view method) { return Error(ErrorKind::kConnectionLost, joined(method, ": connection lost")); }
Error refused(std::string_view method, std::string_view sentence) {
  return Error(ErrorKind::kRefused, std::string(method) + ": " + std::string(sentence));
}
Error answered_error(std::string_view method, const JsonValue& error) {
  Error e(ErrorKind::kAnswered, std::string(method) + " -> " + error.dump());
  if (auto code = error.is_object() ? error.find("code") : error.end(); code != error.end() && code->is_number_integer())
    e.peer_code = static_cast<int>(code->get<int64_t>());
  return e;
}
// A failure to reach the browser at all: whatever it was, the call lost its
// connection.
Error unreachable(Error e) {
  e.kind = ErrorKind::kConnectionLost;
  return e;
}

// The reply is taken apart: a screenshot's result is tens of MB, not copied.
Result<JsonValue> finish(std::string_view method, JsonValue& reply) {
  if (auto err = reply.find("error"); err != reply.end()) return answered_error(method, *err);
  if (auto res = reply.find("result"); res != reply.end()) return std::move(*res);
  return JsonValue::object();
}

// The command id of a frame that starts as a reply: the browser writes
// replies as {"id":N,...}. A reply written otherwise is still found, only by
// the slower general path.
std::optional<uint64_t> leading_reply_id(std::string_view text) {
  constexpr std::string_view kHead = "{\"id\":";
  if (text.substr(0, kHead.size()) != kHead) return std::nullopt;
  text.remove_prefix(kHead.size());
  uint64_t id = 0;
  size_t digits = 0;
  for (; digits < text.size() && digits < 19 && text[digits] >= '0' && text[digits] <= '9'; ++digits)
    id = id * 10 + static_cast<uint64_t>(text[digits] - '0');
  if (digits == 0 || digits == text.size() || (text[digits] != ',' && text[digits] != '}')) return std::nullopt;
  return id;
}

// Whether a reply with `reply_session` (and an error or not) answers a call
// on `session`. The browser answers a command sent to a session it does not
// know with an error that carries no "sessionId"; waiting for a session-tagged
// reply would only end in a time-out, so that error is taken as the answer.
bool answers(const std::optional<std::string>& session, std::optional<std::string_view> reply_session,
             bool has_error) {
  if (!session) return !reply_session;
  if (reply_session) return *reply_session == *session;
  return has_error;
}

}  // namespace

// A command's reply: `doc` when it was asked for and the reply was read as a
// document, else `json`.
struct CdpConnection::Reply {
  JsonValue json;
  std::optional<JsonDoc> doc;
};

// One call waiting for its reply, with the freeze probe when its session is
// under suspicion.
struct CdpConnection::Waiter {
  std::string method;
  std::optional<std::string> session;
  bool want_doc = false;
  uint64_t id = 0;
  Clock::time_point deadline;
  bool probed = false;         // the probe watches this call
  bool probe_pending = false;  // ... and its evaluation is not answered yet
  uint64_t probe_id = 0;
  Clock::time_point probe_deadline;

  // The wait of the next read: to the deadline, or the probe's when sooner.
  Clock::duration next_wait(Clock::time_point now) const {
    auto until = std::min<Clock::time_point>(deadline, now + kSignalSlice);
    if (probe_pending && probe_deadline < until) until = probe_deadline;
    return std::max<Clock::duration>(until - now, 1ms);
  }
};

CdpConnection::CdpConnection(uint16_t port) : port_(port) {}
CdpConnection::~CdpConnection() = default;

Result<void> CdpConnection::connect() { return transport_.open(port_); }

void CdpConnection::disconnect() {
  transport_.close();
  router_.reset();
  guards_.reset();
  ++generation_;
}

bool CdpConnection::write_command(uint64_t id, std::string_view method, JsonValue params,
                                  std::optional<std::string_view> session) {
  JsonValue message = JsonValue::object();
  message["id"] = id;
  message["method"] = std::string(method);
  message["params"] = std::move(params);
  if (session) message["sessionId"] = std::string(*session);
  if (transport_.send(message.dump())) return true;
  disconnect();
  return false;
}

Result<JsonValue> CdpConnection::call(std::string_view method, JsonValue params,
                                      std::optional<std::string_view> session, double time_limit) {
  auto r = exchange(method, std::move(params), session, time_limit, false);
  if (!r) return std::move(r).error();
  return std::move(r->json);
}

Result<JsonDoc> CdpConnection::call_doc(std::string_view method, JsonValue params,
                                        std::optional<std::string_view> session, double time_limit) {
  return as_doc(method, exchange(method, std::move(params), session, time_limit, true));
}

Result<JsonDoc> CdpConnection::as_doc(std::string_view method, Result<Reply> r) {
  if (!r) return std::move(r).error();
  if (r->doc) return std::move(*r->doc);
  // Read by the general path (held for us, or written unusually).
  std::string error;
  auto doc = parse_json_doc(r->json.dump(), &error);
  if (!doc) return Error(std::string(method) + ": " + error);
  return std::move(*doc);
}

// --- commands in flight together ----------------------------------------------

// A started command: its waiter, its parameters (the gates read them again at
// collection, and a command whose connection was lost is sent again), the
// connection generation it went out on, and the answer it had unsent.
struct CdpConnection::Pending::State {
  Waiter w;
  JsonValue params;
  double time_limit = 0;
  uint64_t generation = 0;
  std::optional<Result<Reply>> early;
  bool collected = false;
};

CdpConnection::Pending::Pending(CdpConnection& owner, std::unique_ptr<State> state)
    : owner_(&owner), state_(std::move(state)) {}
CdpConnection::Pending::Pending(Pending&& other) noexcept = default;
CdpConnection::Pending& CdpConnection::Pending::operator=(Pending&& other) noexcept {
  if (this != &other) {
    if (state_) owner_->drop_pending(*state_);
    owner_ = other.owner_;
    state_ = std::move(other.state_);
  }
  return *this;
}
CdpConnection::Pending::~Pending() {
  if (state_) owner_->drop_pending(*state_);
}

void CdpConnection::drop_pending(Pending::State& st) {
  if (st.collected || st.early || st.generation != generation_) return;
  st.collected = true;
  router_.abandon(st.w.id);
  if (st.w.probe_pending) router_.abandon(st.w.probe_id);
}

CdpConnection::Pending CdpConnection::start(std::string_view method, JsonValue params,
                                            std::optional<std::string_view> session, double time_limit,
                                            bool want_doc) {
  auto st = std::make_unique<Pending::State>();
  Waiter& w = st->w;
  w.method = std::string(method);
  if (session) w.session = std::string(*session);
  w.want_doc = want_doc;
  st->time_limit = time_limit;
  st->params = std::move(params);
  if (!std::isfinite(time_limit) || time_limit < 0 || time_limit > kMaxTimeLimit) {
    st->early = Error(w.method + ": time limit out of range");
  } else if (auto early = pass_guards(w, st->params)) {
    st->early = std::move(*early);
  } else if (auto c = connect(); !c) {
    st->early = unreachable(std::move(c).error());
  } else {
    w.id = router_.next_id();
    st->generation = generation_;
    if (!write_command(w.id, w.method, st->params, session)) {
      st->early = lost(w.method);
    } else {
      router_.expect(w.id, want_doc);
      if (w.probe_pending) {
        // Its answer is held for this command's wait, not dropped.
        router_.settle(w.probe_id);
        router_.expect(w.probe_id, false);
      }
    }
  }
  return Pending(*this, std::move(st));
}

Result<JsonValue> CdpConnection::collect(Pending& pending) {
  auto r = collect_reply(pending);
  if (!r) return std::move(r).error();
  return std::move(r->json);
}

Result<JsonDoc> CdpConnection::collect_doc(Pending& pending) {
  const std::string method = pending.state_ ? pending.state_->w.method : std::string();
  return as_doc(method, collect_reply(pending));
}

Result<CdpConnection::Reply> CdpConnection::collect_reply(Pending& pending) {
  if (!pending.state_ || pending.state_->collected) return Error("a started command is collected once");
  Pending::State& st = *pending.state_;
  Waiter& w = st.w;
  st.collected = true;
  if (st.early) return std::move(*st.early);
  if (st.generation != generation_) {
    // The connection it went out on is gone: as a command sent now, it goes
    // out again on a new one.
    return exchange(w.method, std::move(st.params), w.session, st.time_limit, w.want_doc);
  }
  router_.collected(w.id);
  auto give_up = [&] {
    router_.abandon(w.id);
    if (w.probe_pending) router_.abandon(w.probe_id);
  };
  // The page may have changed since the command went out: a dialog, a
  // freeze or a crash seen meanwhile ends it as it would end one sent now.
  if (auto refusal = unsendable(w, st.params)) {
    give_up();
    return std::move(*refusal);
  }
  if (w.session && guards_.is_dead(*w.session)) {
    give_up();
    return refused(w.method, guards_.dead_sentence(*w.session));
  }
  if (w.probe_pending) {
    router_.collected(w.probe_id);
    if (router_.take_held_reply(w.probe_id)) w.probe_pending = false;
    // The page works through the commands sent with this one first.
    w.probe_deadline = std::max(w.probe_deadline, Clock::now() + kProbeLimit);
  }
  auto finished = [&](Result<Reply> r) {
    if (w.probe_pending) router_.abandon(w.probe_id);
    return r;
  };
  if (auto raw = router_.take_raw_reply(w.id)) {
    std::optional<JsonValue> other;
    // A moved string keeps its bytes where they are.
    auto hold = [&raw] { return std::shared_ptr<const void>(std::make_shared<const std::string>(std::move(*raw))); };
    if (auto r = read_doc_reply(w, DocText{*raw}, hold, other)) return finished(std::move(*r));
  }
  if (auto held = router_.take_held_reply(w.id)) {
    auto r = finish(w.method, *held);
    if (!r) return finished(std::move(r).error());
    return finished(Reply{std::move(*r), std::nullopt});
  }
  w.deadline = deadline_in_seconds(st.time_limit);
  return finished(await_reply(w));
}

Result<CdpConnection::Reply> CdpConnection::exchange(std::string_view method, JsonValue params,
                                                     std::optional<std::string_view> session, double time_limit,
                                                     bool want_doc) {
  if (!std::isfinite(time_limit) || time_limit < 0 || time_limit > kMaxTimeLimit)
    return Error(std::string(method) + ": time limit out of range");
  Waiter w;
  w.method = std::string(method);
  if (session) w.session = std::string(*session);
  w.want_doc = want_doc;

  if (interrupt_) return interrupted_error(w.method);
  if (auto early = pass_guards(w, params)) return std::move(*early);
  if (auto c = connect(); !c) return unreachable(std::move(c).error());
  w.id = router_.next_id();
  if (!write_command(w.id, w.method, std::move(params), session)) return lost(w.method);

  if (auto held = router_.take_held_reply(w.id)) {
    auto r = finish(w.method, *held);
    if (!r) return std::move(r).error();
    return Reply{std::move(*r), std::nullopt};
  }
  w.deadline = deadline_in_seconds(time_limit);
  return await_reply(w);
}

std::optional<Result<CdpConnection::Reply>> CdpConnection::unsendable(Waiter& w, const JsonValue& params,
                                                                      bool* needs_probe) {
  if (interrupt_) return interrupted_error(w.method);
  switch (guards_.gate(w.method, params, w.session)) {
    case PageGuards::Gate::kSend:
      return std::nullopt;
    case PageGuards::Gate::kSendProbed:
      if (needs_probe) *needs_probe = true;
      return std::nullopt;
    case PageGuards::Gate::kDoneUnsent:
      return Reply{JsonValue::object(), std::nullopt};
    case PageGuards::Gate::kDialogOpen:
      return refused(w.method, kDialogOpenSentence);
    case PageGuards::Gate::kFrozen:
      return refused(w.method, kFrozenSentence);
  }
  return std::nullopt;
}

std::optional<Result<CdpConnection::Reply>> CdpConnection::pass_guards(Waiter& w, const JsonValue& params) {
  bool needs_probe = false;
  if (auto refusal = unsendable(w, params, &needs_probe)) return refusal;
  if (!needs_probe) return std::nullopt;
  // The probe: a trivial evaluation sent ahead of the command. A page that
  // answers neither in time is frozen.
  auto sent = send_and_forget("Runtime.evaluate", JsonValue{{"expression", "1"}}, *w.session);
  if (!sent) return unreachable(std::move(sent).error());
  w.probed = w.probe_pending = true;
  w.probe_id = router_.last_id();
  w.probe_deadline = Clock::now() + kProbeLimit;
  return std::nullopt;
}

Result<CdpConnection::Reply> CdpConnection::await_reply(Waiter& w) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= w.deadline) {
      router_.abandon(w.id);
      return timed_out(w.method);
    }
    if (w.session && guards_.is_dead(*w.session)) {
      router_.abandon(w.id);
      return refused(w.method, guards_.dead_sentence(*w.session));
    }
    if (interrupted()) {
      router_.abandon(w.id);
      return interrupted_error(w.method);
    }
    std::optional<Result<Reply>> done;
    switch (transport_.read(w.next_wait(now), [this] { return interrupted(); })) {
      case CdpTransport::Read::kTimeout:
        done = on_quiet(w);
        break;
      case CdpTransport::Read::kClosed:
      case CdpTransport::Read::kFailed:
        disconnect();
        return lost(w.method);
      case CdpTransport::Read::kMessage:
        done = on_message(w);
        break;
    }
    if (done) return std::move(*done);
  }
}

std::optional<Result<CdpConnection::Reply>> CdpConnection::on_quiet(Waiter& w) {
  const auto now = Clock::now();
  if (now >= w.deadline) {
    router_.abandon(w.id);
    return timed_out(w.method);
  }
  if (w.probe_pending && now >= w.probe_deadline) {
    router_.abandon(w.id);
    if (held_by_unreported_dialog(*w.session)) return refused(w.method, kDialogOpenSentence);
    if (interrupt_) return interrupted_error(w.method);
    guards_.mark_frozen(*w.session);
    return refused(w.method, kFrozenSentence);
  }
  return std::nullopt;
}

bool CdpConnection::held_by_unreported_dialog(const std::string& session) {
  // A pointer move: while a dialog shows, the browser drops input for the
  // page and answers at once; a frozen renderer never takes it.
  Waiter check;
  check.method = "Input.dispatchMouseEvent";
  check.session = session;
  check.id = router_.next_id();
  if (!write_command(check.id, check.method, JsonValue{{"type", "mouseMoved"}, {"x", 0}, {"y", 0}}, session))
    return false;
  check.deadline = deadline_in_seconds(kDialogCheckLimit);
  if (!await_reply(check)) return false;
  // The browser never said what the dialog asks: it is recorded with what is
  // known, so that the scan shows the popup in place of the page. A dialog
  // the browser did report meanwhile keeps its own record.
  if (!guards_.open_dialog(session))
    guards_.dialog_opened(session, unreported_dialog_record());
  return true;
}

std::optional<Result<CdpConnection::Reply>> CdpConnection::on_message(Waiter& w) {
  if (!transport_.is_text()) return std::nullopt;
  const std::string_view text = transport_.text();
  std::optional<JsonValue> parsed;
  const std::optional<uint64_t> rid = leading_reply_id(text);
  if (rid && *rid == w.id && w.want_doc) {
    // Most likely our own large reply: read as a document, not a tree.
    if (auto r = read_doc_reply(w, DocText{text, true}, [this] { return transport_.release_text(); }, parsed))
      return r;
  } else if (rid && router_.wants_raw(*rid)) {
    // Another caller's large reply, read by its caller.
    router_.hold_raw_reply(*rid, std::string(text));
    return std::nullopt;
  } else {
    parsed = parse_json(text);
  }
  if (!parsed || !parsed->is_object()) return std::nullopt;
  if (parsed->contains("method")) return on_event_while_waiting(w, std::move(*parsed));
  return on_reply_while_waiting(w, std::move(*parsed));
}

std::optional<Result<CdpConnection::Reply>> CdpConnection::read_doc_reply(const Waiter& w, DocText text,
                                                                          const TextHold& hold,
                                                                          std::optional<JsonValue>& other) {
  // A large reply takes a while to parse: Ctrl-C meanwhile ends the call.
  auto parsed = parse_json_doc_watched(text, [this] { return interrupted(); },
                                       std::chrono::duration_cast<std::chrono::milliseconds>(kSignalSlice), hold);
  if (parsed.stopped) {
    router_.abandon(w.id);
    return interrupted_error(w.method);
  }
  auto& doc = parsed.doc;
  if (!doc) return std::nullopt;
  const JsonElement root = doc->root();
  std::optional<std::string_view> rs;
  if (auto v = json_member(root, "sessionId")) rs = json_string(*v);
  const auto error = json_member(root, "error");
  if (answers(w.session, rs, error.has_value())) {
    if (error) return answered_error(w.method, to_json_value(*error));
    if (auto result = json_member(root, "result")) {
      doc->descend(*result);
      return Reply{JsonValue(), std::move(doc)};
    }
    return Reply{JsonValue(), parse_json_doc("{}")};
  }
  other = to_json_value(root);  // not ours after all: the general path
  return std::nullopt;
}

std::optional<Result<CdpConnection::Reply>> CdpConnection::on_event_while_waiting(Waiter& w, JsonValue message) {
  dispatch_event(std::move(message));
  if (w.session && guards_.dialog_blocks(w.method, *w.session)) {
    // A dialog opened while the command was in flight: the page is frozen
    // until it is answered, so the reply would not come.
    router_.abandon(w.id);
    if (w.method.rfind("Input.", 0) == 0) return Reply{JsonValue::object(), std::nullopt};
    return refused(w.method, kDialogOpenSentence);
  }
  return std::nullopt;
}

std::optional<Result<CdpConnection::Reply>> CdpConnection::on_reply_while_waiting(Waiter& w, JsonValue message) {
  auto rid = reply_id(message);
  if (!rid) return std::nullopt;
  if (*rid == w.id) {
    const std::string* rs = text_member(message, "sessionId");
    const std::optional<std::string_view> reply_session = rs ? std::optional<std::string_view>(*rs) : std::nullopt;
    if (answers(w.session, reply_session, message.contains("error"))) {
      auto r = finish(w.method, message);
      if (!r) return std::move(r).error();
      return Reply{std::move(*r), std::nullopt};
    }
  }
  if (w.probe_pending && *rid == w.probe_id) {
    router_.settle(w.probe_id);
    w.probe_pending = false;
    return std::nullopt;
  }
  router_.hold_reply(*rid, std::move(message));
  return std::nullopt;
}

Result<void> CdpConnection::send_and_forget(std::string_view method, JsonValue params,
                                            std::optional<std::string_view> session) {
  if (auto c = connect(); !c) return c;
  const uint64_t id = router_.next_id();
  router_.abandon(id);
  if (!write_command(id, method, std::move(params), session)) return lost(method);
  return {};
}

void CdpConnection::pump(size_t max_frames) {
  if (!transport_.is_open()) return;
  std::vector<JsonValue> kept;
  for (size_t i = 0; i < max_frames; ++i) {
    auto outcome = transport_.read(Clock::duration::zero());
    if (outcome == CdpTransport::Read::kTimeout || outcome == CdpTransport::Read::kClosed) break;
    if (outcome == CdpTransport::Read::kFailed) {
      disconnect();
      return;
    }
    if (!transport_.is_text()) continue;
    if (auto rid = leading_reply_id(transport_.text()); rid && router_.wants_raw(*rid)) {
      router_.hold_raw_reply(*rid, std::string(transport_.text()));
      continue;
    }
    auto parsed = parse_json(transport_.text());
    if (!parsed || !parsed->is_object()) continue;
    if (parsed->contains("method")) {
      kept.push_back(std::move(*parsed));
    } else if (auto rid = reply_id(*parsed); rid && router_.is_expected(*rid)) {
      router_.hold_reply(*rid, std::move(*parsed));  // a started command's
    }
  }
  for (auto& event : kept) dispatch_event(std::move(event));
}

bool CdpConnection::check_interrupt() { return interrupted(); }

bool CdpConnection::interrupted() {
  if (!interrupt_) interrupt_ = check_signals();
  return interrupt_.has_value();
}

Error CdpConnection::interrupted_error(std::string_view method) {
  return Error(ErrorKind::kRefused, std::string(method) + ": interrupted");
}

void CdpConnection::drain(uint64_t ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = end - Clock::now();
    if (left <= Clock::duration::zero() || !transport_.is_open()) return;
    if (interrupted()) return;
    auto wait = std::max<Clock::duration>(std::min<Clock::duration>(left, 60ms), 1us);
    if (transport_.read(wait) != CdpTransport::Read::kMessage) return;
    if (!transport_.is_text()) continue;
    if (auto rid = leading_reply_id(transport_.text()); rid && router_.wants_raw(*rid)) {
      router_.hold_raw_reply(*rid, std::string(transport_.text()));
      continue;
    }
    auto parsed = parse_json(transport_.text());
    if (!parsed || !parsed->is_object()) continue;
    if (parsed->contains("method")) {
      dispatch_event(std::move(*parsed));
    } else if (auto rid = reply_id(*parsed)) {
      router_.hold_reply(*rid, std::move(*parsed));
    }
  }
}

// --- events and sessions -----------------------------------------------------

void CdpConnection::dispatch_event(JsonValue message) {
  const std::string* method_p = text_member(message, "method");
  if (!method_p || method_p->empty()) return;
  const std::string method = *method_p;

  if (SessionRouter::is_queued_kind(method)) {
    router_.queue_event(std::move(message));
    return;
  }
  if (method == "Inspector.targetCrashed") {
    const std::string* s = cdp_message::session_of(message);
    if (!s) return;
    const std::string session = *s;
    guards_.record_crash(session, router_.target_of(session));
    forget_session(session);
    return;
  }
  if (method == "Target.detachedFromTarget") {
    auto params = message.find("params");
    const std::string* sid = params == message.end() ? nullptr : text_member(*params, "sessionId");
    if (!sid) return;
    const std::string session = *sid;
    guards_.record_detach(session);
    forget_session(session);
    return;
  }
  if (method == "Page.javascriptDialogClosed") {
    if (const std::string* s = cdp_message::session_of(message)) guards_.dialog_closed(*s);
    return;
  }
  if (method == "Page.javascriptDialogOpening") on_dialog_opening(message);
}

void CdpConnection::on_dialog_opening(const JsonValue& message) {
  auto params = message.find("params");
  const bool has_params = params != message.end();
  std::string type = "dialog";
  std::string text;
  if (has_params) {
    if (const std::string* t = text_member(*params, "type")) type = *t;
    if (const std::string* m = text_member(*params, "message")) text = std::string(trim(*m));
  }
  const std::string* session = cdp_message::session_of(message);

  if (type == "beforeunload" || !session || !has_params) {
    // Nothing for the agent to decide: leaving the page (or a dialog that
    // belongs to no tab we know) is accepted on the spot and reported.
    std::optional<std::string_view> on;
    if (session) on = *session;
    (void)send_and_forget("Page.handleJavaScriptDialog", JsonValue{{"accept", true}}, on);
    if (text.empty())
      push_notice("the page opened a JavaScript " + type + " and it was accepted");
    else
      push_notice("the page opened a JavaScript " + type + " saying \"" + text + "\" and it was accepted");
    return;
  }
  guards_.dialog_opened(*session, *params);
}

Result<std::string> CdpConnection::attach(std::string_view target_id) {
  if (auto known = router_.session_of(target_id)) return std::move(*known);
  auto reply = call("Target.attachToTarget", JsonValue{{"targetId", std::string(target_id)}, {"flatten", true}},
                    std::nullopt, 5.0);
  if (!reply) return std::move(reply).error();
  const std::string* sid = text_member(*reply, "sessionId");
  // The browser answered, just not usefully: the connection itself is fine.
  if (!sid) return Error("attach returned no sessionId");
  std::string session = *sid;
  router_.remember_session(std::string(target_id), session);
  guards_.revive(session);
  (void)send_and_forget("Page.enable", JsonValue::object(), session);
  (void)send_and_forget("Emulation.setFocusEmulationEnabled", JsonValue{{"enabled", true}}, session);
  return session;
}

void CdpConnection::forget_session(std::string_view session_id) {
  router_.forget_session(session_id);
  guards_.forget_session(session_id);
}

std::optional<JsonValue> CdpConnection::open_dialog_of_target(std::string_view target_id) const {
  auto session = router_.session_of(target_id);
  if (!session) return std::nullopt;
  const JsonValue* dialog = guards_.open_dialog(*session);
  if (!dialog) return std::nullopt;
  return *dialog;
}

bool CdpConnection::take_frozen(std::string_view target_id) {
  auto session = router_.session_of(target_id);
  return session && guards_.take_frozen(*session);
}

bool CdpConnection::take_crashed(std::string_view target_id) {
  pump(256);
  return guards_.take_crashed(target_id);
}

const JsonValue* evaluated_value(const JsonValue& reply) {
  if (!reply.is_object()) return nullptr;
  auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return nullptr;
  auto value = result->find("value");
  return value == result->end() ? nullptr : &*value;
}

}  // namespace agent
