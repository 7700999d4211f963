// Names of the read-only JSON document (common/json_doc.hpp) for headers
// that only pass documents and elements along: the parser's own header is
// large, so only the files that read documents include it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace simdjson::dom {
class element;
}  // namespace simdjson::dom

namespace agent {

using JsonElement = simdjson::dom::element;
class JsonDoc;

// How many readable bytes (of any value) the parser reads past a text's end.
inline constexpr size_t kDocTextPadding = 64;

// A text to read as a document. When `padded`, kDocTextPadding readable bytes
// follow it in the same allocation and it is parsed where it lies; otherwise
// it is first copied into a padded buffer.
struct DocText {
  std::string_view text;
  bool padded = false;
};

// Gives what keeps a text's bytes where they are for as long as it lives
// (see parse_json_doc_watched).
using TextHold = std::function<std::shared_ptr<const void>()>;

}  // namespace agent
