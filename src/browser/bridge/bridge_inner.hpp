// The state of one open bridge to the VorneskBridge extension: a loopback
// WebSocket server that the extension dials into, and the request/reply
// exchange over the one admitted connection.
//
// The state lives behind one poisonable mutex in shared ownership
// (`BridgeHandle`); every operation below but `open` needs the caller to hold
// it. When the last handle goes, the bridge leaves the registry and closes.
//
// Wire protocol: every message is one text frame holding one JSON object.
//   module -> extension  {"type": ..., <fields>, "id": n}
//   extension -> module  {"id": n, "result": ...} or {"id": n, "error": ...}
//   unsolicited events   {"type": "keepalive" | "reopened" | "notice" | "dialog", ...}
//   extension requests   {"type": <other>, "id": "<string>", ...}, queued for the
//                        harness that serves them
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/bridge/connection.hpp"
#include "common/json.hpp"
#include "common/notices.hpp"
#include "common/poison.hpp"
#include "common/result.hpp"

namespace agent::bridge {

// Requests from the extension waiting to be served; what comes beyond is
// answered with an error at once.
inline constexpr size_t kMaxExtensionRequests = 64;
// How long a request waits for the extension to dial (back) in.
inline constexpr std::chrono::seconds kDialInWait{3};
// One read slice of a request: a pending interrupt is seen within it.
inline constexpr std::chrono::milliseconds kRequestReadSlice{200};
inline constexpr std::chrono::milliseconds kDialInPoll{50};

// What the callers put before an opening failure's own text.
inline constexpr const char* kOpenFailedPrefix = "could not open the bridge to VorneskBridge: ";

inline constexpr const char* kNotConnected =
    "VorneskBridge is not connected: Chrome is not running with the extension, or the "
    "extension has not dialled in yet";

// How extension mode's Chrome was last started, so that a relaunch after
// Chrome quit starts it the same way.
struct ExtensionLaunch {
  std::optional<std::string> profile;   // none: Chrome's own default data folder
  bool restore = true;                  // reopen the last session's tabs
  std::vector<std::string> chrome_args; // appended after the fixed switches
};

// A loopback listening socket (127.0.0.1, port chosen by the system).
class LoopbackListener {
 public:
  struct Impl;
  explicit LoopbackListener(std::unique_ptr<Impl> impl);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  uint16_t port() const;
  Result<void> set_non_blocking(bool on);
  // One accept: the new socket's descriptor, or -1 when none is waiting (in
  // non-blocking mode) or the accept failed.
  int accept_fd();
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

// Binds 127.0.0.1:0 and listens.
Result<std::unique_ptr<LoopbackListener>> listen_loopback();
// 24 random bytes as 48 lower-case hex digits; "no system randomness" when
// the system has none to give.
Result<std::string> new_bridge_token();

// The answer wait of a request, by its type.
std::chrono::nanoseconds request_timeout_for(const JsonValue& payload);
// Seconds in shortest decimal form without exponent: 10, 1.5, 0.001.
std::string seconds_text(std::chrono::nanoseconds d);

class BridgeInner;
using BridgeState = Poisonable<BridgeInner, "bridge state">;
using BridgeHandle = std::shared_ptr<BridgeState>;

class BridgeInner {
 public:
  struct Opened;  // what opening made, handed to the constructor
  explicit BridgeInner(Opened&& parts);
  ~BridgeInner();
  BridgeInner(const BridgeInner&) = delete;
  BridgeInner& operator=(const BridgeInner&) = delete;

  // Stages the extension from `src` into `dest`, listens, makes the token and
  // registers the bridge. Errors carry the failing step's text.
  static Result<BridgeHandle> open(const std::filesystem::path& src, const std::filesystem::path& dest);

  // Sends one request and waits up to `timeout` for its reply's result.
  Result<JsonValue> request(JsonValue payload, std::chrono::nanoseconds timeout);
  // True once a connection is held (at once, or after admitting a dial-in);
  // false when the time ran out; a host exception from a pending signal.
  Result<bool> wait_for_dial_in(std::chrono::nanoseconds timeout);
  // The same, also ending (false) as soon as `give_up` answers true; it is
  // asked between polls.
  Result<bool> wait_for_dial_in(std::chrono::nanoseconds timeout, const std::function<bool()>& give_up);
  // One admission attempt on a waiting dial-in; true when a connection is now
  // held. Does nothing while one is held already.
  bool admit_waiting_dial_in();
  // Takes in, without waiting, every message the extension already sent.
  void drain();
  // Applies one unsolicited message.
  void route_message(const JsonValue& message);
  void push_notice(const std::string& text);
  // Closes and forgets the connection; returns "<type>: the connection to
  // VorneskBridge was lost".
  std::string drop_connection(const std::string& type);
  // Gets Chrome with the extension on the line, escalating: an extension
  // already there, a wake of the running Chrome, and last a quit and a
  // start with the extension. `profile` is the user data folder (none: the
  // person's own Chrome). Records the launch on every successful path.
  Result<void> take_chrome(const std::optional<std::string>& profile);
  // Records {profile, restore true, chrome_args} as the remembered launch.
  void remember_profile(const std::optional<std::string>& profile, std::vector<std::string> chrome_args);

  // Removes the registry entry and closes the listener and the connection.
  // Runs by itself when the state goes; harmless to repeat.
  void unregister();

  const std::string& token() const { return token_; }
  const std::string& origin() const { return origin_; }
  const std::filesystem::path& staged() const { return staged_; }
  const std::string& extension_id() const { return extension_id_; }
  uint16_t port() const { return port_; }
  LoopbackListener& listener() { return *listener_; }

  // The extension on the line, or null.
  std::unique_ptr<BridgeConnection> connection;
  // Texts the extension reported on its own.
  NoticeList notices;
  // ExtensionRequest objects waiting to be served, oldest first.
  std::deque<JsonValue> extension_requests;
  std::optional<ExtensionLaunch> launch;
  // Tab id -> parameters of the JavaScript dialog open on it.
  std::map<int64_t, JsonValue> dialogs;
  // Tab id -> the id the tab came back under.
  std::map<int64_t, int64_t> reopened;
  // The last request id used.
  uint64_t next_id = 0;

 private:
  std::string token_;
  std::string origin_;
  std::filesystem::path staged_;
  std::string extension_id_;
  std::unique_ptr<LoopbackListener> listener_;
  uint16_t port_ = 0;
  bool unregistered_ = false;
};

struct BridgeInner::Opened {
  std::string token;
  std::filesystem::path staged;
  std::string extension_id;
  std::unique_ptr<LoopbackListener> listener;
  uint16_t port = 0;
};

// The locked state, or "bridge state poisoned by an earlier panic".
Result<BridgeState::Guard> lock_bridge_state(const BridgeHandle& handle);

}  // namespace agent::bridge
