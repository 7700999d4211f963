/*
 * Asks the browser, over its DevTools connection, for its own process list and answers the id of
 * the entry typed "browser"; a failed call's error is passed on.
 */
#include "browser/launch/own_browser.hpp"

namespace agent {
namespace {

constexpr double kProcessInfoLimit = 10.0;

}  // namespace

Result<std::optional<int64_t>> browser_process_id(CdpConnection& cdp) {
  auto reply = cdp.call("SystemInfo.getProcessInfo", JsonValue::object(), std::nullopt, kProcessInfoLimit);
  if (!reply.ok()) return std::move(reply).error();
  auto infos = reply->find("processInfo");
  if (infos != reply->end() && infos->is_array()) {
    for (const JsonValue& info : *infos) {
      if (!info.is_object()) continue;
      auto type = info.find("type");
      auto id = info.find("id");
      if (type == info.end() || !type->is_string() || *type != "browser") continue;
      // The first browser entry with an integer id wins; others are skipped.
      if (id != info.end() && id->is_number_integer()) return std::optional<int64_t>(id->get<int64_t>());
    }
  }
  return std::optional<int64_t>();
}

}  // namespace agent
