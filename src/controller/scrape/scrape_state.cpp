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

}  // namespace agent
