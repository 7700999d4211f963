// The first stage of every DevTools-mode scan: wait until the bound tab's
// network has gone quiet (nothing in flight and no network event for 150 ms),
// at most 3 s. Requests that were already under way when the wait began (long
// polls, streams) hold it back for 1.5 s at most.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "browser/cdp/connection.hpp"

namespace agent {

// Request types that the first pass over the queue leaves out: the ones that
// may never finish on their own, plus documents and prefetches.
bool is_background_request_type(std::string_view type);

// Takes the session's queued Network.requestWillBeSent events, then its
// loadingFinished and loadingFailed events, and updates `inflight` (request
// ids). With `skip_background`, starts of a background type are taken but not
// counted. True when any event of the three methods was taken.
bool track_inflight_requests(CdpConnection& connection, std::string_view session,
                             std::unordered_set<std::string>& inflight, bool skip_background);

// The time the settle wait reads and its two ways of letting time pass:
// reading the connection for a while, and sleeping. Tests give their own, to
// count slices rather than read a wall clock.
struct SettleClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(CdpConnection&, uint64_t ms)> drain;
  std::function<void(std::chrono::steady_clock::duration)> sleep;
};
// The steady clock, CdpConnection::drain and a thread sleep.
const SettleClock& real_settle_clock();

// Waits for the network of `session` to settle and returns the whole
// milliseconds it took. Never fails. On return the connection's event queue
// is empty, every session and method alike.
uint64_t settle_network(CdpConnection& connection, std::string_view session,
                        const SettleClock& clock = real_settle_clock());

}  // namespace agent
