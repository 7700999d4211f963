// What the model reads and the controller acts on: the page record at the
// head of the list, the bracketed element numbers, the numbered rectangles
// ("hits") and the element tree text. A numbered line starts, after its
// indentation, with "[", the number, "] <" and the tag: the element mapping is
// rebuilt from those lines, so no other line may take that form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "tree/scan_element.hpp"

namespace agent {

struct Hit {
  uint64_t id = 0;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Hit&) const = default;
};

// Puts the page record (id 1, kind 'v', rectangle 0, 0, W, H) at index 0.
void insert_page_element(std::vector<ScanElement>& elements, double viewport_width,
                         double viewport_height);
// Gives ids in list order, at most `max_elements` in all (the page's included):
// interactive records past the limit become unnumbered text; text records are
// numbered only when long and large enough. Returns the highest id.
uint64_t number_elements(std::vector<ScanElement>& elements, uint64_t max_elements);
// One hit per numbered record, ordered by id.
std::vector<Hit> collect_hits(const std::vector<ScanElement>& elements);
// Parent-record steps from each record up to one without a parent record.
std::vector<uint64_t> element_depths(const std::vector<ScanElement>& elements);
// The element tree text (lines joined with "\n", none after the last).
std::string render_element_tree(const std::vector<ScanElement>& elements,
                                const std::vector<uint64_t>& depths);

// Everything the scan takes from its element list after every frame is read.
struct ElementTree {
  std::string tree;
  std::vector<Hit> hits;
  uint64_t count = 0;
  uint64_t occluded = 0;
  uint64_t noise = 0;
};

// Runs occlusion, the removal of covered unnamed records, noise, the page
// record, numbering, hits and the tree text, in that order, on `elements`
// (left numbered, for the marks). `config` is the scan's host-adjusted
// configuration copy; the viewport is in scan pixels.
ElementTree build_element_tree(std::vector<ScanElement>& elements, const JsonValue& config,
                               double viewport_width, double viewport_height);

}  // namespace agent
