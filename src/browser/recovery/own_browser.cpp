// Telling the browser this module launched from whatever else answers on its
// port: the process named by the profile's lock must be the browser process
// behind the port.
#include <string>

#include "browser/launch/profile.hpp"
#include "browser/recovery/recovery.hpp"

namespace agent {
namespace {

constexpr double kProcessInfoLimit = 10.0;

std::optional<int64_t> browser_pid(const JsonValue& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto infos = reply.find("processInfo");
  if (infos == reply.end() || !infos->is_array()) return std::nullopt;
  for (const JsonValue& info : *infos) {
    if (!info.is_object()) continue;
    auto type = info.find("type");
    auto id = info.find("id");
    if (type == info.end() || !type->is_string() || *type != "browser") continue;
    if (id != info.end() && id->is_number_integer()) return id->get<int64_t>();
  }
  return std::nullopt;
}

}  // namespace

Result<void> check_own_browser(CdpConnection& cdp, uint16_t port, const std::string& profile_dir) {
  std::string refusal = "the browser answering on port " + std::to_string(port) +
                        " is not the one this module started on " + profile_dir +
                        ", so the agent's tabs were not reopened in it";
  auto target = singleton_lock_target(profile_dir);
  std::optional<uint32_t> holder = target ? lock_holder_pid(*target) : std::nullopt;
  if (!holder || !profile_in_use(profile_dir)) return make_error(refusal);
  auto reply = cdp.call("SystemInfo.getProcessInfo", JsonValue::object(), std::nullopt, kProcessInfoLimit);
  if (!reply.ok()) return make_error(refusal + " (" + reply.error().message + ")");
  std::optional<int64_t> pid = browser_pid(*reply);
  if (!pid || *pid != static_cast<int64_t>(*holder)) return make_error(refusal);
  return {};
}

}  // namespace agent
