// What the agent loop uses of the controller's process-wide stores, and
// nothing else of the tools behind them: the skills (tools/skills.cpp), the
// scrape-mode index store (scrape/index_store.cpp) and the record of the last
// scrape read (scrape/scrape_state.cpp). The layers above the controller
// include this header, never the controller's folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"

namespace agent {

// ==== skills ==================================================================
struct SkillFolders {
  std::filesystem::path skills;  // <parent of web>/default_skills/web/skills
  std::filesystem::path domain;  // <parent of web>/default_skills/web/domain_skill
};
// The two folders of a web folder; none when it has no parent.
std::optional<SkillFolders> skill_folders(const std::filesystem::path& web_dir);

// Reads both folders and replaces both lists (every flag cleared). Never
// fails: a missing folder or a bad skills.json gives fewer entries.
void load_skills(const std::filesystem::path& skills_dir, const std::filesystem::path& domain_dir);

// Marks the default skill "scraping.md" loaded (after a scrape read).
void autoload_scraping_skill();

// Sets every domain skill's `active` for the current page's address (the
// raw URL; its scheme is stripped here). A poisoned lock changes nothing.
void mark_active_domain_skills(std::string_view url);

// The lines of the <skills> block: "[{id}] {name} ({size})", a loaded one's
// followed by " - loaded\n{file text trimmed}\n"; joined by "\n". Empty when
// there are no skills (or the lock is poisoned).
std::string render_skills_list();

// The texts of the active domain skills, for <domain_knowledge>.
std::vector<std::string> active_domain_skill_texts();

// ==== the index store ===========================================================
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

// ---- resumed runs -----------------------------------------------------------
// A resumed run names the scrapes folder of its earlier run (the last
// "scrapes_dir" of the stored results). The folder is accepted only when it
// resolves, links followed, to a direct child of <data_root>/scrapes whose
// name has the run-folder form; otherwise one line is printed and nothing
// changes. An accepted folder becomes the run folder, the entries are read
// from its files 1.json, 2.json, ... up to the first that cannot be read,
// and the start count becomes their number.
void read_index_files(const std::filesystem::path& folder);

// ==== the last scrape read ======================================================
// Run start: forgets the read that `more` would continue (a poisoned record
// stays as it is).
void forget_scrape_read();

}  // namespace agent
