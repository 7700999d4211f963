// The index tools of scrape mode: `index` keeps one chunk of what the model
// read as a numbered file and shows it on the page overlay; `index_read`
// hands a kept chunk back. The files and the list live in
// scrape/index_store.cpp.
#include "browser/overlay/expressions.hpp"
#include "common/text.hpp"
#include "controller/scrape/index_store.hpp"
#include "controller/tools.hpp"

namespace agent {
namespace {

// Longest text fed to the page overlay.
constexpr size_t kFeedChars = 12000;

// Null gives the empty text; anything else its display text, trimmed.
std::string optional_value_text(const JsonValue& value) {
  if (value.is_null()) return "";
  return std::string(trim(value_text(value)));
}

// The record's text for the overlay: at most 12000 characters, cut before
// the last line feed among them when it is longer.
std::string feed_text(const std::string& record) {
  if (char_count(record) <= kFeedChars) return record;
  std::string_view head = cut_chars(record, kFeedChars);
  const size_t lf = head.rfind('\n');
  if (lf != std::string_view::npos) head = head.substr(0, lf);
  return std::string(head);
}

// Shows the stored record on the tab that wears the scrape glow; nothing
// that happens here changes the tool's result.
void feed_overlay(const ScannerHandle& scanner, const std::string& record) {
  if (!scanner) return;
  auto guard = scanner->lock();
  if (!guard) return;
  ScannerInner& state = **guard;
  if (!state.glow_tab) return;
  const std::string glow = *state.glow_tab;
  const std::string text = feed_text(record);
  if (state.bridge) {
    (void)ScannerInner::bridge_request_for_tab(
        state.bridge, glow,
        JsonValue{{"type", "cursor"}, {"op", "scrape_feed"}, {"text", text}, {"only", true}});
    return;
  }
  auto session = state.cdp.attach(glow);
  if (!session) return;
  (void)state.cdp.send_and_forget(
      "Runtime.evaluate",
      JsonValue{{"expression", scrape_feed_expression(text)}, {"returnByValue", true}}, *session);
}

}  // namespace

ToolOutcome index_tool(Controller& controller, const JsonValue& action, const MappingRef&) {
  const std::string title = optional_value_text(action_arg(action, "title"));
  const std::string pending = optional_value_text(action_arg(action, "pending"));
  const std::string value = optional_value_text(action_arg(action, "value"));
  if (title.empty()) return Error("index needs a `title`: what this chunk has, and what it does not");
  if (value.empty()) {
    return Error(
        "index needs a `value`: the JSON the task needs from this chunk, as text. A chunk with "
        "nothing worth keeping gets no index: fix the read instead");
  }
  auto chunk = store_chunk(title, pending, value);
  if (!chunk) return std::move(chunk).error();
  feed_overlay(controller.scanner, chunk->record_text);

  const std::string n = std::to_string(chunk->index);
  return JsonValue{{"status", "success"},
                   {"tool", "index"},
                   {"index", chunk->index},
                   {"scrapes_dir", to_valid_utf8(chunk->folder.string())},
                   {"message", "stored at index [" + n + "]: " + title + ". pending: " +
                                   (pending.empty() ? "none" : pending) + " (" +
                                   to_valid_utf8(chunk->file.string()) + ")"}};
}

ToolOutcome index_read_tool(Controller&, const JsonValue& action, const MappingRef&) {
  const JsonValue id = action_arg(action, "id");
  const std::optional<int64_t> n = json_to_int(id);
  if (!n || *n < 1) return Error("'" + value_text(id) + "' is not an index number: see <scraped_index>");
  auto text = read_chunk(static_cast<uint64_t>(*n));
  if (!text) return std::move(text).error();
  return JsonValue{{"status", "success"}, {"tool", "index_read"}, {"index", *n}, {"content", std::move(*text)}};
}

}  // namespace agent
