/*
 * Turns an Accessibility.getFullAXTree reply into an AxMap keyed by backend DOM node id, and holds
 * small helpers the scan shares: rectangle intersection and the test for a true-valued property.
 * read_ax_tree reads each node's role, name and properties. From ignored nodes it collects the
 * dialogs they name as the active modal dialog. Only after every node is read does it mark those
 * dialogs that the map holds.
 */
#include "tree/scan_element.hpp"

#include <algorithm>
#include <cmath>

#include "common/json_doc.hpp"

namespace agent {
const JsonValue* AxNodeInfo::property(std::string_view key) const {
  // The first match wins; read_ax_tree keeps property names unique, so there is only one.
  for (const auto& [name, value] : properties) {
    if (name == key) return &value;
  }
  return nullptr;
}

bool AxNodeInfo::property_true(std::string_view key) const {
  const JsonValue* v = property(key);
  return v && is_true_value(*v);
}

std::optional<Rect> intersect(const Rect& a, const Rect& b) {
  const double left = std::fmax(a.x, b.x), right = std::fmin(a.x + a.width, b.x + b.width);
  const double top = std::fmax(a.y, b.y), bottom = std::fmin(a.y + a.height, b.y + b.height);
  // Written as !(… > 0) so NaN sizes also give none. {0,0,10,10} and {5,5,10,10} share {5,5,5,5};
  // rectangles that only touch share a zero width and give none.
  if (!(right - left > 0) || !(bottom - top > 0)) return std::nullopt;
  return Rect{left, top, right - left, bottom - top};
}

bool is_true_value(const JsonValue& value) {
  if (value.is_boolean()) return value.get<bool>();
  // Exact comparison: "True" or the number 1 is not true.
  return value.is_string() && value.get_ref<const std::string&>() == "true";
}

namespace {

// A node that a modal dialog makes inert is ignored for the reason
// "activeModalDialog", whose related node is that dialog.
void note_blocking_modal(JsonElement node, std::vector<int64_t>& modals) {
  const auto reasons = json_array_member(node, "ignoredReasons");
  if (!reasons) return;
  for (JsonElement reason : *reasons) {
    auto name = json_member(reason, "name");
    auto text = name ? json_string(*name) : std::nullopt;
    if (!text || *text != "activeModalDialog") continue;
    auto value = json_member(reason, "value");
    auto related = value ? json_array_member(*value, "relatedNodes") : std::nullopt;
    if (!related) continue;
    for (JsonElement r : *related) {
      auto id = json_member(r, "backendDOMNodeId");
      auto bid = id ? json_int(*id) : std::nullopt;
      // Negative ids are skipped, and each dialog id is kept once however many nodes name it.
      if (bid && *bid >= 0 && std::find(modals.begin(), modals.end(), *bid) == modals.end()) modals.push_back(*bid);
    }
  }
}

}  // namespace

AxMap read_ax_tree(JsonElement reply) {
  AxMap out;
  const auto nodes = json_array_member(reply, "nodes");
  if (!nodes) return out;
  out.reserve(nodes->size());
  auto inner_text = [](JsonElement node, std::string_view key) {
    auto holder = json_member(node, key);
    auto value = holder ? json_member(*holder, "value") : std::nullopt;
    auto text = value ? json_string(*value) : std::nullopt;
    // Empty when the member, its "value" or a string inside it is missing.
    return text ? std::string(*text) : std::string();
  };
  std::vector<int64_t> modals;
  for (JsonElement node : *nodes) {
    auto bid = json_member(node, "backendDOMNodeId");
    auto id = bid ? json_int(*bid) : std::nullopt;
    if (!id || *id < 0) continue;
    AxNodeInfo info;
    info.role = inner_text(node, "role");
    info.name = inner_text(node, "name");
    if (auto props = json_array_member(node, "properties")) {
      for (JsonElement p : *props) {
        auto name_value = json_member(p, "name");
        auto name = name_value ? json_string(*name_value) : std::nullopt;
        if (!name) continue;
        JsonValue value;  // null when missing
        if (auto holder = json_member(p, "value")) {
          if (auto inner = json_member(*holder, "value")) value = to_json_value(*inner);
        }
        // A repeated property name overwrites the earlier value where it stands, so the property
        // keeps its first position.
        bool replaced = false;
        for (auto& [k, v] : info.properties) {
          if (k == *name) {
            v = std::move(value);
            replaced = true;
            break;
          }
        }
        if (!replaced) info.properties.emplace_back(std::string(*name), std::move(value));
      }
    }
    bool ignored = false;
    // Only the boolean true counts; a string "true" leaves the node not ignored.
    if (auto v = json_member(node, "ignored")) ignored = v->is_bool() && bool(*v);
    info.ignored = ignored;
    if (ignored) note_blocking_modal(node, modals);
    out[*id] = std::move(info);
  }
  // Only a node that the tree lists can be marked: the browser lists the
  // dialog itself, since it is what can still be used.
  for (int64_t m : modals) {
    if (auto it = out.find(m); it != out.end()) it->second.blocking_modal = true;
  }
  return out;
}

}  // namespace agent
