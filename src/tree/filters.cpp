#include "tree/filters.hpp"

#include <algorithm>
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

// Whether `a` is `d` itself or one of its first 39 ancestor records.
bool is_self_or_ancestor(const ParentIndex& parents, size_t a, size_t d) {
  std::optional<size_t> cur = d;
  for (int i = 0; i < kAncestorWalk; ++i) {
    if (*cur == a) return true;
    cur = parents.parent_of(*cur);
    if (!cur) return false;
  }
  return false;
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
  index_.reserve(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) index_[key_of(elements[i])] = i;
}

std::optional<size_t> ParentIndex::parent_of(size_t i) const {
  const ScanElement& e = elements_[i];
  auto it = index_.find(ElementKey{e.frame, e.document, e.parent});
  if (it == index_.end() || it->second == i) return std::nullopt;
  return it->second;
}

namespace {

// Counts the points of a changing set that lie at or below an outer rank and
// strictly above an inner value: a Fenwick tree over the outer ranks whose
// nodes are Fenwick trees over the inner values that will ever reach them
// (all points are announced before the first is added).
class DominanceCounter {
 public:
  explicit DominanceCounter(size_t ranks) : pending_(ranks + 1), totals_(ranks + 1, 0) {}

  void announce(size_t rank, int64_t value) {
    for (size_t i = rank + 1; i < pending_.size(); i += i & (~i + 1)) pending_[i].push_back(value);
  }
  // Lays the nodes' values out in one array, each node's part sorted.
  void seal() {
    start_.assign(pending_.size() + 1, 0);
    for (size_t i = 0; i < pending_.size(); ++i) {
      auto& v = pending_[i];
      std::sort(v.begin(), v.end());
      v.erase(std::unique(v.begin(), v.end()), v.end());
      start_[i + 1] = start_[i] + v.size();
    }
    keys_.reserve(start_.back());
    for (auto& v : pending_) keys_.insert(keys_.end(), v.begin(), v.end());
    pending_ = {};
    // Node i's Fenwick tree uses tree_[start_[i] + i .. start_[i + 1] + i].
    tree_.assign(start_.back() + start_.size(), 0);
  }
  void add(size_t rank, int64_t value, int32_t delta) {
    for (size_t i = rank + 1; i + 1 < start_.size(); i += i & (~i + 1)) {
      totals_[i] += delta;
      const auto first = keys_.begin() + static_cast<ptrdiff_t>(start_[i]);
      const auto last = keys_.begin() + static_cast<ptrdiff_t>(start_[i + 1]);
      const size_t size = start_[i + 1] - start_[i];
      int32_t* tree = tree_.data() + start_[i] + i;
      for (size_t j = static_cast<size_t>(std::lower_bound(first, last, value) - first) + 1; j <= size;
           j += j & (~j + 1)) {
        tree[j] += delta;
      }
    }
  }
  // Points with rank < `ranks_below` and value > `above`.
  int64_t count(size_t ranks_below, int64_t above) const {
    int64_t n = 0;
    for (size_t i = ranks_below; i > 0; i -= i & (~i + 1)) {
      const auto first = keys_.begin() + static_cast<ptrdiff_t>(start_[i]);
      const auto last = keys_.begin() + static_cast<ptrdiff_t>(start_[i + 1]);
      const int32_t* tree = tree_.data() + start_[i] + i;
      int64_t at_most = 0;
      for (size_t j = static_cast<size_t>(std::upper_bound(first, last, above) - first); j > 0; j -= j & (~j + 1)) {
        at_most += tree[j];
      }
      n += totals_[i] - at_most;
    }
    return n;
  }

 private:
  std::vector<std::vector<int64_t>> pending_;
  std::vector<size_t> start_;
  std::vector<int64_t> keys_;
  std::vector<int32_t> tree_;
  std::vector<int64_t> totals_;
};

bool centre_outside(const ScanElement& o, double cx, double cy) {
  return cx < o.x || cx > o.x + o.width || cy < o.y || cy > o.y + o.height;
}

// Whether `o` may cover the centre (cx, cy) of `e` as far as frame, paint
// order and geometry go (kinship is judged apart).
bool may_cover(const ScanElement& o, const ScanElement& e, double cx, double cy) {
  return o.frame == e.frame && o.paint_order > e.paint_order && !centre_outside(o, cx, cy);
}

// The records that the kinship rule keeps from covering records[i]: the
// record itself and its first 39 ancestor records, as the walk finds them.
// `up` holds each record's parent record, -1 for none.
void ancestor_chain(const std::vector<int64_t>& up, size_t d, std::vector<size_t>& out) {
  int64_t cur = static_cast<int64_t>(d);
  for (int i = 0; i < kAncestorWalk && cur >= 0; ++i) {
    out.push_back(static_cast<size_t>(cur));
    cur = up[static_cast<size_t>(cur)];
  }
}

}  // namespace

// A record is covered when some occluder (large, same frame, painted later,
// holding its centre) is neither its ancestor nor its descendant within the
// walk. Checking every record against every occluder costs their product, and
// a page can make both large, so per frame the occluders that may cover each
// record are counted with a sweep over x and a counter over (y, paint order);
// the few of them that kinship rules out (at most 40 per record and per
// occluder) are counted directly and taken off. A record is covered when any
// remain. Rectangles or centres that are not plain numbers (NaN) compare in
// ways a sweep cannot order; they are checked one by one as before.
uint64_t apply_occlusion(std::vector<ScanElement>& elements, const JsonValue& config,
                         double viewport_width, double viewport_height, uint64_t* pair_checks) {
  uint64_t checks = 0;
  if (pair_checks) *pair_checks = 0;
  if (!config_flag(config, "occlusion", "enabled", true)) return 0;
  double fraction = config_number(config, "occlusion", "min_occluder_viewport_fraction", 0.12);
  double threshold = (viewport_width * fraction) * viewport_height;

  const size_t n = elements.size();
  std::vector<size_t> occluders;
  std::vector<uint8_t> is_occluder(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (elements[i].width * elements[i].height >= threshold) {
      occluders.push_back(i);
      is_occluder[i] = 1;
    }
  }
  if (occluders.empty()) return 0;

  ParentIndex parents(elements);
  // Each record's parent record, looked up once: the walks below take many
  // steps per record.
  std::vector<int64_t> up(n, -1);
  for (size_t i = 0; i < n; ++i) {
    if (auto p = parents.parent_of(i)) up[i] = static_cast<int64_t>(*p);
  }
  auto centre = [&](size_t i) {
    const ScanElement& e = elements[i];
    return std::pair{e.x + e.width * 0.5, e.y + e.height * 0.5};
  };
  auto kin = [&](size_t o, size_t i) {
    return is_self_or_ancestor(parents, o, i) || is_self_or_ancestor(parents, i, o);
  };
  auto covered_by_any = [&](size_t i, const std::vector<size_t>& candidates) {
    auto [cx, cy] = centre(i);
    for (size_t o : candidates) {
      ++checks;
      if (o != i && may_cover(elements[o], elements[i], cx, cy) && !kin(o, i)) return true;
    }
    return false;
  };

  // Occluders a sweep can order, and the rest.
  std::vector<size_t> odd_occluders;
  std::unordered_map<uint64_t, std::vector<size_t>> frame_occluders;
  for (size_t o : occluders) {
    const ScanElement& e = elements[o];
    double x2 = e.x + e.width, y2 = e.y + e.height;
    if (std::isnan(e.x) || std::isnan(e.y) || std::isnan(x2) || std::isnan(y2)) {
      odd_occluders.push_back(o);
    } else if (e.x <= x2 && e.y <= y2) {  // else it holds no point at all
      frame_occluders[e.frame].push_back(o);
    }
  }

  // Occluders that the kinship rule keeps from covering a record below them:
  // (record, occluder) for each occluder and each record of its own chain
  // whose centre it would otherwise cover.
  std::vector<std::pair<size_t, size_t>> kept_off;
  std::vector<size_t> chain;
  for (const auto& [frame, list] : frame_occluders) {
    for (size_t o : list) {
      chain.clear();
      ancestor_chain(up, o, chain);
      for (size_t d : chain) {
        ++checks;
        auto [cx, cy] = centre(d);
        if (d != o && may_cover(elements[o], elements[d], cx, cy)) kept_off.emplace_back(d, o);
      }
    }
  }
  std::sort(kept_off.begin(), kept_off.end());

  std::vector<uint8_t> covered(n, 0);
  std::unordered_map<uint64_t, std::vector<size_t>> frame_records;
  for (size_t i = 0; i < n; ++i) {
    auto [cx, cy] = centre(i);
    if (std::isnan(cx) || std::isnan(cy)) {
      covered[i] = covered_by_any(i, occluders);
    } else if (frame_occluders.count(elements[i].frame)) {
      frame_records[elements[i].frame].push_back(i);
    }
  }

  for (auto& [frame, records] : frame_records) {
    const std::vector<size_t>& list = frame_occluders[frame];
    std::vector<double> ys;
    ys.reserve(2 * list.size() + records.size());
    for (size_t o : list) {
      ys.push_back(elements[o].y);
      ys.push_back(elements[o].y + elements[o].height);
    }
    for (size_t i : records) ys.push_back(centre(i).second);
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    auto rank = [&](double y) {
      return static_cast<size_t>(std::lower_bound(ys.begin(), ys.end(), y) - ys.begin());
    };

    // top: occluders by the rank of their top edge; bottom: of their bottom
    // edge. Those holding y are the ones with top <= y minus bottom < y.
    DominanceCounter top(ys.size()), bottom(ys.size());
    struct Event {
      double x;
      int order;  // 0 opens, 1 asks, 2 closes: the edges count as inside
      size_t item;
    };
    std::vector<Event> events;
    events.reserve(2 * list.size() + records.size());
    for (size_t o : list) {
      const ScanElement& e = elements[o];
      top.announce(rank(e.y), e.paint_order);
      bottom.announce(rank(e.y + e.height), e.paint_order);
      events.push_back({e.x, 0, o});
      events.push_back({e.x + e.width, 2, o});
    }
    top.seal();
    bottom.seal();
    for (size_t i : records) events.push_back({centre(i).first, 1, i});
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
      return a.x < b.x || (a.x == b.x && a.order < b.order);
    });

    for (const Event& ev : events) {
      const ScanElement& e = elements[ev.item];
      if (ev.order != 1) {
        int32_t delta = ev.order == 0 ? 1 : -1;
        top.add(rank(e.y), e.paint_order, delta);
        bottom.add(rank(e.y + e.height), e.paint_order, delta);
        continue;
      }
      const size_t i = ev.item;
      auto [cx, cy] = centre(i);
      const size_t r = rank(cy);
      int64_t may = top.count(r + 1, e.paint_order) - bottom.count(r, e.paint_order);
      if (may <= 0) continue;
      // Take off the kin among them: its own chain, and occluders whose
      // chain holds it.
      chain.clear();
      ancestor_chain(up, i, chain);
      std::vector<size_t> kin_occluders;
      for (size_t a : chain) {
        ++checks;
        if (a != i && is_occluder[a] && may_cover(elements[a], e, cx, cy)) kin_occluders.push_back(a);
      }
      auto it = std::lower_bound(kept_off.begin(), kept_off.end(), std::pair<size_t, size_t>{i, 0});
      for (; it != kept_off.end() && it->first == i; ++it) {
        ++checks;
        kin_occluders.push_back(it->second);
      }
      std::sort(kin_occluders.begin(), kin_occluders.end());
      kin_occluders.erase(std::unique(kin_occluders.begin(), kin_occluders.end()), kin_occluders.end());
      // Occluders the sweep left out (no plain numbers) never count here.
      int64_t kin_count = 0;
      for (size_t o : kin_occluders) {
        const ScanElement& oc = elements[o];
        double x2 = oc.x + oc.width, y2 = oc.y + oc.height;
        if (!std::isnan(oc.x) && !std::isnan(oc.y) && !std::isnan(x2) && !std::isnan(y2)) ++kin_count;
      }
      if (may > kin_count) covered[i] = 1;
    }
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

  // The survivors hang under their nearest surviving ancestor record.
  std::vector<int64_t> new_parent(elements.size(), -1);
  for (size_t i = 0; i < elements.size(); ++i) {
    if (dropped[i]) continue;
    std::optional<size_t> cur = i;
    for (int step = 0; step < kReparentWalk; ++step) {
      cur = parents.parent_of(*cur);
      if (!cur) break;
      if (!dropped[*cur]) {
        new_parent[i] = static_cast<int64_t>(elements[*cur].node);
        break;
      }
    }
  }
  uint64_t count = 0;
  size_t out = 0;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (dropped[i]) {
      ++count;
      continue;
    }
    elements[i].parent = new_parent[i];
    if (out != i) elements[out] = std::move(elements[i]);
    ++out;
  }
  elements.resize(out);
  return count;
}

}  // namespace agent
