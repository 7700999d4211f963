// The result slots of the history lists, on fake lists.
#include "agent/main_driver/bookkeeping.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "agent/fake_host.hpp"

namespace agent::driver {
namespace {

using testing::FakeList;

// A tool call with the given id, named click and with empty arguments.
JsonValue call(const char* id) { return JsonValue{{"id", id}, {"name", "click"}, {"arguments", JsonValue::object()}}; }
// A stored result entry, in the shape store_step_results writes.
JsonValue entry(const char* id, const char* content) { return JsonValue{{"tool_call_id", id}, {"content", content}}; }

// Parses the stored JSON text of slot i. at() throws on a bad index, and the dereference expects
// the slot to hold valid JSON.
JsonValue slot(const FakeList& list, size_t i) { return *parse_json(*list.items.at(i)); }

// The last slot (index 1) is filled while index 0 is kept. Order: the one note, then the one
// error, then one entry per call, so 1 + 1 + 3 = 5. The batch has three results for three calls,
// so call i gets results[i], printed as pretty JSON.
TEST(StoreStepResults, NoteAndErrorResultsComeFirstThenOneEntryPerCall) {
  FakeList tools({std::string("older"), std::nullopt});
  JsonValue batch{{"status", "error"},
                  {"action", "multiple"},
                  {"results", JsonValue::array({JsonValue{{"status", "success"}, {"tool", "click"}},
                                                JsonValue{{"status", "error"}, {"tool", "input"}},
                                                JsonValue{{"status", "not_run"}}})}};
  ASSERT_TRUE(store_step_results(tools, {call("a"), call("b"), call("c")}, {entry("n", "ok")},
                                 {entry("r", "error: bad")}, batch));
  EXPECT_EQ(tools.items[0], "older");
  JsonValue s = slot(tools, 1);
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0], entry("n", "ok"));
  EXPECT_EQ(s[1], entry("r", "error: bad"));
  EXPECT_EQ(s[2]["tool_call_id"], "a");
  EXPECT_EQ(s[3]["content"], to_json_pretty(batch["results"][1]));
  EXPECT_EQ(s[4]["tool_call_id"], "c");
  // One line, the module's separators.
  EXPECT_EQ(tools.items[1]->find('\n'), std::string::npos);
  // The slot is written on one line with ", " and ": " separators.
  EXPECT_NE(tools.items[1]->find("\"tool_call_id\": \"n\", \"content\": \"ok\""), std::string::npos);
}

// One result for two calls cannot be paired up, so the whole batch goes to the first call. The
// second call has no id, which leaves its tool_call_id null and gives it the placeholder text.
TEST(StoreStepResults, ABatchThatCannotBeSplitGoesWholeToTheFirstCall) {
  JsonValue batch{{"status", "success"}, {"results", JsonValue::array({JsonValue::object()})}};
  FakeList tools({std::nullopt});
  JsonValue no_id{{"name", "scroll"}};
  ASSERT_TRUE(store_step_results(tools, {call("a"), no_id}, {}, {}, batch));
  JsonValue s = slot(tools, 0);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0]["content"], to_json_pretty(batch));
  EXPECT_TRUE(s[1]["tool_call_id"].is_null());
  EXPECT_EQ(s[1]["content"], "(result included in the first tool result of this batch)");

  FakeList single({std::nullopt});
  // A result with no "results" array is also stored whole under the single call.
  ASSERT_TRUE(store_step_results(single, {call("x")}, {}, {}, JsonValue{{"status", "success"}}));
  EXPECT_EQ(slot(single, 0)[0]["content"], to_json_pretty(JsonValue{{"status", "success"}}));

  // With no calls, notes or errors the last slot is still written as "[]", replacing the text
  // already there.
  FakeList none({std::string("kept")});
  ASSERT_TRUE(store_step_results(none, {}, {}, {}, batch));
  EXPECT_EQ(none.items[0], "[]");

  // A list with no slots returns success and gains none.
  FakeList empty;
  ASSERT_TRUE(store_step_results(empty, {call("a")}, {}, {}, batch));
  EXPECT_TRUE(empty.items.empty());
}

// Every call gets the same error text, but only while the last slot is empty.
TEST(FillLastResults, FillsOnlyAnEmptySlot) {
  FakeList tools({std::nullopt});
  ASSERT_TRUE(fill_last_results(tools, {call("a"), call("b")}, {}, {}, "error: boom"));
  JsonValue s = slot(tools, 0);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], entry("a", "error: boom"));
  EXPECT_EQ(s[1], entry("b", "error: boom"));

  ASSERT_TRUE(fill_last_results(tools, {call("c")}, {}, {}, "error: again"));
  EXPECT_EQ(slot(tools, 0).size(), 2u);  // already written: untouched

  // Unlike store_step_results, no calls means the slot stays empty rather than becoming "[]".
  FakeList nothing({std::nullopt});
  ASSERT_TRUE(fill_last_results(nothing, {}, {}, {}, "error: x"));
  EXPECT_FALSE(nothing.items[0].has_value());

  FakeList empty;
  ASSERT_TRUE(fill_last_results(empty, {call("a")}, {}, {}, "error: x"));
  EXPECT_TRUE(empty.items.empty());
}

// Appends empty results until the counts match: one result for three steps becomes three, and a
// second call adds nothing.
TEST(PadResults, AddsNoneUpToOneResultPerStep) {
  FakeList steps({std::string("s0"), std::string("s1"), std::string("s2")});
  FakeList results({std::string("r0")});
  ASSERT_TRUE(pad_results(steps, results));
  EXPECT_EQ(results.items, (std::vector<std::optional<std::string>>{"r0", std::nullopt, std::nullopt}));
  ASSERT_TRUE(pad_results(steps, results));  // nothing more once they match
  EXPECT_EQ(results.items.size(), 3u);
}

// Both lists keep their first k+1 items. Cases: k=2 cuts 6 and 5 to 3 and 3; k=9 exceeds both
// lengths and cuts nothing; k=0 keeps 1. With k at the uint64 maximum, k+1 would wrap to 0, yet
// nothing is cut.
TEST(TruncateHistory, KeepsTheFirstKPlusOneEntriesAndNeverWraps) {
  auto lists = [](size_t a, size_t t) {
    return std::pair(FakeList(std::vector<std::optional<std::string>>(a, std::string("s"))),
                     FakeList(std::vector<std::optional<std::string>>(t, std::nullopt)));
  };
  struct Case {
    uint64_t k;
    size_t a, t, want_a, want_t;
  };
  for (const Case& c : {Case{2, 6, 5, 3, 3}, Case{9, 6, 5, 6, 5}, Case{0, 2, 2, 1, 1},
                        Case{std::numeric_limits<uint64_t>::max(), 4, 4, 4, 4}}) {
    auto [a, t] = lists(c.a, c.t);
    ASSERT_TRUE(truncate_history(a, t, c.k));
    EXPECT_EQ(a.items.size(), c.want_a) << c.k;
    EXPECT_EQ(t.items.size(), c.want_t) << c.k;
  }
  auto [a, t] = lists(5, 5);
  // When the first list fails to cut, the call returns false and the second list keeps all 5
  // items, so the first list is cut first.
  a.fail_cut = true;
  EXPECT_FALSE(truncate_history(a, t, 1));
  EXPECT_EQ(t.items.size(), 5u);  // the second list is left alone
}

// Six entries: a click, a successful scrape read, a batch holding a read, a result with the flag
// off, plain text and a failed read. Only the read and the read inside the batch are replaced.
TEST(AnnotateStoredIndexes, ReplacesOnlySuccessfulScrapeReads) {
  JsonValue read{{"status", "success"}, {"tool", "run_script"}, {"scrape_mode", true}, {"message", "records"}};
  JsonValue click{{"status", "success"}, {"tool", "click"}};
  JsonValue not_read{{"tool", "more"}, {"scrape_mode", false}};
  // A read that failed is no read, whatever flag it carries.
  JsonValue failed_read{{"status", "error"}, {"tool", "more"}, {"scrape_mode", true}, {"message", "gone"}};
  JsonValue batch{{"status", "success"}, {"action", "multiple"}, {"results", JsonValue::array({click, read, failed_read})}};
  std::vector<JsonValue> entries{entry("a", to_json_pretty(click).c_str()), entry("b", to_json_pretty(read).c_str()),
                                 entry("c", to_json_pretty(batch).c_str()), entry("d", to_json_pretty(not_read).c_str()),
                                 entry("e", "plain text"), entry("f", to_json_pretty(failed_read).c_str())};
  const std::string original = encode_results_array(entries);
  FakeList tools({std::string("x"), original});
  std::vector<StoredIndex> records{{" Title one ", 1, "none"}, {"Two", 2, "p2"}};

  // An empty record list, or a step index with no slot (7), leaves the text byte for byte the
  // same.
  ASSERT_TRUE(annotate_stored_indexes(tools, 1, {}));
  EXPECT_EQ(tools.items[1], original);
  ASSERT_TRUE(annotate_stored_indexes(tools, 7, records));
  EXPECT_EQ(tools.items[1], original);

  ASSERT_TRUE(annotate_stored_indexes(tools, 1, records));
  JsonValue s = slot(tools, 1);
  // Each title is trimmed (" Title one " becomes "Title one"), and records are joined with "\n"
  // into one message.
  JsonValue summary{{"status", "success"},
                    {"tool", "run_script"},
                    {"message", "stored at index [1]: Title one. pending: none\nstored at index [2]: Two. pending: p2"}};
  EXPECT_EQ(s[0]["content"], to_json_pretty(click));
  EXPECT_EQ(s[1]["content"], to_json_pretty(summary));
  JsonValue changed_batch = batch;
  // Inside the batch only results[1] is swapped; the click and the failed read beside it stay as
  // they were.
  changed_batch["results"][1] = summary;
  EXPECT_EQ(s[2]["content"], to_json_pretty(changed_batch));
  EXPECT_EQ(s[3]["content"], to_json_pretty(not_read));
  EXPECT_EQ(s[4]["content"], "plain text");
  EXPECT_EQ(s[5]["content"], to_json_pretty(failed_read));

  // A slot that is not JSON is left unchanged, and the call still succeeds.
  FakeList not_json({std::string("no json here")});
  ASSERT_TRUE(annotate_stored_indexes(not_json, 0, records));
  EXPECT_EQ(not_json.items[0], "no json here");
}

// The folder comes from a "scrapes folder:" line in the compressed note or from a result's
// scrapes_dir. A later slot overrides an earlier one, so the index result at slot 2 gives
// /data/scrapes/b.
TEST(ScrapeResultsPass, TheLastFolderNamedWins) {
  JsonValue index_result{{"status", "success"}, {"tool", "index"}, {"scrapes_dir", "/data/scrapes/b"}};
  const std::string compressed =
      "<history_compressed>\nstored at index [1]: t. pending: none\nscrapes folder: /data/scrapes/a\n"
      "</history_compressed>";
  FakeList only_compressed({compressed, std::nullopt});
  EXPECT_EQ(scrape_results_pass(only_compressed), "/data/scrapes/a");

  FakeList both({compressed, std::nullopt, encode_results_array({entry("i", to_json_pretty(index_result).c_str())})});
  EXPECT_EQ(scrape_results_pass(both), "/data/scrapes/b");

  // Within one batch the last result that names a folder wins, giving /two.
  JsonValue batch{{"results", JsonValue::array({JsonValue{{"scrapes_dir", "/one"}}, JsonValue{{"scrapes_dir", "/two"}},
                                                 JsonValue{{"tool", "click"}}})}};
  FakeList in_batch({encode_results_array({entry("i", to_json_pretty(batch).c_str())})});
  EXPECT_EQ(scrape_results_pass(in_batch), "/two");

  // The line must start with "scrapes folder:"; an indented one is not read, and neither are empty
  // slots.
  FakeList indented({std::string("<history_compressed>\n  scrapes folder: /x\n</history_compressed>")});
  EXPECT_EQ(scrape_results_pass(indented), std::nullopt);
  FakeList empty({std::nullopt, std::nullopt});
  EXPECT_EQ(scrape_results_pass(empty), std::nullopt);
}

}  // namespace
}  // namespace agent::driver
