/*
 * Keeps the host's two history lists aligned: one results slot per assistant step. Step results
 * are written into the newest slot, either unconditionally by store_step_results or, through
 * fill_last_results, only while that slot is still None. pad_results adds None slots until each
 * step has one, truncate_history cuts both lists to positions 0..k, and annotate_stored_indexes
 * rewrites scrape reads already stored in slot k. scrape_results_pass reads every slot, oldest
 * first, to recover the scrapes folder. A failing size or read from a HistoryList is returned as
 * the error, except in scrape_results_pass, where it ends or skips the search.
 */
#include "agent/main_driver/bookkeeping.hpp"

#include <limits>
#include <string_view>

#include "common/text.hpp"
#include "controller/controller.hpp"

namespace agent::driver {

namespace {

constexpr std::string_view kIncludedAbove = "(result included in the first tool result of this batch)";
constexpr std::string_view kFolderLine = "scrapes folder: ";

// Slot order is note results, then error results, then the calls' own entries; the first two are
// copied and `own` is moved in.
std::vector<JsonValue> slot_entries(const std::vector<JsonValue>& note_results,
                                    const std::vector<JsonValue>& error_results, std::vector<JsonValue> own) {
  std::vector<JsonValue> all;
  all.reserve(note_results.size() + error_results.size() + own.size());
  all.insert(all.end(), note_results.begin(), note_results.end());
  all.insert(all.end(), error_results.begin(), error_results.end());
  for (auto& e : own) all.push_back(std::move(e));
  return all;
}

// The newest position of a list, or nullopt for an empty one.
Result<std::optional<size_t>> last_index(HistoryList& list) {
  // A failing size is passed on as the error rather than treated as an empty list.
  auto n = list.size();
  if (!n) return std::move(n).error();
  if (*n == 0) return std::optional<size_t>();
  return std::optional<size_t>(*n - 1);
}

// k + 1 without wrapping: a k at the top of the range keeps everything.
std::optional<size_t> keep_count(uint64_t k) {
  // For example, k = 3 gives 4, keeping positions 0..3.
  if (k >= std::numeric_limits<size_t>::max()) return std::nullopt;
  return static_cast<size_t>(k) + 1;
}

}  // namespace

JsonValue result_entry(const JsonValue& call, std::string content) {
  JsonValue id = nullptr;
  // A call that is not an object, or has no "id", is answered with a null tool_call_id.
  if (call.is_object()) {
    auto it = call.find("id");
    if (it != call.end()) id = *it;
  }
  return JsonValue{{"tool_call_id", std::move(id)}, {"content", std::move(content)}};
}

std::vector<JsonValue> batch_results(const std::vector<JsonValue>& run_calls, const JsonValue& batch_result) {
  std::vector<JsonValue> out;
  for (size_t i = 0; i < run_calls.size(); ++i) {
    // With three calls, the first entry holds the whole pretty-printed result and the other two
    // hold kIncludedAbove.
    out.push_back(result_entry(run_calls[i], i == 0 ? to_json_pretty(batch_result) : std::string(kIncludedAbove)));
  }
  return out;
}

Result<void> store_step_results(HistoryList& tool_responses, const std::vector<JsonValue>& run_calls,
                                const std::vector<JsonValue>& note_results,
                                const std::vector<JsonValue>& error_results, const JsonValue& batch_result) {
  std::vector<JsonValue> own;
  const JsonValue* results = nullptr;
  if (batch_result.is_object()) {
    auto it = batch_result.find("results");
    if (it != batch_result.end() && it->is_array()) results = &*it;
  }
  // The result is split per call only when "results" has exactly one element per call; 2 results
  // for 3 calls fall back to batch_results. With no run calls, `own` stays empty and the slot gets
  // only note and error entries.
  if (results && !run_calls.empty() && results->size() == run_calls.size()) {
    for (size_t i = 0; i < run_calls.size(); ++i) own.push_back(result_entry(run_calls[i], to_json_pretty((*results)[i])));
  } else if (!run_calls.empty()) {
    own = batch_results(run_calls, batch_result);
  }
  auto last = last_index(tool_responses);
  if (!last) return std::move(last).error();
  // An empty list has no slot to write, which is not an error.
  if (!*last) return {};
  return tool_responses.set(**last, encode_results_array(slot_entries(note_results, error_results, std::move(own))));
}

Result<void> fill_last_results(HistoryList& tool_responses, const std::vector<JsonValue>& run_calls,
                               const std::vector<JsonValue>& note_results,
                               const std::vector<JsonValue>& error_results, const std::string& content) {
  auto last = last_index(tool_responses);
  if (!last) return std::move(last).error();
  if (!*last) return {};
  auto entry = tool_responses.at(**last);
  if (!entry) return std::move(entry).error();
  // A slot that already holds anything is left as it is.
  if (entry->kind != HistoryEntry::Kind::none) return {};
  // With nothing to write, the slot stays None rather than becoming an empty array.
  if (run_calls.empty() && note_results.empty() && error_results.empty()) return {};
  std::vector<JsonValue> own;
  for (const auto& call : run_calls) own.push_back(result_entry(call, content));
  return tool_responses.set(**last, encode_results_array(slot_entries(note_results, error_results, std::move(own))));
}

Result<void> pad_results(HistoryList& assistant_messages, HistoryList& tool_responses) {
  auto steps = assistant_messages.size();
  if (!steps) return std::move(steps).error();
  auto results = tool_responses.size();
  if (!results) return std::move(results).error();
  // Only appends: a results list already as long as the steps, or longer, is unchanged.
  for (size_t n = *results; n < *steps; ++n) {
    if (auto r = tool_responses.append(std::nullopt); !r) return r;
  }
  return {};
}

Result<void> truncate_history(HistoryList& assistant_messages, HistoryList& tool_responses, uint64_t k) {
  auto keep = keep_count(k);
  if (!keep) return {};
  for (HistoryList* list : {&assistant_messages, &tool_responses}) {
    auto n = list->size();
    if (!n) return std::move(n).error();
    // Each list is cut only when it is longer than keep, so a shorter list is left whole.
    if (*n > *keep) {
      if (auto r = list->cut(*keep); !r) return r;
    }
  }
  return {};
}

Result<void> annotate_stored_indexes(HistoryList& tool_responses, uint64_t k,
                                     const std::vector<StoredIndex>& records) {
  if (records.empty()) return {};
  auto n = tool_responses.size();
  if (!n) return std::move(n).error();
  // A k past the end, or a slot that is not stored text holding a JSON array, leaves the list
  // unchanged.
  if (k >= *n) return {};
  auto entry = tool_responses.at(static_cast<size_t>(k));
  if (!entry) return std::move(entry).error();
  if (entry->kind != HistoryEntry::Kind::str) return {};
  auto slot = parse_json(entry->text);
  if (!slot || !slot->is_array()) return {};

  const JsonValue summary = index_summary_result(records);

  bool changed = false;
  for (auto& element : *slot) {
    if (!element.is_object()) continue;
    auto content = element.find("content");
    if (content == element.end() || !content->is_string()) continue;
    // Each entry's content is itself JSON text; only content that parses to an object is examined.
    auto value = parse_json(content->get_ref<const std::string&>());
    if (!value || !value->is_object()) continue;
    bool replaced = false;
    // A whole-value scrape read is replaced outright; otherwise each scrape read inside its
    // "results" array is replaced, and other elements stay.
    if (is_scrape_read(*value)) {
      *value = summary;
      replaced = true;
    } else if (auto results = value->find("results"); results != value->end() && results->is_array()) {
      for (auto& r : *results) {
        if (is_scrape_read(r)) {
          r = summary;
          replaced = true;
        }
      }
    }
    if (!replaced) continue;
    *content = to_json_pretty(*value);
    changed = true;
  }
  // Writing back only on a change keeps an untouched slot's exact stored text.
  if (!changed) return {};
  std::vector<JsonValue> all(slot->begin(), slot->end());
  return tool_responses.set(static_cast<size_t>(k), encode_results_array(all));
}

std::optional<std::string> scrape_results_pass(HistoryList& tool_responses) {
  std::optional<std::string> found;
  auto n = tool_responses.size();
  if (!n) return found;
  // Slots are read oldest first and later finds overwrite earlier ones, so the newest naming wins.
  for (size_t i = 0; i < *n; ++i) {
    auto entry = tool_responses.at(i);
    if (!entry || entry->kind != HistoryEntry::Kind::str) continue;
    for (const auto& message : decode_results_text(entry->text)) {
      if (!message.is_object()) continue;
      auto content = message.find("content");
      if (content == message.end() || !content->is_string()) continue;
      const std::string& text = content->get_ref<const std::string&>();
      if (auto value = parse_json(text)) {
        // Content that parses as JSON but not as an object is skipped, and is not scanned as lines
        // either.
        if (!value->is_object()) continue;
        auto dir = value->find("scrapes_dir");
        if (dir != value->end() && dir->is_string()) {
          found = dir->get<std::string>();
          continue;
        }
        auto results = value->find("results");
        if (results == value->end() || !results->is_array()) continue;
        // Within a results array the last element that names a folder counts, so the scan runs
        // from the back and stops there.
        for (auto it = results->rbegin(); it != results->rend(); ++it) {
          if (!it->is_object()) continue;
          auto d = it->find("scrapes_dir");
          if (d != it->end() && d->is_string()) {
            found = d->get<std::string>();
            break;
          }
        }
        continue;
      }
      size_t pos = 0;
      // Using <= lets text ending in '\n' be handled; the empty final line simply does not match.
      // For example, "a\nscrapes folder: /x \r\n" yields "/x".
      while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view line(text.data() + pos, (end == std::string::npos ? text.size() : end) - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The last such line counts: the index lines above it are one line
        // each, so a title cannot plant one after it.
        if (line.substr(0, kFolderLine.size()) == kFolderLine) found = std::string(trim(line.substr(kFolderLine.size())));
        if (end == std::string::npos) break;
        pos = end + 1;
      }
    }
  }
  return found;
}

}  // namespace agent::driver
