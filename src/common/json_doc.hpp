// A read-only JSON document for the large DevTools replies (page snapshots,
// accessibility trees, screenshots: tens of MB). They are read once, in
// place, so they are parsed into simdjson's flat tape instead of a tree of
// JsonValue nodes, which costs an allocation per value and dominated a scan.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "common/json.hpp"
#include "common/json_doc_fwd.hpp"

namespace agent {

class JsonDoc {
 public:
  JsonDoc() = default;
  JsonDoc(JsonDoc&&) noexcept = default;
  JsonDoc& operator=(JsonDoc&&) noexcept = default;
  // Hands the parser back for the next document (see parse_json_doc).
  ~JsonDoc();

  // The document's top value. Valid while this document lives.
  JsonElement root() const { return root_; }
  // Moves the top value to one of its members (the "result" of a reply).
  void descend(JsonElement member) { root_ = member; }

 private:
  friend std::optional<JsonDoc> parse_json_doc(DocText, std::string*);
  std::unique_ptr<simdjson::dom::parser> parser_;
  JsonElement root_;
};

// Parses standard JSON as parse_json does: lone UTF-16 surrogate escapes
// become U+FFFD, nesting deeper than parse_json allows is refused. On failure
// returns nullopt and, when `error` is given, stores the reason.
// A parser's buffers are large and costly to fault in afresh for every
// reply, so a couple of parsers sized for ordinary pages are kept between
// documents; those sized for huge texts are let go.
std::optional<JsonDoc> parse_json_doc(DocText text, std::string* error = nullptr);
std::optional<JsonDoc> parse_json_doc(std::string_view text, std::string* error = nullptr);

static_assert(kDocTextPadding >= simdjson::SIMDJSON_PADDING);

// As parse_json_doc, for a caller that must notice a stop while a large text
// is parsed (tens of MB take a good part of a second on a busy machine): a
// text of a megabyte or more is parsed on a helper thread while the caller
// asks `stop` at once and then after every `slice` the parse is still going.
// Smaller texts are parsed in place and `stop` is not asked; so is a large
// one when the helper cannot be started.
// Once `stop` says yes the caller goes on at once with `stopped` set and no
// document, after asking `hold` for what keeps the text's bytes in place
// until the helper is done with them (the helper drops what it made). Should
// `hold` give nothing, the caller waits for the helper before it goes on.
// What the parse throws on the helper (out of memory) is thrown again to the
// caller, as its own parse would have thrown it.
struct WatchedParse {
  std::optional<JsonDoc> doc;
  bool stopped = false;
};
WatchedParse parse_json_doc_watched(DocText text, const std::function<bool()>& stop,
                                    std::chrono::milliseconds slice, const TextHold& hold,
                                    std::string* error = nullptr);

// Test hook of the watched parse's helper: faults to make in it. The helper's
// thread is started on first use and lives on, so `start_fails` only counts
// before that.
struct WatchedParseHooks {
  bool start_fails = false;             // the helper's thread cannot be started
  std::function<void()> before_parse;   // run on the helper before each parse; may wait or throw
};
void set_watched_parse_hooks(WatchedParseHooks hooks);
// Test hook: waits up to `limit` for the helper to have no parse queued or
// running, and gives how many are left.
size_t wait_for_watched_parses(std::chrono::milliseconds limit);

// Small readers over elements; each gives nothing for the wrong kind.
std::optional<JsonElement> json_member(JsonElement object, std::string_view key);
std::optional<simdjson::dom::array> json_array(JsonElement value);
std::optional<simdjson::dom::array> json_array_member(JsonElement object, std::string_view key);
std::optional<std::string_view> json_string(JsonElement value);
std::optional<double> json_number(JsonElement value);
// A JSON integer that fits a signed 64-bit integer.
std::optional<int64_t> json_int(JsonElement value);

// The element as a JsonValue (for the small parts that are kept or passed on).
JsonValue to_json_value(JsonElement value);

}  // namespace agent
