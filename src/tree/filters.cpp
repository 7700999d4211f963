#include "tree/filters.hpp"

#include <algorithm>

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

bool never_noise(const std::string& tag) {
  return tag == "input" || tag == "textarea" || tag == "select";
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

uint64_t apply_occlusion(std::vector<ScanElement>& elements, const JsonValue& config,
                         double viewport_width, double viewport_height) {
  if (!config_flag(config, "occlusion", "enabled", true)) return 0;
  double fraction = config_number(config, "occlusion", "min_occluder_viewport_fraction", 0.12);
  double threshold = (viewport_width * fraction) * viewport_height;

  std::vector<size_t> occluders;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (elements[i].width * elements[i].height >= threshold) occluders.push_back(i);
  }
  if (occluders.empty()) return 0;
  // Only whether some occluder covers a record matters, not which: highest
  // paint order first lets a record stop at the first that is not above it.
  std::stable_sort(occluders.begin(), occluders.end(), [&](size_t a, size_t b) {
    return elements[a].paint_order > elements[b].paint_order;
  });

  ParentIndex parents(elements);
  std::vector<uint8_t> covered(elements.size(), 0);
  uint64_t count = 0;
  for (size_t i = 0; i < elements.size(); ++i) {
    const ScanElement& e = elements[i];
    double cx = e.x + e.width * 0.5;
    double cy = e.y + e.height * 0.5;
    for (size_t o : occluders) {
      const ScanElement& oc = elements[o];
      if (oc.paint_order <= e.paint_order) break;
      if (o == i || oc.frame != e.frame) continue;
      if (cx < oc.x || cx > oc.x + oc.width || cy < oc.y || cy > oc.y + oc.height) continue;
      if (is_self_or_ancestor(parents, o, i) || is_self_or_ancestor(parents, i, o)) continue;
      covered[i] = 1;
      ++count;
      break;
    }
  }
  for (size_t i = 0; i < elements.size(); ++i) {
    if (covered[i] && elements[i].kind == 'a') elements[i].kind = elements[i].name.empty() ? 'x' : 't';
  }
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
    if (e.kind != 'a' || never_noise(e.tag)) continue;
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
