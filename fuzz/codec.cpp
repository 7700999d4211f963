// The strict codecs. Input: a mode byte, then the text. Whatever a strict
// decoder accepts is canonical, so encoding it again gives the same text back;
// whatever is encoded decodes to the same bytes.
#include "common/codec.hpp"
#include "support.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view text = fuzz::text_of(data + 1, size - 1);
  const Base64Alphabet alphabet = (mode & 2) ? Base64Alphabet::UrlSafe : Base64Alphabet::Standard;
  const Base64Padding padding = (mode & 1) ? Base64Padding::None : Base64Padding::Canonical;

  if (auto bytes = base64_decode(text, alphabet, padding)) {
    std::string again = base64_encode(*bytes, alphabet);
    if (padding == Base64Padding::None) {
      while (!again.empty() && again.back() == '=') again.pop_back();
    }
    FUZZ_CHECK(again == text);
  }
  for (Base64Alphabet a : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
    std::string encoded = base64_encode(text, a);
    auto decoded = base64_decode(encoded, a, Base64Padding::Canonical);
    FUZZ_CHECK(decoded && *decoded == text);
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    decoded = base64_decode(encoded, a, Base64Padding::None);
    FUZZ_CHECK(decoded && *decoded == text);
  }

  if (auto bytes = hex_decode(text)) {
    std::string lower(text);
    for (char& c : lower) c = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    FUZZ_CHECK(hex_encode(*bytes) == lower);
  }
  auto hex = hex_decode(hex_encode(text));
  FUZZ_CHECK(hex && *hex == text);
  FUZZ_CHECK(sha256_hex(text).size() == 64 && sha1_hex(text).size() == 40);
  return 0;
}
