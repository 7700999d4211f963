// The read-only document: parse_json_doc, its readers and the conversion to
// JsonValue. Where parse_json reads the same text, both give the same value.
#include "common/json.hpp"
#include "common/json_doc.hpp"
#include "support.hpp"

using agent::JsonElement;
using agent::JsonValue;

namespace {

// Walks every element through the small readers.
void walk(JsonElement e, int depth) {
  (void)agent::json_string(e);
  (void)agent::json_number(e);
  (void)agent::json_int(e);
  if (depth > 64) return;
  if (auto arr = agent::json_array(e)) {
    for (JsonElement item : *arr) walk(item, depth + 1);
  }
  (void)agent::json_member(e, "id");
  (void)agent::json_array_member(e, "nodes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = agent::fuzz::text_of(data, size);
  std::string error;
  auto doc = agent::parse_json_doc(text, &error);
  if (!doc) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  walk(doc->root(), 0);
  JsonValue value = agent::to_json_value(doc->root());
  auto back = agent::parse_json(agent::to_json_line(value));
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == value);
  if (auto direct = agent::parse_json(text)) FUZZ_CHECK(*direct == value);
  return 0;
}
