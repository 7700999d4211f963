/*
 * Holds the last scrape read record and its screenshots as function-local statics made on first
 * use, and clears the record on request.
 */
#include "controller/scrape/scrape_state.hpp"

namespace agent {

Poisonable<std::optional<ScrapeState>>& scrape_state() {
  static Poisonable<std::optional<ScrapeState>> state;
  return state;
}

Poisonable<std::vector<std::string>>& scrape_shots() {
  static Poisonable<std::vector<std::string>> shots;
  return shots;
}

void forget_scrape_read() {
  if (auto s = scrape_state().lock()) **s = std::nullopt;
}

}  // namespace agent
