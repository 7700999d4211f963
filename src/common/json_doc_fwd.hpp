// Names of the read-only JSON document (common/json_doc.hpp) for headers
// that only pass documents and elements along: the parser's own header is
// large, so only the files that read documents include it.
#pragma once

namespace simdjson::dom {
class element;
}  // namespace simdjson::dom

namespace agent {

using JsonElement = simdjson::dom::element;
class JsonDoc;

}  // namespace agent
