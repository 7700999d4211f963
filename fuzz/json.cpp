// parse_json and the writers. Every text the writers produce from a parsed
// value reads back equal to it.
#include "common/json.hpp"
#include "support.hpp"

using agent::JsonValue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto value = agent::parse_json(agent::fuzz::text_of(data, size), &error);
  if (!value) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  for (const std::string& text :
       {agent::to_json_line(*value), agent::to_json_compact(*value), agent::to_json_pretty(*value)}) {
    auto back = agent::parse_json(text, &error);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *value);
  }
  (void)agent::value_text(*value);
  (void)agent::json_truthy(*value);
  (void)agent::json_to_int(*value);
  return 0;
}
