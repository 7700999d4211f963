// The guardrail gate in front of model-written scripts. Input: a selector
// byte, then the script (or, for selector 1, a page address). Nothing runs;
// the gate gives a pass or a refusal text. Invariants: the normalised copy of
// valid UTF-8 is valid UTF-8 and never longer than the script, and every
// refusal has its text.
#include "common/text.hpp"
#include "controller/safety/guardrails_check.hpp"
#include "support.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  std::string_view text = fuzz::text_of(data + 1, size - 1);

  GateReading reading;
  reading.usable = true;
  reading.bound_tab = "T1";
  reading.listed_target = "T1";
  reading.address = "https://shop.example.com/cart";
  if (selector % 3 == 1) {
    // The tab's address is the input: the origin check reads it.
    reading.address = std::string(text);
    (void)page_origin(text);
    (void)site_of_host(text);
    auto r = run_script_precheck(reading, 1, "return document.title", std::nullopt);
    if (!r) FUZZ_CHECK(!r.error().message.empty());
    return 0;
  }
  auto r = run_script_precheck(reading, 1, text, std::nullopt);
  if (!r) FUZZ_CHECK(!r.error().message.empty());

  // Bytes of broken UTF-8 read as U+FFFD, so only valid text is never longer.
  std::string normal = normalized_script(text);
  if (is_valid_utf8(text)) FUZZ_CHECK(is_valid_utf8(normal) && normal.size() <= text.size());
  if (is_valid_utf8(text) && !text.empty()) {
    size_t end = text.size(), start = selector % text.size();
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    (void)match_excerpt(text, start, end);
  }
  return 0;
}
