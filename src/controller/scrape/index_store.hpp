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

namespace agent {

// One kept chunk in memory.
struct IndexEntry {
  std::string title;
  std::string pending;  // empty when the call had none
  uint64_t index = 0;   // from 1; names the file "{index}.json"
};

// One chunk stored since scraping mode began.
struct StoredIndex {
  std::string title;    // as the entry holds it
  uint64_t index = 0;
  std::string pending;  // trimmed; "none" when empty
};

// ---- run start ----------------------------------------------------------
// The run's scrapes folder <data_root>/scrapes/<local start time as
// "%Y-%m-%d_%H-%M-%S">_<process id>; a second run of this process that
// starts in the same second (or finds that folder already there) gets "_2",
// "_3" ... appended. None without a data root. Nothing is created.
std::optional<std::filesystem::path> run_folder_for(
    const std::optional<std::filesystem::path>& data_root, SystemTime start);

// Run start: the run folder becomes `folder` (none: no folder), the entries
// are emptied and the scraping-mode start count set to 0, each under its own
// lock (a poisoned one keeps its old value).
void reset_index_store(std::optional<std::filesystem::path> folder);

// ---- every model input and the history ----------------------------------
// One line per entry, in storing order: "[{}]: {}. pending: {}" (index,
// trimmed title, trimmed pending or "none"). The agent loop shows them in its
// <scraped_index> block, left out when there is no line.
std::vector<std::string> render_index_store();

// A copy of the run folder; none when there is none (or its lock is
// poisoned).
std::optional<std::filesystem::path> current_scrapes_dir();

// ---- scraping mode --------------------------------------------------------
// Scraping mode begins: remembers the current number of entries.
void mark_index_count();

// Scraping mode ends: the entries stored since it began.
std::vector<StoredIndex> indexes_stored_since();

// What replaces a retired scrape read's result in the kept history: keys in
// order "status": "success", "tool": "run_script", "message": one
// "stored at index [{}]: {}. pending: {}" line per stored index (index,
// trimmed title, pending) joined by line feeds, and "scrapes_dir": the run
// folder as text (invalid UTF-8 replaced) when there is one. The agent
// loop's annotate_stored_indexes puts it in place of the scrape reads.
JsonValue index_summary_result(const std::vector<StoredIndex>& stored);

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

// ---- resumed runs -----------------------------------------------------------
// A resumed run names the scrapes folder of its earlier run (the last
// "scrapes_dir" of the stored results). The folder is accepted only when it
// resolves, links followed, to a direct child of <data_root>/scrapes whose
// name has the run-folder form; otherwise one line is printed and nothing
// changes. An accepted folder becomes the run folder, the entries are read
// from its files 1.json, 2.json, ... up to the first that cannot be read,
// and the start count becomes their number.
void read_index_files(const std::filesystem::path& folder);

}  // namespace agent
