// The clean-up passes over a scan's element list: interactive records covered
// by something painted later are demoted or removed (occlusion), and
// interactive records that only repeat the interactive element around them
// are dropped (noise). Both keep the order of the records they keep.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "tree/scan_element.hpp"

namespace agent {

// (frame, document, node) of a record; a record's parent key uses its parent.
struct ElementKey {
  uint64_t frame = 0;
  uint64_t document = 0;
  int64_t node = 0;
  bool operator==(const ElementKey&) const = default;
};

struct ElementKeyHash {
  size_t operator()(const ElementKey& k) const noexcept;
};

// Which record is a record's parent, for the tree text and the filters
// alike: the record of its parent node in its own document; failing that,
// for a record of a frame's document read with the document holding the
// frame, the record of its frame element. Keys map to list indices (the
// later record wins when two share a key).
class ParentIndex {
 public:
  explicit ParentIndex(const std::vector<ScanElement>& elements);
  // The index of the parent record of elements[i]; none when there is none or
  // when the lookup finds the record itself.
  std::optional<size_t> parent_of(size_t i) const;

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  const std::vector<ScanElement>& elements_;

  void build_hashed();
  void link_frame_elements();
  // The record with `key`; kEmpty when none.
  uint32_t find(const ElementKey& key) const;
  uint32_t in_document(size_t d, uint64_t node) const;
  // By record: the record of its frame element (kEmpty where none); empty
  // when no record names a frame element.
  std::vector<uint32_t> frame_element_;

  // A scan numbers the nodes of each document from zero, so a document's
  // records mostly fill a short range of node numbers, and a child sits
  // near its parent in the list. Then each document gets a flat table over
  // its range, read in about list order: far fewer cache misses on a large
  // page than hashing, which scatters the lookups over the whole table.
  struct Document {
    uint64_t frame = 0, document = 0;
    uint64_t lo = 0, hi = 0;  // node numbers lo..hi
    size_t offset = 0;        // where its table starts in `direct_`
  };
  bool build_direct();
  std::vector<Document> documents_;
  std::vector<uint32_t> document_of_;  // by record
  std::vector<uint32_t> direct_;

  // Otherwise: an open-addressed table of list indices (kEmpty where none),
  // probed linearly and compared against `keys_`, each record's key: one
  // flat block of memory rather than a node per record.
  std::vector<ElementKey> keys_;
  std::vector<uint32_t> table_;
  size_t mask_ = 0;
};

// Marks interactive records whose centre lies under a later-painted large
// record of the same frame (that is neither an ancestor nor a descendant):
// named ones become text, unnamed ones are marked 'x'. Returns the number of
// covered records of every kind. `config` is the scan's configuration copy;
// `viewport_width` × `viewport_height` the viewport in scan pixels. When
// `pair_checks` is given it receives how many (record, occluder) pairs were
// examined one by one: the cost grows with the records, not their product.
uint64_t apply_occlusion(std::vector<ScanElement>& elements, const JsonValue& config,
                         double viewport_width, double viewport_height,
                         uint64_t* pair_checks = nullptr);

// Removes the records marked 'x'.
void remove_marked(std::vector<ScanElement>& elements);

// Drops unnamed generic interactive records and interactive records nested in
// an interactive record they only repeat, re-parents the survivors to their
// nearest surviving record (or -1), and returns the number dropped.
uint64_t drop_noise(std::vector<ScanElement>& elements, const JsonValue& config);

}  // namespace agent
