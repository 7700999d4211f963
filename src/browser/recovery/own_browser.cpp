// Telling the browser this module launched from whatever else answers on its
// port: the process named by the profile's lock must be the browser process
// behind the port.
#include <string>

#include "browser/launch/own_browser.hpp"
#include "browser/launch/profile.hpp"
#include "browser/recovery/recovery.hpp"

namespace agent {

Result<void> check_own_browser(CdpConnection& cdp, uint16_t port, const std::string& profile_dir) {
  std::string refusal = "the browser answering on port " + std::to_string(port) +
                        " is not the one this module started on " + profile_dir +
                        ", so the agent's tabs were not reopened in it";
  auto target = singleton_lock_target(profile_dir);
  std::optional<uint32_t> holder = target ? lock_holder_pid(*target) : std::nullopt;
  if (!holder || !profile_in_use(profile_dir)) return make_error(refusal);
  auto pid = browser_process_id(cdp);
  if (!pid.ok()) return make_error(refusal + " (" + pid.error().message + ")");
  if (!*pid || **pid != static_cast<int64_t>(*holder)) return make_error(refusal);
  return {};
}

}  // namespace agent
