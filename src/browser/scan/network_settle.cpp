#include "browser/scan/network_settle.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace agent {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kDeadline = 3s;
constexpr uint64_t kDrainSliceMs = 60;
constexpr auto kQuietPeriod = 150ms;
// Requests already under way when the wait began stop counting after this.
constexpr auto kStartSetRelease = 1500ms;

// params.requestId when it is a text.
const std::string* request_id(const JsonValue& event) {
  if (!event.is_object()) return nullptr;
  auto params = event.find("params");
  if (params == event.end() || !params->is_object()) return nullptr;
  auto id = params->find("requestId");
  if (id == params->end() || !id->is_string()) return nullptr;
  return &id->get_ref<const std::string&>();
}

bool has_background_type(const JsonValue& event) {
  auto params = event.find("params");
  if (params == event.end() || !params->is_object()) return false;
  auto type = params->find("type");
  return type != params->end() && type->is_string() &&
         is_background_request_type(type->get_ref<const std::string&>());
}

}  // namespace

bool is_background_request_type(std::string_view type) {
  return type == "Ping" || type == "Media" || type == "EventSource" || type == "Document" ||
         type == "Prefetch";
}

bool track_inflight_requests(CdpConnection& connection, std::string_view session,
                             std::unordered_set<std::string>& inflight, bool skip_background) {
  bool any = false;
  // Starts before finishes: a request that began and ended since the last
  // call leaves nothing behind.
  for (const JsonValue& event : connection.take_events("Network.requestWillBeSent", session)) {
    any = true;
    if (!event.is_object()) continue;
    if (skip_background && has_background_type(event)) continue;
    if (const std::string* id = request_id(event)) inflight.insert(*id);
  }
  for (const char* method : {"Network.loadingFinished", "Network.loadingFailed"}) {
    for (const JsonValue& event : connection.take_events(method, session)) {
      any = true;
      if (const std::string* id = request_id(event)) inflight.erase(*id);
    }
  }
  return any;
}

const SettleClock& real_settle_clock() {
  static const SettleClock clock{[] { return Clock::now(); },
                                 [](CdpConnection& connection, uint64_t ms) { connection.drain(ms); },
                                 [](Clock::duration d) { std::this_thread::sleep_for(d); }};
  return clock;
}

uint64_t settle_network(CdpConnection& connection, std::string_view session, const SettleClock& clock) {
  const auto start = clock.now();
  const auto deadline = start + kDeadline;
  // A page that shows no network event at all counts as quiet at once.
  auto last_activity = start - kQuietPeriod;
  std::unordered_set<std::string> inflight;

  // What the queue already holds was kept from before the scan; its long-lived
  // request types would only hold the wait to the deadline.
  (void)track_inflight_requests(connection, session, inflight, true);
  std::unordered_set<std::string> start_set = inflight;

  for (;;) {
    clock.drain(connection, kDrainSliceMs);
    if (connection.interrupt_pending()) break;  // Ctrl-C: the scan ends with it
    if (track_inflight_requests(connection, session, inflight, false)) last_activity = clock.now();
    auto now = clock.now();
    if (!start_set.empty() && now - start >= kStartSetRelease) {
      for (const std::string& id : start_set) inflight.erase(id);
      start_set.clear();
    }
    if (inflight.empty() && now - last_activity >= kQuietPeriod) break;
    if (now >= deadline) break;
    // A closed connection returns from the drain at once: wait out the slice
    // instead of spinning until the release or the deadline.
    if (!connection.connected()) {
      clock.sleep(std::min<Clock::duration>(std::chrono::milliseconds(kDrainSliceMs), deadline - now));
    }
  }

  connection.clear_events();
  auto elapsed = clock.now() - start;
  if (elapsed < Clock::duration::zero()) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace agent
