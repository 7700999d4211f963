// One tool as the model provider is told of it, and the single builder that
// makes every definition, so that all of them share one key order and one
// schema shape: {"name", "parameters": {"type", "properties", "required"},
// "description"}.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace agent {

// A JSON object {"name", "parameters", "description"}, keys in that order.
using ToolDefinition = JsonValue;
// An ordered list of definitions, as one request carries it.
using ToolList = std::vector<ToolDefinition>;

// A field whose property schema the caller builds (one of the shapes below).
struct TypedField {
  std::string name;
  JsonValue schema;
};

// A string field whose schema carries a description (the note tools' fields).
struct NoteField {
  std::string name;
  std::string description;
};
using NoteFields = std::vector<NoteField>;

// The property schemas of typed fields.
JsonValue string_schema();
JsonValue integer_schema();
JsonValue boolean_schema();
// {"type": "string", "enum": [values in the order given]}
JsonValue enum_schema(std::initializer_list<std::string_view> values);

// Note fields come first in "properties", then typed fields, each in list
// order. "required" lists every property except the optional names. The
// description is stored byte for byte.
ToolDefinition build_tool_definition(std::string_view name,
                                     const std::vector<TypedField>& typed_fields,
                                     std::string_view description,
                                     const NoteFields& note_fields = {},
                                     const std::vector<std::string>& optional_names = {});

}  // namespace agent
