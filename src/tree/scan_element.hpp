// The records of one scan: the accessibility facts of a DOM node, the element
// record that the snapshot reader makes and the later stages filter, number,
// print and mark, and the rectangles in scan pixels (the screenshot's grid).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/json_doc_fwd.hpp"

namespace agent {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

// The part two rectangles share; none when it has no width or no height.
std::optional<Rect> intersect(const Rect& a, const Rect& b);

// What the accessibility tree says of one DOM node.
struct AxNodeInfo {
  std::string role;
  std::string name;
  // Property name to the property's value (a later duplicate replaces).
  std::vector<std::pair<std::string, JsonValue>> properties;
  bool ignored = false;
  // The modal dialog that makes the rest of its document inert: while it is
  // open, nothing outside it can be clicked or focused.
  bool blocking_modal = false;

  const JsonValue* property(std::string_view key) const;
  // The property holds true or "true".
  bool property_true(std::string_view key) const;
};

// Backend DOM node id to accessibility facts.
using AxMap = std::unordered_map<int64_t, AxNodeInfo>;

// The map built from an Accessibility.getFullAXTree reply: nodes without a
// non-negative integer "backendDOMNodeId" are skipped, a later node with the
// same id replaces the earlier one. A reply without "nodes" gives an empty map.
// The dialog that nodes name as the active modal dialog they are ignored for
// is marked `blocking_modal`.
AxMap read_ax_tree(JsonElement reply);

// The boolean true or the string "true".
bool is_true_value(const JsonValue& value);

// One element of a scan.
struct ScanElement {
  std::optional<uint64_t> id;
  std::string tag;   // lower-cased; "#text" for bare text
  std::string role;  // accessibility role
  std::string name;
  std::optional<std::string> type;
  std::optional<std::string> href;
  std::optional<std::string> value;
  int64_t parent = -1;
  uint64_t node = 0;
  uint64_t document = 0;
  uint64_t frame = 0;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  int64_t paint_order = 0;
  // 'a' interactive, 't' text, 'l' landmark, 'v' the page, 'x' to be removed.
  char kind = 't';
  bool checked = false;
  bool editable = false;
  std::optional<bool> expanded;
  // A record of a frame's document that was read with the document holding
  // the frame: where its frame element is (node `owner_node` of document
  // `owner_document`, same frame), so that, with no parent record in its own
  // document, the record hangs under that element (see ParentIndex). When
  // the noise filter drops the frame element's record, the nearest record
  // above it that is kept takes its place. -1 for the records of a frame's
  // top document.
  int64_t owner_node = -1;
  uint64_t owner_document = 0;
};

// Backend DOM node id to the element's full, unclipped box in scan pixels.
using BackendRects = std::unordered_map<int64_t, Rect>;

}  // namespace agent
