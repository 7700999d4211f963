// The scrape-mode index store: what the model kept of a long page, one
// numbered JSON file per chunk in the run's scrapes folder, and the
// process-wide list of those chunks that every model input shows.
//
// Three values live for the process, each behind a lock of its own: the
// entries (entry n at position n - 1), the run folder, and the number of
// entries that existed when scraping mode began. The `index` and
// `index_read` tools (tools/index.cpp) write and read the store with
// store_chunk and read_chunk; the agent loop uses the other operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "controller/run_stores.hpp"

namespace agent {

// One kept chunk in memory.
struct IndexEntry {
  std::string title;
  std::string pending;  // empty when the call had none
  uint64_t index = 0;   // from 1; names the file "{index}.json"
};

// ---- the index tools ---------------------------------------------------------
// One chunk written by store_chunk.
struct StoredChunk {
  uint64_t index = 0;               // its number, from 1
  std::filesystem::path folder;     // the run folder
  std::filesystem::path file;       // "{index}.json" in it
  std::string record_text;          // what the file holds
};

// Writes the next numbered file, {"index", "time", "title", "pending",
// "value"} (the value text read as JSON when it reads, else kept as text),
// in the run folder, made owner-only when missing; a file that already holds
// the number is moved aside first. The error is the text for the model.
Result<StoredChunk> store_chunk(const std::string& title, const std::string& pending, const std::string& value);

// The text of stored chunk n (n >= 1), read through no link and cut at 1 MiB
// ("\n(cut)" after a cut); invalid UTF-8 replaced. The error is the text
// for the model.
Result<std::string> read_chunk(uint64_t n);

}  // namespace agent
