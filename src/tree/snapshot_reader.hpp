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
#include <map>
#include <string_view>
#include <utility>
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

// What the page around a frame element lets show of a document that another
// process draws in it: the part of the top page's viewport the element shows
// through (empty when its clipping boxes hide it), and whether the page made
// it inert.
struct FrameView {
  Rect shown;
  bool inert = false;
};
// (frame number, backend DOM node id) of a frame element to its view: each
// renderer process numbers its nodes apart, so an id alone may name two.
using FrameViews = std::map<std::pair<uint64_t, int64_t>, FrameView>;

// Appends the records of `document` (and of the documents of its frame
// elements, after the frame element's own record) to `elements`, and records
// the full box of every laid-out element by backend node id in `backend_rects`.
// `clip` is the visible part of the document and (dx, dy) the position of its
// origin, both in scan pixels from the top page's viewport origin. `inert`
// reads the whole document as inert (its frame element is); `frame_views`,
// when given, receives the view of every frame element read. Never fails:
// malformed parts of the reply read as empty.
void read_dom_snapshot(JsonElement snapshot, uint64_t document, uint64_t frame,
                       const Rect& clip, double dx, double dy, const AxMap& ax,
                       const ScanSettings& settings, std::vector<ScanElement>& elements,
                       BackendRects& backend_rects, uint32_t depth = 0, bool inert = false,
                       FrameViews* frame_views = nullptr);

// The inline tags whose text counts as part of the text around them.
bool is_inline_text_tag(std::string_view tag);

}  // namespace agent
