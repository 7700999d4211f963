#include "tree/filters.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "tree/element_config.hpp"

namespace agent {
namespace {

constexpr int kAncestorWalk = 40;
constexpr int kInteractiveAncestorWalk = 64;
constexpr int kReparentWalk = 200;

ElementKey key_of(const ScanElement& e) {
  return {e.frame, e.document, static_cast<int64_t>(e.node)};
}

// Fields are never noise, nor an editor's root: an empty editor has neither
// a name nor a role of its own, yet it is where the text goes.
bool never_noise(const ScanElement& e) {
  return e.tag == "input" || e.tag == "textarea" || e.tag == "select" || e.editable;
}

}  // namespace

size_t ElementKeyHash::operator()(const ElementKey& k) const noexcept {
  uint64_t h = k.frame * 0x9E3779B97F4A7C15ull;
  h ^= (k.document + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
  h ^= static_cast<uint64_t>(k.node) * 0x165667B19E3779F9ull;
  h ^= h >> 29;
  return static_cast<size_t>(h);
}

ParentIndex::ParentIndex(const std::vector<ScanElement>& elements) : elements_(elements) {
  if (!build_direct()) build_hashed();
  link_frame_elements();
}

void ParentIndex::build_hashed() {
  size_t capacity = 16;
  while (capacity < 2 * elements_.size()) capacity <<= 1;
  mask_ = capacity - 1;
  table_.assign(capacity, kEmpty);
  keys_.reserve(elements_.size());
  const ElementKeyHash hash;
  for (size_t i = 0; i < elements_.size(); ++i) {
    keys_.push_back(key_of(elements_[i]));
    for (size_t at = hash(keys_[i]) & mask_;; at = (at + 1) & mask_) {
      if (table_[at] == kEmpty || keys_[table_[at]] == keys_[i]) {
        table_[at] = static_cast<uint32_t>(i);  // a later record wins
        break;
      }
    }
  }
}

// Looked up once per record that names a frame element: the records of one
// frame's document name the same one, and follow each other in the list.
void ParentIndex::link_frame_elements() {
  const size_t n = elements_.size();
  std::optional<ElementKey> last;
  uint32_t last_found = kEmpty;
  for (size_t i = 0; i < n; ++i) {
    const ScanElement& e = elements_[i];
    if (e.owner_node < 0) continue;
    if (frame_element_.empty()) frame_element_.assign(n, kEmpty);
    const ElementKey key{e.frame, e.owner_document, e.owner_node};
    if (key != last) {
      last = key;
      last_found = find(key);
    }
    frame_element_[i] = last_found;
  }
}

// Builds the per-document tables when the node numbers allow: few documents
// (a page's frames), and ranges that together stay within a few times the
// records. Returns false, having kept nothing, when they do not.
bool ParentIndex::build_direct() {
  constexpr size_t kMostDocuments = 64;
  const size_t n = elements_.size();
  if (n == 0 || n >= kEmpty) return false;
  auto give_up = [&] {
    documents_.clear();
    document_of_ = {};
    return false;
  };
  document_of_.resize(n);
  size_t d = 0;
  for (size_t i = 0; i < n; ++i) {
    const ScanElement& e = elements_[i];
    if (documents_.empty() || documents_[d].frame != e.frame || documents_[d].document != e.document) {
      for (d = 0; d < documents_.size(); ++d) {
        if (documents_[d].frame == e.frame && documents_[d].document == e.document) break;
      }
      if (d == documents_.size()) {
        if (d == kMostDocuments) return give_up();
        documents_.push_back({e.frame, e.document, e.node, e.node, 0});
      }
    }
    Document& doc = documents_[d];
    doc.lo = std::min(doc.lo, e.node);
    doc.hi = std::max(doc.hi, e.node);
    document_of_[i] = static_cast<uint32_t>(d);
  }
  const size_t budget = 4 * n + 1024;
  size_t total = 0;
  for (Document& doc : documents_) {
    if (doc.hi - doc.lo >= budget - total) return give_up();
    doc.offset = total;
    total += doc.hi - doc.lo + 1;
  }
  direct_.assign(total, kEmpty);
  for (size_t i = 0; i < n; ++i) {
    const Document& doc = documents_[document_of_[i]];
    direct_[doc.offset + (elements_[i].node - doc.lo)] = static_cast<uint32_t>(i);  // a later record wins
  }
  return true;
}

// The same 64 bits as the key's node, as the hashed form compares them.
uint32_t ParentIndex::in_document(size_t d, uint64_t node) const {
  const Document& doc = documents_[d];
  if (node < doc.lo || node > doc.hi) return kEmpty;
  return direct_[doc.offset + (node - doc.lo)];
}

uint32_t ParentIndex::find(const ElementKey& key) const {
  if (!documents_.empty()) {
    for (size_t d = 0; d < documents_.size(); ++d) {
      if (documents_[d].frame == key.frame && documents_[d].document == key.document)
        return in_document(d, static_cast<uint64_t>(key.node));
    }
    return kEmpty;
  }
  for (size_t at = ElementKeyHash{}(key) & mask_; table_[at] != kEmpty; at = (at + 1) & mask_) {
    if (keys_[table_[at]] == key) return table_[at];
  }
  return kEmpty;
}

std::optional<size_t> ParentIndex::parent_of(size_t i) const {
  const ScanElement& e = elements_[i];
  // The parent key shares the record's frame and document.
  uint32_t at = documents_.empty() ? find(ElementKey{e.frame, e.document, e.parent})
                                   : in_document(document_of_[i], static_cast<uint64_t>(e.parent));
  if ((at == kEmpty || at == i) && !frame_element_.empty()) at = frame_element_[i];
  if (at == kEmpty || at == i) return std::nullopt;
  return at;
}

namespace {

bool centre_outside(const ScanElement& o, double cx, double cy) {
  return cx < o.x || cx > o.x + o.width || cy < o.y || cy > o.y + o.height;
}

// Whether `o` may cover the centre (cx, cy) of `e` as far as frame, paint
// order and geometry go (kinship is judged apart).
bool may_cover(const ScanElement& o, const ScanElement& e, double cx, double cy) {
  return o.frame == e.frame && o.paint_order > e.paint_order && !centre_outside(o, cx, cy);
}

// The kinship rule: `a` and `b` are kin when either is the other or one of
// its first 39 ancestor records. Each record's depth below the top of its
// parent chain (-1 when the chain loops) settles most pairs without a walk:
// on a chain that ends, `a` is `d` or one of its first 39 ancestors only
// when it lies 0 to 39 levels above, exactly that many steps up.
class Kinship {
 public:
  explicit Kinship(std::vector<int32_t> up) : up_(std::move(up)), depth_(up_.size(), kUnknown) {
    std::vector<uint32_t> path;
    for (size_t i = 0; i < up_.size(); ++i) {
      path.clear();
      int64_t cur = static_cast<int64_t>(i);
      while (cur >= 0 && depth_[static_cast<size_t>(cur)] == kUnknown) {
        depth_[static_cast<size_t>(cur)] = kOnPath;
        path.push_back(static_cast<uint32_t>(cur));
        cur = up_[static_cast<size_t>(cur)];
      }
      int64_t d = cur < 0 ? -1 : depth_[static_cast<size_t>(cur)];
      const bool loops = cur >= 0 && d < 0;  // a loop, met now or before
      for (size_t j = path.size(); j-- > 0;) depth_[path[j]] = static_cast<int32_t>(loops ? kLoops : ++d);
    }
  }

  int64_t depth(size_t i) const { return depth_[i]; }
  bool related(size_t a, size_t b) const { return related(a, depth_[a], b, depth_[b]); }
  // The same, with the two depths at hand.
  bool related(size_t a, int64_t depth_a, size_t b, int64_t depth_b) const {
    return self_or_ancestor(a, depth_a, b, depth_b) || self_or_ancestor(b, depth_b, a, depth_a);
  }

 private:
  bool self_or_ancestor(size_t a, int64_t depth_a, size_t d, int64_t depth_d) const {
    if (depth_d >= 0) {
      const int64_t steps = depth_d - depth_a;
      if (depth_a < 0 || steps < 0 || steps >= kAncestorWalk) return false;
      int64_t cur = static_cast<int64_t>(d);
      for (int64_t i = 0; i < steps; ++i) cur = up_[static_cast<size_t>(cur)];
      return static_cast<size_t>(cur) == a;
    }
    int64_t cur = static_cast<int64_t>(d);
    for (int i = 0; i < kAncestorWalk; ++i) {
      if (static_cast<size_t>(cur) == a) return true;
      cur = up_[static_cast<size_t>(cur)];
      if (cur < 0) return false;
    }
    return false;
  }

  static constexpr int32_t kUnknown = -3, kOnPath = -2, kLoops = -1;
  // Record indices fit 32 bits (the sweep numbers records so too); half the
  // memory of 64-bit ones on a large page.
  std::vector<int32_t> up_;
  std::vector<int32_t> depth_;
};

// What the sweep reads of a record (its centre) and of an occluder (its
// rectangle), gathered in one pass over the list, with the record's depth.
struct Centre {
  double cx, cy;
  int64_t paint;
  uint32_t record;
  int32_t depth;
};
struct Cover {
  double x1, x2, y1, y2;
  int64_t paint;
  uint32_t record;
  int32_t depth;
};

uint64_t ascending(double d) {
  const uint64_t bits = std::bit_cast<uint64_t>(d);
  return bits >> 63 ? ~bits : bits | (uint64_t{1} << 63);  // -0 and +0 are neighbours
}
uint64_t ascending(int64_t v) { return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63); }
uint64_t descending(int64_t v) { return ~ascending(v); }

// Sorts by a 64-bit key whose unsigned order is the order wanted, 11 bits at
// a time from the lowest, skipping the digits that every key shares. The
// items move whole, so nothing is gathered from scattered places afterwards;
// the time is linear (a comparison sort's extra logarithm shows on large
// pages).
template <class T, class Key>
void radix_sort(std::vector<T>& v, Key key) {
  constexpr int kBits = 11, kPasses = 6;
  constexpr size_t kDigits = size_t{1} << kBits;
  if (v.size() < 2) return;
  std::vector<uint32_t> count(kPasses * kDigits, 0);
  for (const T& x : v) {
    const uint64_t k = key(x);
    for (int p = 0; p < kPasses; ++p) ++count[p * kDigits + ((k >> (p * kBits)) & (kDigits - 1))];
  }
  std::vector<T> tmp(v.size());
  const uint64_t first = key(v[0]);
  for (int p = 0; p < kPasses; ++p) {
    uint32_t* c = count.data() + p * kDigits;
    const int shift = p * kBits;
    if (c[(first >> shift) & (kDigits - 1)] == v.size()) continue;
    uint32_t sum = 0;
    for (size_t d = 0; d < kDigits; ++d) sum += std::exchange(c[d], sum);
    for (const T& x : v) tmp[c[(key(x) >> shift) & (kDigits - 1)]++] = x;
    v.swap(tmp);
  }
}

// The aligned blocks of 2^level positions that a decomposition of [lo, hi)
// into the fewest aligned blocks uses at that size: at most two.
int blocks_at(uint64_t lo, uint64_t hi, int level, uint32_t* out) {
  const uint64_t size = uint64_t{1} << level;
  const uint64_t a = (lo + size - 1) >> level, b = hi >> level;
  if (a >= b) return 0;
  const uint64_t a2 = (lo + 2 * size - 1) >> (level + 1), b2 = hi >> (level + 1);
  int n = 0;
  if (a2 < b2) {  // the middle belongs to bigger blocks
    if (a < 2 * a2) out[n++] = static_cast<uint32_t>(a);
    if (2 * b2 < b) out[n++] = static_cast<uint32_t>(2 * b2);
  } else {
    for (uint64_t x = a; x < b; ++x) out[n++] = static_cast<uint32_t>(x);
  }
  return n;
}

// Finds the covered records of one frame without testing each record against
// each occluder. The records are put in the order of their centres' x; an
// occluder spans a run of that order, which splits into aligned blocks, at
// most two of each size. Inside such a block every record lies within the
// occluder's x range, so only y, paint order and kinship are left: going
// from the highest-painted occluder down, each takes from the block's records
// (kept sorted by centre y) those in its y range that are painted below it,
// passing over its kin. A record taken is covered and leaves every block; one
// painted at or above the current occluder leaves the blocks of this size
// (a union-find skips both). An occluder passes over a record for kinship in
// one block at most, and a record has at most 80 kin within the walks, so the
// work is the records and occluders times the number of block sizes. Sizes
// go from the largest down, dropping covered records, which on a busy page
// are most of them after the first few sizes.
class FrameCover {
 public:
  FrameCover(const Kinship& kin, std::vector<Centre> records, std::vector<Cover> occluders) : kin_(kin) {
    radix_sort(records, [](const Centre& c) { return ascending(c.cx); });
    const size_t n = records.size();
    std::vector<double> xs(n);
    for (size_t k = 0; k < n; ++k) xs[k] = records[k].cx;
    // The occluders, highest paint order first.
    radix_sort(occluders, [](const Cover& c) { return descending(c.paint); });
    // Lists are made at their size: on a large page, memory grown step by
    // step costs more than the sweep itself.
    rects_.reserve(occluders.size());
    for (const Cover& c : occluders) {
      // Edges count as inside: the run holds x1 <= cx <= x2.
      auto lo = std::lower_bound(xs.begin(), xs.end(), c.x1) - xs.begin();
      auto hi = std::upper_bound(xs.begin(), xs.end(), c.x2) - xs.begin();
      if (lo >= hi) continue;
      rects_.push_back({static_cast<uint32_t>(lo), static_cast<uint32_t>(hi), c.y1, c.y2, c.paint, c.record, c.depth});
    }
    // The records as slots, by y; `k` is the place in x order.
    slots_.resize(n);
    by_paint_q_.resize(n);
    for (size_t k = 0; k < n; ++k) {
      const Centre& c = records[k];
      slots_[k] = {c.cy, static_cast<uint32_t>(k), c.record, c.depth};
      by_paint_q_[k] = {c.paint, static_cast<uint32_t>(k)};
    }
    radix_sort(slots_, [](const Slot& s) { return ascending(s.y); });
    radix_sort(by_paint_q_, [](const Painted& p) { return descending(p.paint); });
    by_y1_.resize(rects_.size());
    by_y2_.resize(rects_.size());
    for (size_t i = 0; i < rects_.size(); ++i) {
      const Rect& rect = rects_[i];
      by_y1_[i] = {rect.lo, rect.hi, rect.y1, static_cast<uint32_t>(i)};
      by_y2_[i] = {rect.y2, static_cast<uint32_t>(i)};
    }
    radix_sort(by_y1_, [](const ByY1& r) { return ascending(r.y1); });
    radix_sort(by_y2_, [](const ByY2& r) { return ascending(r.y2); });
    // Everything the sweep needs is copied out: the lists given go now, not
    // after the sweep, so the sweep's own lists can reuse their memory.
    std::vector<Centre>().swap(records);
    std::vector<Cover>().swap(occluders);
  }

  // Sets covered[i] for each record of the frame that an occluder covers;
  // `checks` counts the (record, occluder) pairs looked at one by one.
  void run(std::vector<uint8_t>& covered, uint64_t& checks) {
    const size_t n = slots_.size(), r = rects_.size();
    if (n == 0 || r == 0) return;
    uint64_t blocks = 1;
    int top = 0;
    while (blocks < n) blocks <<= 1, ++top;
    state_.assign(n, kAlive);
    slot_of_.assign(n, 0);
    next_.assign(n + 1, 0);
    start_.assign(blocks + 2, 0);
    new_start_.assign(blocks + 2, 0);
    cursor_.assign(blocks + 1, 0);
    block_.assign(2 * r, 0);
    from_.assign(2 * r, 0);
    to_.assign(2 * r, 0);
    count_.assign(r, 0);

    // No occluder is painted above these: they stay uncovered.
    for (const Painted& p : by_paint_q_) {
      if (p.paint >= rects_[0].paint) state_[p.k] = kNever;
    }
    std::erase_if(slots_, [&](const Slot& s) { return state_[s.k] == kNever; });
    start_[0] = 0;
    start_[1] = static_cast<uint32_t>(slots_.size());
    std::vector<uint32_t> done;
    done.reserve(slots_.size());
    next_slots_.reserve(slots_.size());
    active_ = r;
    lowest_ = by_paint_q_.size();
    for (int level = top; level >= 0 && !slots_.empty(); --level) {
      drop_spent_occluders();
      find_slots(level);
      take(checks, done);
      if (level > 0) split(level);
    }
    for (uint32_t record : done) covered[record] = 1;
  }

 private:
  // An occluder; they are numbered by paint order, highest first.
  struct Rect {
    uint32_t lo, hi;  // the run of records, in x order, inside its x range
    double y1, y2;
    int64_t paint;
    uint32_t record;
    int32_t depth;
  };
  // The same, by y1 and by y2, laid out for the passes in those orders.
  struct ByY1 {
    uint32_t lo, hi;
    double y1;
    uint32_t rect;
  };
  struct ByY2 {
    double y2;
    uint32_t rect;
  };
  // A live record in a block.
  struct Slot {
    double y;
    uint32_t k;  // its place in x order
    uint32_t record;
    int32_t depth;
  };
  struct Painted {
    int64_t paint;
    uint32_t k;
  };
  enum : uint8_t { kAlive, kCovered, kNever };

  // Each occluder's blocks of this size and, in each, the slots of the
  // records whose centre y lies in its y range: the block's records are
  // sorted by y and the occluders are visited by y1 (then y2), so one cursor
  // per block walks forward.
  void find_slots(int level) {
    const size_t live = slots_.size();
    for (size_t s = 0; s < live; ++s) {
      slot_of_[slots_[s].k] = static_cast<uint32_t>(s);
      next_[s] = static_cast<uint32_t>(s);
    }
    next_[live] = static_cast<uint32_t>(live);
    const size_t blocks = (start_.size() - 2) >> level;
    std::copy(start_.begin(), start_.begin() + static_cast<ptrdiff_t>(blocks), cursor_.begin());
    for (const ByY1& rect : by_y1_) {
      const uint32_t r = rect.rect;
      if (r >= active_) continue;
      uint32_t found[2];
      int n = blocks_at(rect.lo, rect.hi, level, found);
      int kept = 0;
      for (int j = 0; j < n; ++j) {
        const uint32_t b = found[j], end = start_[b + 1];
        uint32_t s = cursor_[b];
        if (s == end) continue;  // no live record there
        while (s < end && slots_[s].y < rect.y1) ++s;
        cursor_[b] = s;
        block_[2 * r + kept] = b;
        from_[2 * r + kept] = s;
        ++kept;
      }
      count_[r] = static_cast<uint8_t>(kept);
    }
    std::copy(start_.begin(), start_.begin() + static_cast<ptrdiff_t>(blocks), cursor_.begin());
    for (const ByY2& rect : by_y2_) {
      const uint32_t r = rect.rect;
      if (r >= active_) continue;
      for (int j = 0; j < count_[r]; ++j) {
        const uint32_t b = block_[2 * r + j], end = start_[b + 1];
        uint32_t s = cursor_[b];
        while (s < end && slots_[s].y <= rect.y2) ++s;
        cursor_[b] = s;
        to_[2 * r + j] = s;
      }
    }
  }

  // An occluder takes only records painted below it, so once every live
  // record is painted at or above it, it can take nothing more. The
  // occluders are numbered from the highest paint down: the ones still of use
  // are the first `active_`. After the first block sizes the few records left
  // are mostly painted high, and each size would otherwise visit every
  // occluder again.
  void drop_spent_occluders() {
    // The live record painted lowest: the last live one in paint order
    // (records only ever leave, so the search resumes where it stopped).
    while (lowest_ > 0 && state_[by_paint_q_[lowest_ - 1].k] != kAlive) --lowest_;
    if (lowest_ == 0) return;
    const int64_t lowest = by_paint_q_[lowest_ - 1].paint;
    while (active_ > 0 && rects_[active_ - 1].paint <= lowest) --active_;
    if (active_ * 2 > by_y1_.size()) return;  // not worth a pass yet
    std::erase_if(by_y1_, [&](const ByY1& rect) { return rect.rect >= active_; });
    std::erase_if(by_y2_, [&](const ByY2& rect) { return rect.rect >= active_; });
  }

  uint32_t find(uint32_t s) {
    while (next_[s] != s) {
      next_[s] = next_[next_[s]];
      s = next_[s];
    }
    return s;
  }

  // The occluders from the highest paint order down, each taking the
  // records in its slots that are painted below it and are not its kin.
  void take(uint64_t& checks, std::vector<uint32_t>& done) {
    size_t q = 0;
    for (size_t r = 0; r < active_; ++r) {
      const Rect& rect = rects_[r];
      for (; q < by_paint_q_.size() && by_paint_q_[q].paint >= rect.paint; ++q) {
        const uint32_t k = by_paint_q_[q].k;
        if (state_[k] == kAlive) next_[slot_of_[k]] = slot_of_[k] + 1;
      }
      for (int j = 0; j < count_[r]; ++j) {
        const uint32_t end = to_[2 * r + j];
        for (uint32_t s = find(from_[2 * r + j]); s < end; s = find(s + 1)) {
          const Slot& slot = slots_[s];
          ++checks;
          if (kin_.related(rect.record, rect.depth, slot.record, slot.depth)) continue;
          state_[slot.k] = kCovered;
          done.push_back(slot.record);
          next_[s] = s + 1;
        }
      }
    }
  }

  // The blocks of the next size down: each block's uncovered records split
  // by position into its two halves, each half still sorted by y.
  void split(int level) {
    const size_t blocks = (start_.size() - 2) >> level;
    next_slots_.clear();
    new_start_[0] = 0;
    for (size_t b = 0; b < blocks; ++b) {
      for (uint32_t half = 0; half < 2; ++half) {
        for (uint32_t s = start_[b]; s < start_[b + 1]; ++s) {
          const Slot& slot = slots_[s];
          if (state_[slot.k] == kAlive && ((slot.k >> (level - 1)) & 1u) == half) next_slots_.push_back(slot);
        }
        new_start_[2 * b + half + 1] = static_cast<uint32_t>(next_slots_.size());
      }
    }
    slots_.swap(next_slots_);
    start_.swap(new_start_);
  }

  const Kinship& kin_;
  std::vector<uint8_t> state_;  // by place in x order
  size_t active_ = 0;  // the occluders still of use
  size_t lowest_ = 0;  // live records are among the first `lowest_` by paint
  std::vector<Painted> by_paint_q_;
  std::vector<Rect> rects_;
  std::vector<ByY1> by_y1_;
  std::vector<ByY2> by_y2_;
  // The live records of the current block size, block after block.
  std::vector<Slot> slots_, next_slots_;
  std::vector<uint32_t> start_, new_start_, slot_of_, next_, cursor_;
  // Per occluder: its blocks of the current size that hold live records,
  // and their slot ranges.
  std::vector<uint32_t> block_, from_, to_;
  std::vector<uint8_t> count_;
};

}  // namespace

// A record is covered when some occluder (large, same frame, painted later,
// holding its centre) is neither its ancestor nor its descendant within the
// walk. Per frame, `FrameCover` finds them in time near the records times
// their logarithm. Rectangles or centres that are not plain numbers (NaN)
// compare in ways no ordering can follow; they are checked one by one.
uint64_t apply_occlusion(std::vector<ScanElement>& elements, const JsonValue& config,
                         double viewport_width, double viewport_height, uint64_t* pair_checks) {
  uint64_t checks = 0;
  if (pair_checks) *pair_checks = 0;
  if (!config_flag(config, "occlusion", "enabled", true)) return 0;
  double fraction = config_number(config, "occlusion", "min_occluder_viewport_fraction", 0.12);
  double threshold = (viewport_width * fraction) * viewport_height;

  const size_t n = elements.size();
  std::vector<size_t> occluders;
  // Records and occluders per frame, so that each frame's lists are made at
  // their size once (a list grown step by step on a large page costs more
  // in fresh memory than the sweep itself).
  struct Sizes {
    size_t records = 0, occluders = 0;
  };
  std::unordered_map<uint64_t, Sizes> frame_sizes;
  Sizes* last = nullptr;
  uint64_t last_frame = 0;
  for (size_t i = 0; i < n; ++i) {
    const ScanElement& e = elements[i];
    if (!last || e.frame != last_frame) last = &frame_sizes[last_frame = e.frame];
    ++last->records;
    if (e.width * e.height >= threshold) {
      occluders.push_back(i);
      ++last->occluders;
    }
  }
  if (occluders.empty()) return 0;

  // Each record's parent record, looked up once: the walks take many steps.
  // The index goes before the sweep, which can use its memory.
  std::vector<int32_t> up(n, -1);
  {
    const ParentIndex parents(elements);
    for (size_t i = 0; i < n; ++i) {
      if (auto p = parents.parent_of(i)) up[i] = static_cast<int32_t>(*p);
    }
  }
  const Kinship kin(std::move(up));
  auto centre = [&](size_t i) {
    const ScanElement& e = elements[i];
    return std::pair{e.x + e.width * 0.5, e.y + e.height * 0.5};
  };
  auto covered_by_any = [&](size_t i, const std::vector<size_t>& candidates) {
    auto [cx, cy] = centre(i);
    for (size_t o : candidates) {
      ++checks;
      if (o != i && may_cover(elements[o], elements[i], cx, cy) && !kin.related(o, i)) return true;
    }
    return false;
  };

  // Occluders an ordering can place, and the rest.
  std::vector<size_t> odd_occluders;
  std::unordered_map<uint64_t, std::vector<Cover>> frame_occluders;
  for (size_t o : occluders) {
    const ScanElement& e = elements[o];
    double x2 = e.x + e.width, y2 = e.y + e.height;
    if (std::isnan(e.x) || std::isnan(e.y) || std::isnan(x2) || std::isnan(y2)) {
      odd_occluders.push_back(o);
    } else if (e.x <= x2 && e.y <= y2) {  // else it holds no point at all
      auto [at, made] = frame_occluders.try_emplace(e.frame);
      if (made) at->second.reserve(frame_sizes[e.frame].occluders);
      at->second.push_back(
          {e.x, x2, e.y, y2, e.paint_order, static_cast<uint32_t>(o), static_cast<int32_t>(kin.depth(o))});
    }
  }

  std::vector<uint8_t> covered(n, 0);
  std::unordered_map<uint64_t, std::vector<Centre>> frame_records;
  for (size_t i = 0; i < n; ++i) {
    auto [cx, cy] = centre(i);
    if (std::isnan(cx) || std::isnan(cy)) {
      covered[i] = covered_by_any(i, occluders);
    } else if (frame_occluders.count(elements[i].frame)) {
      auto [at, made] = frame_records.try_emplace(elements[i].frame);
      if (made) at->second.reserve(frame_sizes[elements[i].frame].records);
      at->second.push_back(
          {cx, cy, elements[i].paint_order, static_cast<uint32_t>(i), static_cast<int32_t>(kin.depth(i))});
    }
  }
  for (auto& [frame, records] : frame_records) {
    FrameCover(kin, std::move(records), std::move(frame_occluders[frame])).run(covered, checks);
  }

  uint64_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!covered[i] && !odd_occluders.empty()) {
      auto [cx, cy] = centre(i);
      if (!std::isnan(cx) && !std::isnan(cy)) covered[i] = covered_by_any(i, odd_occluders);
    }
    if (!covered[i]) continue;
    ++count;
    if (elements[i].kind == 'a') elements[i].kind = elements[i].name.empty() ? 'x' : 't';
  }
  if (pair_checks) *pair_checks = checks;
  return count;
}

void remove_marked(std::vector<ScanElement>& elements) {
  elements.erase(std::remove_if(elements.begin(), elements.end(),
                                [](const ScanElement& e) { return e.kind == 'x'; }),
                 elements.end());
}

namespace {

// Where a record hangs, by the rule ParentIndex follows.
struct Hanging {
  int64_t parent = -1;
  int64_t owner_node = -1;
  uint64_t owner_document = 0;
};

// Hangs `e` under the record `parent` (none: under no record): as the
// parent of its own document's record, or else as its frame element.
Hanging hanging_under(const ScanElement& e, const ScanElement* parent) {
  if (!parent) return {};
  if (parent->frame == e.frame && parent->document == e.document)
    return {static_cast<int64_t>(parent->node), e.owner_node, e.owner_document};
  return {-1, static_cast<int64_t>(parent->node), parent->document};
}

}  // namespace

uint64_t drop_noise(std::vector<ScanElement>& elements, const JsonValue& config) {
  if (!config_flag(config, "noise", "enabled", true)) return 0;
  bool nested_unnamed = config_flag(config, "noise", "drop_nested_unnamed", true);
  bool nested_same_name = config_flag(config, "noise", "drop_nested_same_name", true);
  bool unnamed_generic = config_flag(config, "noise", "drop_unnamed_generic", true);
  if ((!nested_unnamed && !nested_same_name && !unnamed_generic) || elements.empty()) return 0;

  ParentIndex parents(elements);
  std::vector<uint8_t> dropped(elements.size(), 0);
  for (size_t i = 0; i < elements.size(); ++i) {
    const ScanElement& e = elements[i];
    if (e.kind != 'a' || never_noise(e)) continue;
    if (unnamed_generic && e.name.empty() && !e.href && !e.value &&
        (e.role.empty() || e.role == "none" || e.role == "presentation" || e.role == "generic")) {
      dropped[i] = 1;
      continue;
    }
    std::optional<size_t> a;
    std::optional<size_t> cur = i;
    for (int step = 0; step < kInteractiveAncestorWalk; ++step) {
      cur = parents.parent_of(*cur);
      if (!cur) break;
      if (elements[*cur].kind == 'a') {
        a = cur;
        break;
      }
    }
    if (!a) continue;
    const ScanElement& anc = elements[*a];
    if (e.href && (!anc.href || *anc.href != *e.href)) continue;
    if (e.name.empty()) {
      if (nested_unnamed) dropped[i] = 1;
    } else if (nested_same_name && e.name == anc.name) {
      dropped[i] = 1;
    }
  }

  // The survivors hang under their nearest surviving ancestor record: as
  // their parent in their own document, or else as their frame element.
  std::vector<Hanging> hanging(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    if (dropped[i]) continue;
    std::optional<size_t> cur = i;
    for (int step = 0; step < kReparentWalk; ++step) {
      cur = parents.parent_of(*cur);
      if (!cur) break;
      if (!dropped[*cur]) break;
    }
    hanging[i] = hanging_under(elements[i], cur && !dropped[*cur] ? &elements[*cur] : nullptr);
  }
  uint64_t count = 0;
  size_t out = 0;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (dropped[i]) {
      ++count;
      continue;
    }
    elements[i].parent = hanging[i].parent;
    elements[i].owner_node = hanging[i].owner_node;
    elements[i].owner_document = hanging[i].owner_document;
    if (out != i) elements[out] = std::move(elements[i]);
    ++out;
  }
  elements.resize(out);
  return count;
}

}  // namespace agent
