/*
 * Builds the JSON tool definitions sent to the model provider. Small helpers make property
 * schemas, and build_tool_definition assembles the name, the parameters object with its required
 * list, and the description.
 */
#include "tool_registry/tool_definition.hpp"

#include <algorithm>

namespace agent {

JsonValue string_schema() { return JsonValue{{"type", "string"}}; }
JsonValue integer_schema() { return JsonValue{{"type", "integer"}}; }
JsonValue boolean_schema() { return JsonValue{{"type", "boolean"}}; }

// Values keep the order given and duplicates are not removed. An empty list yields "enum": [].
JsonValue enum_schema(std::initializer_list<std::string_view> values) {
  JsonValue allowed = JsonValue::array();
  for (std::string_view v : values) allowed.push_back(std::string(v));
  JsonValue schema = JsonValue::object();
  schema["type"] = "string";
  schema["enum"] = std::move(allowed);
  return schema;
}

ToolDefinition build_tool_definition(std::string_view name,
                                     const std::vector<TypedField>& typed_fields,
                                     std::string_view description,
                                     const NoteFields& note_fields,
                                     const std::vector<std::string>& optional_names) {
  // Note fields go in first as described strings. A typed field with the same name is then
  // assigned to the same key, which replaces the note field's schema.
  JsonValue properties = JsonValue::object();
  for (const NoteField& field : note_fields) {
    JsonValue schema = JsonValue::object();
    schema["type"] = "string";
    schema["description"] = field.description;
    properties[field.name] = std::move(schema);
  }
  for (const TypedField& field : typed_fields) properties[field.name] = field.schema;

  JsonValue required = JsonValue::array();
  // "required" is derived after both loops from the keys actually present. A name in
  // optional_names that matches no property therefore changes nothing. Example: thinking, memory
  // and next_goal with optional {"thinking"} gives ["memory", "next_goal"].
  for (const auto& [key, unused] : properties.items()) {
    if (std::find(optional_names.begin(), optional_names.end(), key) == optional_names.end()) {
      required.push_back(key);
    }
  }

  JsonValue parameters = JsonValue::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  parameters["required"] = std::move(required);

  ToolDefinition definition = JsonValue::object();
  definition["name"] = std::string(name);
  definition["parameters"] = std::move(parameters);
  definition["description"] = std::string(description);
  return definition;
}

}  // namespace agent
