// The index store and its tools: exact file bytes, reads, numbering after a
// gap in a resumed folder, files moved aside instead of replaced, folders
// from stored history accepted only as run folders under scrapes/, and the
// record fed to the overlay of the tab that wears the scrape glow.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "controller/scrape/index_store.hpp"
#include "controller/script_support.hpp"
#include "controller/tools.hpp"

namespace agent {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode, so the bytes compared below are exactly what the store
// wrote, with no newline translation.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is closed at the end of this statement, so the file is complete before the
// next line reads it.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class IndexStoreTest : public ::testing::Test {
 protected:
  // Points the data root at this test's temporary folder, builds a scanner and controller over it,
  // and makes a fresh run folder the store's current folder, so each test starts with no entries.
  void SetUp() override {
    const std::string root = root_.path();
    set_data_root_hook([root] { return std::optional<fs::path>(root); });
    fs::create_directories(root + "/web/browser");
    auto scanner = ScannerInner::create(root + "/web/browser", 1, std::nullopt, false);
    controller_ = *Controller::create(root, std::nullopt, false, scanner, nullptr);
    folder_ = *run_folder_for(fs::path(root), std::chrono::system_clock::now());
    reset_index_store(folder_);
  }
  // Clears the hook so that no later test sees a data root that no longer exists.
  void TearDown() override { set_data_root_hook(nullptr); }

  // Builds the action with all three fields; a nullptr argument becomes a JSON null, which the
  // store treats as absent.
  ToolOutcome index(const JsonValue& title, const JsonValue& pending, const JsonValue& value) {
    return index_tool(*controller_, JsonValue{{"title", title}, {"pending", pending}, {"value", value}},
                      nullptr);
  }
  ToolOutcome read(const JsonValue& id) {
    return index_read_tool(*controller_, JsonValue{{"id", id}}, nullptr);
  }

  test::TempDir root_;
  std::shared_ptr<Controller> controller_;
  fs::path folder_;
};

TEST_F(IndexStoreTest, FilesReadsAndLines) {
  // The title carries spaces at both ends and the value is JSON given as text. The expected
  // message shows the title trimmed and the null pending as "none".
  auto first = index("  first chunk ", nullptr, R"({"b": 1, "a": [1.0, "é\n"], "e": {}})");
  ASSERT_TRUE(first.ok()) << first.error().message;
  const fs::path one = folder_ / "1.json";
  EXPECT_EQ(*first, (JsonValue{{"status", "success"},
                               {"tool", "index"},
                               {"index", 1},
                               {"scrapes_dir", folder_.string()},
                               {"message", "stored at index [1]: first chunk. pending: none (" +
                                               one.string() + ")"}}));
  const std::string text = slurp(one);
  // The stored time differs on every run. It is cut out from just after `"time": "` (9 characters)
  // up to the next quote, then spliced into the expected text.
  const size_t t = text.find("\"time\": \"") + 9;
  const std::string time = text.substr(t, text.find('"', t) - t);
  // The value keeps its key order (b before a) and writes 1.0 as given. It keeps é as raw bytes
  // but escapes the newline. Pending null is stored as an empty string, and the file has no
  // trailing newline.
  EXPECT_EQ(text, "{\n  \"index\": 1,\n  \"time\": \"" + time +
                      "\",\n  \"title\": \"first chunk\",\n  \"pending\": \"\",\n  \"value\": {\n"
                      "    \"b\": 1,\n    \"a\": [\n      1.0,\n      \"é\\n\"\n    ],\n"
                      "    \"e\": {}\n  }\n}");
  EXPECT_NE(time.find("+00:00"), std::string::npos);
  // The entry file must be readable only by its owner (0600) and the run folder only by its owner
  // (0700).
  struct stat st;
  ASSERT_EQ(::stat(one.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Plain words, an object value and a number JSON cannot hold.
  ASSERT_TRUE(index("second", "the rest", "plain words").ok());
  // A pending of only spaces counts as none. The value here is a JSON object rather than text, and
  // it is stored as that object.
  ASSERT_TRUE(index("third", " ", JsonValue{{"k", 1}}).ok());
  ASSERT_TRUE(index("fourth", nullptr, "1e999").ok());
  EXPECT_EQ(parse_json(slurp(folder_ / "2.json"))->at("value"), "plain words");
  EXPECT_EQ(parse_json(slurp(folder_ / "3.json"))->at("value"), JsonValue({{"k", 1}}));
  EXPECT_EQ(parse_json(slurp(folder_ / "4.json"))->at("value"), "1e999");

  // One line per entry, in index order, each with its title and pending state.
  EXPECT_EQ(render_index_store(),
            (std::vector<std::string>{"[1]: first chunk. pending: none",
                                      "[2]: second. pending: the rest", "[3]: third. pending: none",
                                      "[4]: fourth. pending: none"}));

  // The id may come as a string. The content is the file's exact text, not a reparsed value.
  auto back = read("2");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (JsonValue{{"status", "success"},
                              {"tool", "index_read"},
                              {"index", 2},
                              {"content", slurp(folder_ / "2.json")}}));
  // Entry 3 stays counted in the store while its file is gone, so reading it fails at the file
  // level.
  fs::remove(folder_ / "3.json");
  // Zero, negative and non-numeric ids are refused before any lookup. Id 5 is past the four
  // entries. Id 3 passes both checks and then fails on the missing file, with the system's
  // message.
  const std::vector<std::pair<JsonValue, std::string>> errors = {
      {0, "'0' is not an index number: see <scraped_index>"},
      {-1, "'-1' is not an index number: see <scraped_index>"},
      {"x", "'x' is not an index number: see <scraped_index>"},
      {5, "no index [5] in this run: the indexes are 1 to 4"},
      {3, "could not read " + (folder_ / "3.json").string() + ": No such file or directory"},
  };
  for (const auto& [id, message] : errors) {
    auto r = read(id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, message);
  }

  // A title that is missing or blank is refused before the value is checked. A title with no value
  // gets the second message.
  const std::vector<std::pair<JsonValue, std::string>> refused = {
      {JsonValue{{"value", "1"}}, "index needs a `title`: what this chunk has, and what it does not"},
      {JsonValue{{"title", "   "}, {"value", "1"}},
       "index needs a `title`: what this chunk has, and what it does not"},
      {JsonValue{{"title", "t"}},
       "index needs a `value`: the JSON the task needs from this chunk, as text. A chunk with "
       "nothing worth keeping gets no index: fix the read instead"},
  };
  for (const auto& [action, message] : refused) {
    // The action goes straight to index_tool because the helper always sets all three fields.
    auto r = index_tool(*controller_, action, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, message);
  }
}

TEST_F(IndexStoreTest, ScrapingModeCountsAndSummary) {
  ASSERT_TRUE(index("before", nullptr, "1").ok());
  // Records the current count (1 here), so indexes_stored_since returns only entries stored after
  // this point. The pending text is trimmed, as the title is.
  mark_index_count();
  ASSERT_TRUE(index("during", " next page ", "2").ok());
  const auto stored = indexes_stored_since();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].index, 2u);
  EXPECT_EQ(stored[0].pending, "next page");
  // The summary is shaped as a run_script result, with the message built from the stored entries.
  EXPECT_EQ(index_summary_result(stored),
            (JsonValue{{"status", "success"},
                       {"tool", "run_script"},
                       {"message", "stored at index [2]: during. pending: next page"},
                       {"scrapes_dir", folder_.string()}}));

  // With no folder, the store has no entries. Storing reports that the data folder could not be
  // found, and reading gives the shorter message.
  reset_index_store(std::nullopt);
  EXPECT_TRUE(render_index_store().empty());
  EXPECT_EQ(index("t", nullptr, "1").error().message,
            "no scrapes folder for this run: Vornesk_data could not be found");
  EXPECT_EQ(read(1).error().message, "no scrapes folder for this run");
  // Resetting to the same folder clears the entries without reading the files still on disk, so
  // the store reports nothing stored yet.
  reset_index_store(folder_);
  EXPECT_EQ(read(1).error().message, "no index has been stored in this run yet");

  // Two runs in the same second get folders of their own.
  const auto now = std::chrono::system_clock::from_time_t(31536000);
  // Both calls use the same instant, so the second gets the first name with "_2" appended. With no
  // root there is no folder at all.
  const auto a = run_folder_for(fs::path(root_.path()), now);
  const auto b = run_folder_for(fs::path(root_.path()), now);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(b->string(), a->string() + "_2");
  EXPECT_FALSE(run_folder_for(std::nullopt, now));
}

TEST_F(IndexStoreTest, ResumedFolderWithAGapAndMoveAside) {
  // The folder holds a valid entry, a file that is not JSON, and a file at 4 after a gap at 3.
  fs::create_directories(folder_);
  write(folder_ / "1.json", R"({"title": "one", "pending": "p1"})");
  write(folder_ / "2.json", "not json");
  write(folder_ / "4.json", "old four");
  // Reading the files makes the canonical folder current. An unparsable file still counts as an
  // entry, with an empty title. 4.json lies past the gap at 3, so it is not read.
  reset_index_store(std::nullopt);
  read_index_files(folder_);
  EXPECT_EQ(current_scrapes_dir(), fs::weakly_canonical(folder_));
  EXPECT_EQ(render_index_store(),
            (std::vector<std::string>{"[1]: one. pending: p1", "[2]: . pending: none"}));
  EXPECT_TRUE(indexes_stored_since().empty());  // the start count is the number read

  // The next index fills the gap at 3. Index 4 then meets the old 4.json, which is moved to
  // 4.json.old rather than overwritten.
  ASSERT_EQ((*index("three", nullptr, "3"))["index"], 3);
  ASSERT_EQ((*index("four", nullptr, "4"))["index"], 4);
  EXPECT_EQ(slurp(folder_ / "4.json.old"), "old four");
  EXPECT_EQ(parse_json(slurp(folder_ / "4.json"))->at("title"), "four");
  // A second clash keeps both earlier files.
  write(folder_ / "5.json", "old five");
  // When both 5.json and 5.json.old exist, the old .old file is left alone and 5.json moves to the
  // next free name, .old.2.
  write(folder_ / "5.json.old", "older five");
  ASSERT_TRUE(index("five", nullptr, "5").ok());
  EXPECT_EQ(slurp(folder_ / "5.json.old"), "older five");
  EXPECT_EQ(slurp(folder_ / "5.json.old.2"), "old five");
}

TEST_F(IndexStoreTest, HistoryFoldersOutsideScrapesAreIgnored) {
  // This folder has a run-like name but lies outside scrapes/.
  const fs::path outside = fs::path(root_.path()) / "elsewhere" / "2025-01-01_00-00-00_1";
  fs::create_directories(outside);
  write(outside / "1.json", R"({"title": "stolen"})");
  const fs::path scrapes = fs::path(root_.path()) / "scrapes";
  fs::create_directories(scrapes);
  // This link sits inside scrapes/ but resolves outside it. Its refusal shows that links are
  // resolved before the check.
  fs::create_directory_symlink(outside, scrapes / "2025-01-01_00-00-00_2");
  fs::create_directories(scrapes / "not-a-run");

  // Each path is refused: a run folder outside scrapes/, a link out of it, a name that is not a
  // run name, and a path that climbs out with "..". The store keeps folder_ and loads nothing.
  for (const fs::path& named : {outside, scrapes / "2025-01-01_00-00-00_2", scrapes / "not-a-run",
                                scrapes / ".." / "elsewhere" / "2025-01-01_00-00-00_1"}) {
    SCOPED_TRACE(named.string());
    read_index_files(named);
    EXPECT_EQ(current_scrapes_dir(), folder_);
    EXPECT_TRUE(render_index_store().empty());
  }
  // A run folder that does not exist yet is accepted, with no entries.
  const fs::path missing = scrapes / "2025-01-01_00-00-00_3_2";
  // A name with the "_2" style suffix counts as a run folder, and the folder need not exist.
  read_index_files(missing);
  EXPECT_EQ(current_scrapes_dir(), missing);
}

class IndexFeed : public test::ScriptBrowser {};

TEST_F(IndexFeed, RecordReachesTheGlowTab) {
  // The page's feed function keeps whatever it is given in window.__fed.
  pages_->page("/feed",
               "<!doctype html><title>feed</title><script>window.__VorneskScrapeFeed = t => "
               "{ window.__fed = t; };</script>");
  open_bound("/feed");
  const fs::path folder = fs::path(root_.path()) / "scrapes" / "2025-01-01_00-00-00_9";
  reset_index_store(folder);
  (**scanner_->lock()).glow_tab = tab_id_;
  // Storing the entry also feeds its record to the overlay of the tab that wears the glow.
  auto r = index_tool(*controller_, JsonValue{{"title", "t"}, {"value", "[1, 2]"}}, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The page must receive the file's exact text as a string.
  const std::string record = slurp(folder / "1.json");
  JsonValue fed;
  // Polls up to 500 times, 10 ms apart, since the record may reach the page after index_tool has
  // returned.
  for (int i = 0; i < 500 && fed != record; ++i) {
    fed = page("window.__fed || null");
    if (fed != record) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fed, record);
}

}  // namespace
}  // namespace agent
