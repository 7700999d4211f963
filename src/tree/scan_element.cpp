#include "tree/scan_element.hpp"

namespace agent {
namespace {

const JsonValue* member(const JsonValue& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_member(const JsonValue* holder, std::string_view key) {
  if (!holder) return {};
  const JsonValue* v = member(*holder, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

const JsonValue* AxNodeInfo::property(std::string_view key) const {
  for (const auto& [name, value] : properties) {
    if (name == key) return &value;
  }
  return nullptr;
}

bool AxNodeInfo::property_true(std::string_view key) const {
  const JsonValue* v = property(key);
  return v && is_true_value(*v);
}

bool is_true_value(const JsonValue& value) {
  if (value.is_boolean()) return value.get<bool>();
  return value.is_string() && value.get_ref<const std::string&>() == "true";
}

AxMap read_ax_tree(const JsonValue& reply) {
  AxMap out;
  const JsonValue* nodes = member(reply, "nodes");
  if (!nodes || !nodes->is_array()) return out;
  out.reserve(nodes->size());
  for (const auto& node : *nodes) {
    const JsonValue* bid = member(node, "backendDOMNodeId");
    if (!bid) continue;
    int64_t id;
    if (bid->is_number_unsigned()) {
      uint64_t u = bid->get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) continue;
      id = static_cast<int64_t>(u);
    } else if (bid->is_number_integer() && bid->get<int64_t>() >= 0) {
      id = bid->get<int64_t>();
    } else {
      continue;
    }
    AxNodeInfo info;
    info.role = text_member(member(node, "role"), "value");
    info.name = text_member(member(node, "name"), "value");
    if (const JsonValue* props = member(node, "properties"); props && props->is_array()) {
      for (const auto& p : *props) {
        const JsonValue* name = member(p, "name");
        if (!name || !name->is_string()) continue;
        JsonValue value;  // null when missing
        if (const JsonValue* holder = member(p, "value")) {
          if (const JsonValue* inner = member(*holder, "value")) value = *inner;
        }
        const std::string& key = name->get_ref<const std::string&>();
        bool replaced = false;
        for (auto& [k, v] : info.properties) {
          if (k == key) {
            v = std::move(value);
            replaced = true;
            break;
          }
        }
        if (!replaced) info.properties.emplace_back(key, std::move(value));
      }
    }
    const JsonValue* ignored = member(node, "ignored");
    info.ignored = ignored && ignored->is_boolean() && ignored->get<bool>();
    out[id] = std::move(info);
  }
  return out;
}

}  // namespace agent
