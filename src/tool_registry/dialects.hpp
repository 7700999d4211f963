// The provider dialects: the same tool list wrapped the way each model
// provider's interface wants it, and the strict function-calling schema.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "tool_registry/tool_definition.hpp"

namespace agent {

// `record` with "description" appended when `definition` carries a truthy one.
JsonValue copy_description(JsonValue record, const JsonValue& definition);

// One {"type": "function", "function": {..., "strict": true}} per definition:
// "additionalProperties": false, every top-level property required, and the
// ones that were optional may now be null (their "type" becomes [t, "null"]).
std::vector<JsonValue> strict_schema(const ToolList& tools);

// The tool names of a list in any dialect, in list order; entries without a
// readable name give nothing.
std::vector<std::string> tool_names_of(const std::vector<JsonValue>& tools);
std::vector<std::string> tool_names_of(const JsonValue& tools);

// The records handed to the provider factory for `tools`: "anthropic",
// "openai" (strict), "perplexity" and "google" have their own shapes; every
// other name gets {"type": "function", "function": definition}. The provider
// name must already be lowercased; it is compared exactly.
JsonValue dialect_tools(std::string_view provider, const ToolList& tools);

// The "tools" argument of the provider factory: null when the manager passes
// no tool definitions (text mode), else dialect_tools.
JsonValue provider_tools(bool native_tools, std::string_view provider, const ToolList& tools);

}  // namespace agent
