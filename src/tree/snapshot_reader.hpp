// Reads one document of a DOMSnapshot.captureSnapshot reply into element
// records: interactive elements, landmarks and pieces of visible text, each
// with the rectangle in which it can be seen on the top page's viewport.
//
// The reply must have been captured with the computed styles, in this order:
// cursor, pointer-events, visibility, opacity, border-left-width,
// border-top-width, overflow-x, overflow-y, position, interactivity
// (kSnapshotComputedStyles), and with paint orders and DOM rects. A reply
// without the last columns reads every box as statically positioned and not
// made inert.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/json_doc_fwd.hpp"
#include "tree/element_config.hpp"
#include "tree/scan_element.hpp"

namespace agent {

inline constexpr std::array<std::string_view, 10> kSnapshotComputedStyles = {
    "cursor",           "pointer-events", "visibility", "opacity",  "border-left-width",
    "border-top-width", "overflow-x",     "overflow-y", "position", "interactivity"};

// Deepest nested document that is read (depths 0 to 8).
inline constexpr uint32_t kMaxDocumentDepth = 8;

// Appends the records of `document` (and of the documents of its frame
// elements, after the frame element's own record) to `elements`, and records
// the full box of every laid-out element by backend node id in `backend_rects`.
// `clip` is the visible part of the document and (dx, dy) the position of its
// origin, both in scan pixels from the top page's viewport origin. Never fails:
// malformed parts of the reply read as empty.
void read_dom_snapshot(JsonElement snapshot, uint64_t document, uint64_t frame,
                       const Rect& clip, double dx, double dy, const AxMap& ax,
                       const ScanSettings& settings, std::vector<ScanElement>& elements,
                       BackendRects& backend_rects, uint32_t depth = 0);

// The inline tags whose text counts as part of the text around them.
bool is_inline_text_tag(std::string_view tag);

}  // namespace agent
