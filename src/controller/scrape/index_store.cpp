/*
 * Keeps the numbered chunks that a scrape run stores. Each chunk is written as <n>.json in the run
 * folder and listed in a process-wide store of entries. The folder, the entries and a start count
 * sit behind three separate poisonable locks. reset_index_store or read_index_files sets them up,
 * store_chunk appends, read_chunk reads a file back by number, and mark_index_count with
 * indexes_stored_since reports what was stored after a mark. A resumed run is loaded only from a
 * folder that resolves to a run folder directly under the data root's scrapes folder.
 */
#include "controller/scrape/index_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "common/fs.hpp"
#include "common/host_hooks.hpp"
#include "common/poison.hpp"
#include "common/text.hpp"
#include "common/owner_files.hpp"

namespace agent {
namespace {

namespace fs = std::filesystem;

// Longest index file `index_read` hands back, and that a resumed run reads.
constexpr size_t kIndexFileCap = 1 << 20;

// Each part is locked on its own. Most functions skip a part whose lock is poisoned, while
// store_chunk reports it as an error.
struct Store {
  Poisonable<std::vector<IndexEntry>> entries;
  Poisonable<std::optional<fs::path>> folder;
  Poisonable<uint64_t> start_count{uint64_t{0}};
};

Store& store() {
  static Store s;
  return s;
}

// A pending text that is empty or only whitespace reads as "none".
std::string pending_or_none(std::string_view pending) {
  const std::string_view p = trim(pending);
  return p.empty() ? std::string("none") : std::string(p);
}

// Walks arrays and objects; any infinite or NaN float makes the parsed value unfit to store.
bool all_finite(const JsonValue& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (!all_finite(e)) return false;
    }
  }
  return true;
}

// The value text read as JSON; text that does not read (or reads to a number
// JSON cannot hold) stays a JSON string.
JsonValue stored_value(const std::string& text) {
  // For example, "42" is stored as the number 42, {"a":1} as an object, and hello (not JSON) as
  // the string "hello".
  auto parsed = parse_json(text);
  if (parsed && all_finite(*parsed)) return std::move(*parsed);
  return JsonValue(text);
}

// Chunk n lives in "<n>.json", so 3 gives "3.json".
std::string file_name(uint64_t n) { return std::to_string(n) + ".json"; }

std::string sys_error(int e) { return std::strerror(e); }

// Copies the folder out so the lock is released before any file work. The result is empty when the
// lock is poisoned or no folder is set.
std::optional<fs::path> folder_copy() {
  auto g = store().folder.lock();
  if (!g) return std::nullopt;
  return **g;
}

// "2025-03-07_14-05-09_4711", optionally followed by "_2", "_3" ...
bool run_folder_name(std::string_view name) {
  // Each 'd' must be an ASCII digit and every other character must match exactly. What follows
  // must be digits, or digits, '_' and digits, so "..._4711_" and "..._47a1" fail.
  constexpr std::string_view kShape = "dddd-dd-dd_dd-dd-dd_";
  if (name.size() <= kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char c = name[i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
  }
  std::string_view rest = name.substr(kShape.size());
  auto digits = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  const size_t cut = rest.find('_');
  if (cut == std::string_view::npos) return digits(rest);
  return digits(rest.substr(0, cut)) && digits(rest.substr(cut + 1));
}

// The resolved folder when it is a run folder directly under
// <data_root>/scrapes.
std::optional<fs::path> accepted_history_folder(const fs::path& folder) {
  // Both paths go through weakly_canonical, which resolves links and "..", before they are
  // compared. So "scrapes/../other/..." or a link leading elsewhere is refused, and the folder
  // must be a direct child of scrapes.
  const std::optional<fs::path> root = data_root();
  if (!root || root->empty()) return std::nullopt;
  std::error_code ec;
  const fs::path scrapes = fs::weakly_canonical(*root / "scrapes", ec);
  if (ec) return std::nullopt;
  const fs::path real = fs::weakly_canonical(folder, ec);
  if (ec) return std::nullopt;
  if (real.parent_path() != scrapes) return std::nullopt;
  if (!run_folder_name(real.filename().string())) return std::nullopt;
  return real;
}

}  // namespace

// Names the folder after the local start time and the process id. It adds "_2", "_3" and so on
// while a name exists on disk or was already handed out by this process. Nothing is created here,
// and only a missing or empty root gives no folder.
std::optional<fs::path> run_folder_for(const std::optional<fs::path>& root, SystemTime start) {
  if (!root || root->empty()) return std::nullopt;
  static std::mutex mu;
  // Remembers names across calls, so two runs started in the same second in one process get
  // different folders before either is made.
  static std::set<std::string> handed_out;
  const std::string base =
      local_time_text(start, "%Y-%m-%d_%H-%M-%S") + "_" + std::to_string(::getpid());
  std::lock_guard<std::mutex> lk(mu);
  for (int k = 1;; ++k) {
    const std::string name = k == 1 ? base : base + "_" + std::to_string(k);
    const fs::path folder = *root / "scrapes" / name;
    struct stat st;
    if (handed_out.count(folder.string()) || ::lstat(folder.c_str(), &st) == 0) continue;
    handed_out.insert(folder.string());
    return folder;
  }
}

// Sets the folder (none means nothing can be stored) and empties the entries and start count. Each
// lock is taken alone, so a poisoned one leaves its part as it was.
void reset_index_store(std::optional<fs::path> folder) {
  if (auto g = store().folder.lock()) **g = std::move(folder);
  if (auto g = store().entries.lock()) (*g)->clear();
  if (auto g = store().start_count.lock()) **g = 0;
}

std::vector<std::string> render_index_store() {
  std::vector<std::string> lines;
  auto g = store().entries.lock();
  if (!g) return lines;
  // One line per entry, for example "[3]: Prices. pending: none".
  for (const auto& e : **g) {
    lines.push_back("[" + std::to_string(e.index) + "]: " + std::string(trim(e.title)) +
                    ". pending: " + pending_or_none(e.pending));
  }
  return lines;
}

std::optional<fs::path> current_scrapes_dir() { return folder_copy(); }

// Records the entry count so indexes_stored_since lists only what comes later. For example, with 2
// entries marked and 3 stored since, it lists indexes 3, 4 and 5.
void mark_index_count() {
  uint64_t count = 0;
  if (auto g = store().entries.lock()) count = (*g)->size();
  if (auto g = store().start_count.lock()) **g = count;
}

std::vector<StoredIndex> indexes_stored_since() {
  uint64_t since = 0;
  // A poisoned start count reads as 0, so every entry is listed.
  if (auto g = store().start_count.lock()) since = **g;
  std::vector<StoredIndex> out;
  auto g = store().entries.lock();
  if (!g) return out;
  for (size_t i = since; i < (*g)->size(); ++i) {
    const IndexEntry& e = (**g)[i];
    out.push_back(StoredIndex{e.title, e.index, pending_or_none(e.pending)});
  }
  return out;
}

JsonValue index_summary_result(const std::vector<StoredIndex>& stored) {
  std::string message;
  for (const auto& s : stored) {
    // Lines are joined by line feeds, so with nothing stored the message is empty; scrapes_dir is
    // added only when a folder is set.
    if (!message.empty()) message += '\n';
    message += "stored at index [" + std::to_string(s.index) + "]: " + std::string(trim(s.title)) +
               ". pending: " + s.pending;
  }
  JsonValue out{{"status", "success"}, {"tool", "run_script"}, {"message", message}};
  if (auto folder = current_scrapes_dir()) out["scrapes_dir"] = to_valid_utf8(folder->string());
  return out;
}

void read_index_files(const fs::path& folder) {
  const std::optional<fs::path> accepted = accepted_history_folder(folder);
  if (!accepted) {
    std::printf("scrapes folder of the earlier run ignored: %s is not a run folder under the "
                "data folder's scrapes/\n",
                terminal_text(to_valid_utf8(folder.string())).c_str());
    std::fflush(stdout);
    return;
  }
  std::vector<IndexEntry> entries;
  // Reads 1.json, 2.json, ... and stops at the first file that cannot be read, so entries after a
  // gap are not loaded. A file that is not a JSON object still takes its number, with an empty
  // title and pending.
  for (uint64_t i = 1;; ++i) {
    std::string text;
    bool cut = false;
    if (read_capped(*accepted / file_name(i), kIndexFileCap, text, cut) != 0) break;
    IndexEntry entry;
    entry.index = i;
    if (auto parsed = parse_json(text); parsed && parsed->is_object()) {
      if (auto t = parsed->find("title"); t != parsed->end() && t->is_string())
        entry.title = t->get<std::string>();
      if (auto p = parsed->find("pending"); p != parsed->end() && p->is_string())
        entry.pending = p->get<std::string>();
    }
    entries.push_back(std::move(entry));
  }
  // The start count is set to the loaded count, so the earlier run's indexes are not listed as
  // stored in this run.
  const uint64_t count = entries.size();
  if (auto g = store().folder.lock()) **g = *accepted;
  if (auto g = store().entries.lock()) **g = std::move(entries);
  if (auto g = store().start_count.lock()) **g = count;
}

Result<StoredChunk> store_chunk(const std::string& title, const std::string& pending, const std::string& value) {
  const std::optional<fs::path> folder = folder_copy();
  if (!folder) return Error("no scrapes folder for this run: Vornesk_data could not be found");
  const std::string folder_text = to_valid_utf8(folder->string());
  if (auto made = make_dirs(*folder, 0700); !made) {
    return Error("could not make " + folder_text + ": " + sys_error(made.error().os_errno));
  }

  // The entries lock is held through the write, so concurrent stores get distinct numbers. The
  // entry is added only after the file is written, so a failed write leaves the next number free.
  auto g = store().entries.lock();
  if (!g) return Error("the index store is poisoned");
  StoredChunk chunk;
  chunk.index = (*g)->size() + 1;
  chunk.folder = *folder;
  JsonValue record{{"index", chunk.index},
                   {"time", rfc3339_utc_now()},
                   {"title", title},
                   {"pending", pending},
                   {"value", stored_value(value)}};
  chunk.record_text = to_json_pretty(record);
  chunk.file = *folder / file_name(chunk.index);
  // Whatever already holds the number (a file the store does not count) is
  // kept beside the new one, never overwritten.
  int e = move_aside(chunk.file);
  if (e == 0) e = create_new_file(chunk.file, chunk.record_text);
  if (e) return Error("could not write " + to_valid_utf8(chunk.file.string()) + ": " + sys_error(e));
  (*g)->push_back(IndexEntry{title, pending, chunk.index});
  return chunk;
}

Result<std::string> read_chunk(uint64_t n) {
  const std::optional<fs::path> folder = folder_copy();
  if (!folder) return Error("no scrapes folder for this run");
  uint64_t count = 0;
  if (auto g = store().entries.lock()) count = (*g)->size();
  // Only numbers the store already counts are read. A file longer than the cap is cut back to a
  // character boundary and marked "(cut)".
  if (n <= count) {
    const fs::path path = *folder / file_name(n);
    std::string text;
    bool cut = false;
    if (int e = read_capped(path, kIndexFileCap, text, cut)) {
      return Error("could not read " + to_valid_utf8(path.string()) + ": " + sys_error(e));
    }
    if (!cut) return to_valid_utf8(text);
    text.resize(floor_char_boundary(text, text.size()));
    return to_valid_utf8(text) + "\n(cut)";
  }
  // For example, with indexes 1 to 3 stored, n = 5 gives "no index [5] in this run: the indexes
  // are 1 to 3".
  if (count == 0) return Error("no index has been stored in this run yet");
  return Error("no index [" + std::to_string(n) + "] in this run: the indexes are 1 to " +
               std::to_string(count));
}

}  // namespace agent
