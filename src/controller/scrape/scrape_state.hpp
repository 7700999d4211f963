// The process-wide record of the last scrape read (what `more` continues) and
// the screenshots that read took, each behind its own lock. The agent loop
// empties the record at the start of every run; the batch runner empties the
// screenshots before each batch and hands them on in its outcome.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/poison.hpp"
#include "controller/controller.hpp"
#include "controller/run_stores.hpp"

namespace agent {

struct ScrapeState {
  std::string target_id;  // the tab the last read read
  std::string script;     // its script, as received
  double next_y = 0;      // document y just below the last screen read
  bool at_end = false;    // the last read reached the end of the page
};

Poisonable<std::optional<ScrapeState>>& scrape_state();
Poisonable<std::vector<std::string>>& scrape_shots();

// One scrape read request (a fresh one from run_script, or `more`).
struct ScrapeRead {
  int64_t tab = 0;                  // the tab number the read names (as the model gave it)
  std::string target_id;            // that tab's id
  std::string script;               // the model's script, as received
  std::optional<double> start_y;    // none: where the page is scrolled now
  std::string label;                // "run_script" or "more"; the result's "tool"
};

// Up to three screens of the tab, under the script guardrails; writes
// ScrapeState and ScrapeShots.
ToolOutcome scrape_read(const ScannerHandle& scanner, const ScrapeRead& read);

}  // namespace agent
