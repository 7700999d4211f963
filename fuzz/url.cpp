// The URL parser. Input: the address, or "base\naddress". A parsed URL's
// href parses again (without a base) to the same URL, and its pieces agree
// with the href.
#include "common/url.hpp"
#include "support.hpp"

using agent::Url;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = agent::fuzz::text_of(data, size);
  std::optional<Url> base;
  if (auto nl = input.find('\n'); nl != std::string_view::npos) {
    if (auto b = Url::parse(input.substr(0, nl))) base = std::move(*b);
    input.remove_prefix(nl + 1);
  }
  auto url = Url::parse(input, base ? &*base : nullptr);
  if (!url) return 0;
  const std::string href = url->href();
  auto again = Url::parse(href);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->href() == href);
  FUZZ_CHECK(again->origin() == url->origin());
  FUZZ_CHECK(href.rfind(url->protocol(), 0) == 0);
  FUZZ_CHECK(href.size() >= url->hash().size() &&
             href.compare(href.size() - url->hash().size(), std::string::npos, url->hash()) == 0);
  if (url->has_host()) {
    // A host that came out of the parser is already in its ASCII form.
    const std::string& host = *url->host_opt();
    if (url->is_special() && !host.empty() && host.front() != '[') {
      auto ascii = agent::domain_to_ascii(host);
      FUZZ_CHECK(ascii.has_value() && *ascii == host);
    }
  }
  return 0;
}
