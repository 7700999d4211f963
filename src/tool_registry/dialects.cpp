/*
 * Turns the neutral tool list into the record shape each model provider expects, and reads tool
 * names back out of any of those shapes. dialect_tools picks a shape by the provider name:
 * "openai" goes through strict_schema, which rewrites each definition with strict_record, while
 * the other named providers copy name, parameters and description into their own keys through
 * member_or_null and copy_description. provider_tools only puts the text-mode check in front of
 * dialect_tools. tool_names_of reads both a top-level "name" and a nested function.name, so it can
 * read the output of every branch.
 */
#include "tool_registry/dialects.hpp"

#include <algorithm>

namespace agent {
namespace {

// A copy of `key` of an object definition, or null.
JsonValue member_or_null(const JsonValue& definition, const char* key) {
  // A non-object definition and an absent key both give null, so each dialect record still gets
  // every one of its keys.
  if (!definition.is_object()) return nullptr;
  auto it = definition.find(key);
  return it == definition.end() ? JsonValue() : *it;
}

JsonValue strict_record(const JsonValue& definition) {
  // Works on a copy, so the catalogue definitions are left as they were; a non-object definition
  // becomes an empty object that still gets "strict": true and the wrapper.
  JsonValue copy = definition.is_object() ? definition : JsonValue::object();
  auto params_it = copy.find("parameters");
  if (params_it != copy.end() && params_it->is_object()) {
    JsonValue& params = *params_it;
    params["additionalProperties"] = false;

    // Only the string entries of the old "required" are collected, in order; those names keep
    // their schema and go first into the new list.
    std::vector<std::string> required_names;
    auto req_it = params.find("required");
    if (req_it != params.end() && req_it->is_array()) {
      for (const JsonValue& name : *req_it) {
        if (name.is_string()) required_names.push_back(name.get<std::string>());
      }
    }
    JsonValue required = JsonValue::array();
    for (const std::string& name : required_names) required.push_back(name);

    auto props_it = params.find("properties");
    if (props_it != params.end() && props_it->is_object()) {
      for (auto it = props_it->begin(); it != props_it->end(); ++it) {
        const std::string& name = it.key();
        JsonValue& schema = it.value();
        // Names that were already required were pushed above and keep their type; only the
        // optional ones are appended. Example: required ["url"] with properties url and tab_id of
        // type "integer" gives required ["url", "tab_id"] and tab_id the type ["integer", "null"].
        if (std::find(required_names.begin(), required_names.end(), name) != required_names.end()) continue;
        if (schema.is_object()) {
          auto type_it = schema.find("type");
          // Only a plain string type is widened; a type already given as an array, or a schema
          // with no type, is still appended to required but is not made nullable.
          if (type_it != schema.end() && type_it->is_string()) {
            *type_it = JsonValue::array({type_it->get<std::string>(), "null"});
          }
        }
        required.push_back(name);
      }
    }
    // "required" is replaced even when there are no properties, and then holds only the string
    // names of the old list.
    params["required"] = std::move(required);
  }
  copy["strict"] = true;

  JsonValue record = JsonValue::object();
  record["type"] = "function";
  record["function"] = std::move(copy);
  return record;
}

}  // namespace

JsonValue copy_description(JsonValue record, const JsonValue& definition) {
  if (definition.is_object()) {
    auto it = definition.find("description");
    // Only a truthy description is copied; a falsy one leaves the key absent.
    if (it != definition.end() && json_truthy(*it)) record["description"] = *it;
  }
  return record;
}

std::vector<JsonValue> strict_schema(const ToolList& tools) {
  std::vector<JsonValue> records;
  records.reserve(tools.size());
  for (const JsonValue& definition : tools) records.push_back(strict_record(definition));
  return records;
}

std::vector<std::string> tool_names_of(const std::vector<JsonValue>& tools) {
  std::vector<std::string> names;
  for (const JsonValue& entry : tools) {
    if (!entry.is_object()) continue;
    auto name_it = entry.find("name");
    if (name_it != entry.end()) {
      // A present "name" decides the entry: a non-string name is skipped without looking at
      // "function".
      if (name_it->is_string()) names.push_back(name_it->get<std::string>());
      continue;
    }
    auto fn_it = entry.find("function");
    if (fn_it == entry.end() || !fn_it->is_object()) continue;
    auto inner = fn_it->find("name");
    if (inner != fn_it->end() && inner->is_string()) names.push_back(inner->get<std::string>());
  }
  return names;
}

std::vector<std::string> tool_names_of(const JsonValue& tools) {
  if (!tools.is_array()) return {};
  return tool_names_of(tools.get<std::vector<JsonValue>>());
}

JsonValue dialect_tools(std::string_view provider, const ToolList& tools) {
  JsonValue records = JsonValue::array();
  // The openai records come wholly from strict_schema; the loop below serves every other provider
  // name.
  if (provider == "openai") {
    for (JsonValue& record : strict_schema(tools)) records.push_back(std::move(record));
    return records;
  }
  for (const JsonValue& definition : tools) {
    JsonValue record = JsonValue::object();
    if (provider == "anthropic") {
      record["name"] = member_or_null(definition, "name");
      record["input_schema"] = member_or_null(definition, "parameters");
      record = copy_description(std::move(record), definition);
    } else if (provider == "perplexity") {
      record["type"] = "function";
      record["name"] = member_or_null(definition, "name");
      record["parameters"] = member_or_null(definition, "parameters");
      record = copy_description(std::move(record), definition);
    } else if (provider == "google") {
      record["name"] = member_or_null(definition, "name");
      record["parameters"] = member_or_null(definition, "parameters");
      record = copy_description(std::move(record), definition);
    } else {
      record["type"] = "function";
      record["function"] = definition;
    }
    records.push_back(std::move(record));
  }
  return records;
}

JsonValue provider_tools(bool native_tools, std::string_view provider, const ToolList& tools) {
  if (!native_tools) return nullptr;
  return dialect_tools(provider, tools);
}

}  // namespace agent
