// Tool-call validation: a model reply's "tool_calls" value turned into
// actions, echoed calls and rejections, for every validation row. Every call
// is either accepted (one action and one echoed call) or rejected with an
// error text, and no more records come out than calls went in.
#include "common/json.hpp"
#include "support.hpp"
#include "tool_registry/tool_lists.hpp"
#include "tool_registry/validation.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto calls = parse_json(fuzz::text_of(data, size));
  if (!calls) return 0;
  const size_t given = calls->is_array() ? calls->size() : 0;
  for (bool scrape : {false, true}) {
    for (bool claude : {false, true}) {
      for (std::optional<std::string_view> speed : {std::optional<std::string_view>{}, std::optional<std::string_view>{"fast"}}) {
        const StepValidationRow row = step_validation_row(scrape, speed, claude);
        ValidatedCalls v = validate_tool_calls(*calls, row.note_fields, row.names);
        FUZZ_CHECK(v.actions.size() == v.calls.size());
        FUZZ_CHECK(v.actions.size() + v.rejected.size() <= given);
        for (const JsonValue& r : v.rejected) {
          FUZZ_CHECK(r.is_object() && r.contains("error") && r["error"].is_string());
        }
        for (const JsonValue& a : v.actions) FUZZ_CHECK(a.is_object() && a.contains("type"));
        if (scrape) break;  // a scrape step has one row whatever the speed
      }
    }
  }
  JsonValue steps = tool_calls_to_steps_debug(*calls, "fast");
  FUZZ_CHECK(steps.is_array() && steps.size() == 4);
  return 0;
}
