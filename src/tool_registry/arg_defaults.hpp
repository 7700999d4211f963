// Every tool's argument fields in schema order with their defaults. The kind
// of a default (string, integer, boolean) is the kind the field has in an
// Action; validation coerces supplied values to it.
#pragma once

#include <string_view>

#include "common/json.hpp"

namespace agent {

// tool name -> {field -> default}, 25 tools. Built once, read-only.
const JsonValue& TOOL_ARG_DEFAULTS();

// The field object of a tool (exact, case-sensitive name), or nullptr.
const JsonValue* tool_arg_fields(std::string_view tool_name);

}  // namespace agent
