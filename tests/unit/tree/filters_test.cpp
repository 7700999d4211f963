#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <tuple>

#include "records.hpp"
#include "json_text.hpp"
#include "tree/element_config.hpp"
#include "tree/filters.hpp"
#include "tree/tree_text.hpp"

namespace agent::tree_test {
namespace {

using test::J;
const JsonValue kDefaults = builtin_element_config();

std::vector<uint64_t> nodes(const std::vector<ScanElement>& elements) {
  std::vector<uint64_t> out;
  for (const auto& e : elements) out.push_back(e.node);
  return out;
}

TEST(Occlusion, ThresholdIsAFractionOfTheViewport) {
  // 1280 x 800 at 0.12: 122,880. 400 x 300 is below, 384 x 320 is exactly it.
  for (auto [w, h, occludes] : {std::tuple{400.0, 300.0, false}, {384.0, 320.0, true}}) {
    std::vector<ScanElement> list = {rec('a', 1, -1, 10, 10, 20, 20, "Under", 1),
                                     rec('l', 2, -1, 0, 0, w, h, "", 5)};
    EXPECT_EQ(apply_occlusion(list, kDefaults, 1280, 800), occludes ? 1u : 0u) << w;
    EXPECT_EQ(list[0].kind, occludes ? 't' : 'a');
  }
}

TEST(Occlusion, WhoCoversWhom) {
  struct Case {
    const char* what;
    ScanElement under;
    ScanElement over;
    bool covered;
  } cases[] = {
      {"centre on the right and bottom edge", rec('a', 1, -1, 380, 300, 40, 40, "B", 1),
       rec('l', 2, -1, 0, 0, 400, 320, "", 2), true},
      {"centre just outside", rec('a', 1, -1, 381, 300, 40, 40, "B", 1),
       rec('l', 2, -1, 0, 0, 400, 320, "", 2), false},
      {"equal paint order", rec('a', 1, -1, 10, 10, 40, 40, "B", 2),
       rec('l', 2, -1, 0, 0, 400, 320, "", 2), false},
      {"painted earlier", rec('a', 1, -1, 10, 10, 40, 40, "B", 3),
       rec('l', 2, -1, 0, 0, 400, 320, "", 2), false},
      {"later-painted parent", rec('a', 1, 2, 10, 10, 40, 40, "B", 1),
       rec('l', 2, -1, 0, 0, 400, 320, "", 2), false},
      {"smaller descendant of a large record", rec('l', 1, -1, 0, 0, 400, 320, "", 1),
       rec('a', 2, 1, 0, 0, 400, 320, "", 2), false},
  };
  for (auto& c : cases) {
    std::vector<ScanElement> list = {c.under, c.over};
    uint64_t n = apply_occlusion(list, kDefaults, 1280, 800);
    EXPECT_EQ(n, c.covered ? 1u : 0u) << c.what;
  }
  // Another frame never covers.
  std::vector<ScanElement> list = {rec('a', 1, -1, 10, 10, 40, 40, "B", 1),
                                   rec('l', 2, -1, 0, 0, 400, 320, "", 2)};
  list[1].frame = 1;
  EXPECT_EQ(apply_occlusion(list, kDefaults, 1280, 800), 0u);
}

TEST(Occlusion, CoveredRecordsAreDemotedRemovedOrKept) {
  std::vector<ScanElement> list = {
      rec('a', 1, -1, 10, 10, 40, 40, "", 1),       // unnamed button: removed
      rec('a', 2, -1, 60, 10, 40, 40, "Named", 1),  // named: becomes text
      rec('t', 3, -1, 110, 10, 40, 40, "Words", 1), // text: stays, still counted
      rec('a', 4, -1, 0, 0, 1280, 800, "", 9),      // the cover
  };
  EXPECT_EQ(apply_occlusion(list, kDefaults, 1280, 800), 3u);
  remove_marked(list);
  EXPECT_EQ(nodes(list), (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(list[0].kind, 't');
  EXPECT_EQ(list[1].kind, 't');

  std::vector<ScanElement> off = {rec('a', 1, -1, 10, 10, 40, 40, "", 1),
                                  rec('a', 4, -1, 0, 0, 1280, 800, "", 9)};
  EXPECT_EQ(apply_occlusion(off, J(R"({"occlusion": {"enabled": false}})"), 1280, 800), 0u);
  EXPECT_EQ(off[0].kind, 'a');
}

// Every record checked against every occluder, as the rule reads: the
// reference the indexed pass must agree with.
std::vector<uint8_t> covered_by_rule(const std::vector<ScanElement>& list, double threshold) {
  ParentIndex parents(list);
  auto self_or_ancestor = [&](size_t a, size_t d) {
    std::optional<size_t> cur = d;
    for (int i = 0; i < 40 && cur; ++i) {
      if (*cur == a) return true;
      cur = parents.parent_of(*cur);
    }
    return false;
  };
  std::vector<uint8_t> out(list.size(), 0);
  for (size_t i = 0; i < list.size(); ++i) {
    const ScanElement& e = list[i];
    double cx = e.x + e.width * 0.5, cy = e.y + e.height * 0.5;
    for (size_t o = 0; o < list.size(); ++o) {
      const ScanElement& c = list[o];
      if (!(c.width * c.height >= threshold) || o == i || c.frame != e.frame) continue;
      if (c.paint_order <= e.paint_order) continue;
      if (cx < c.x || cx > c.x + c.width || cy < c.y || cy > c.y + c.height) continue;
      if (self_or_ancestor(o, i) || self_or_ancestor(i, o)) continue;
      out[i] = 1;
      break;
    }
  }
  return out;
}

// Occlusion on a 100 x 100 viewport with occluders from 0.16 of it (about
// 40 x 40, as the pass computes it) marks exactly what the rule covers.
void expect_pass_agrees_with_rule(const std::vector<ScanElement>& list, int round) {
  const JsonValue config = J(R"({"occlusion": {"min_occluder_viewport_fraction": 0.16}})");
  std::vector<uint8_t> want = covered_by_rule(list, (100 * 0.16) * 100);
  std::vector<ScanElement> got = list;
  uint64_t count = apply_occlusion(got, config, 100, 100);
  uint64_t want_count = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    want_count += want[i];
    char kind = want[i] && list[i].kind == 'a' ? (list[i].name.empty() ? 'x' : 't') : list[i].kind;
    ASSERT_EQ(got[i].kind, kind) << "round " << round << " record " << i;
  }
  ASSERT_EQ(count, want_count) << "round " << round;
}

// Small random pages on a coarse grid, so edges, centres and paint orders
// often coincide, with parent chains that nest, loop and point at
// themselves, over two frames.
TEST(Occlusion, IndexedPassAgreesWithTheRuleOnRandomPages) {
  std::mt19937 rng(20261215);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int round = 0; round < 400; ++round) {
    std::vector<ScanElement> list;
    int n = pick(1, 60);
    for (int k = 0; k < n; ++k) {
      double x = pick(0, 8) * 10, y = pick(0, 8) * 10;
      double w = pick(0, 8) * 10, h = pick(0, 8) * 10;
      ScanElement e = rec(pick(0, 2) == 0 ? 't' : 'a', static_cast<uint64_t>(pick(0, n)),
                          pick(-1, n), x, y, w, h, pick(0, 1) ? "N" : "", pick(0, 4));
      e.frame = static_cast<uint64_t>(pick(0, 1));
      if (round % 10 == 9 && pick(0, 15) == 0) (pick(0, 1) ? e.x : e.height) = nan;
      list.push_back(e);
    }
    expect_pass_agrees_with_rule(list, round);
    if (HasFatalFailure()) return;
  }
}

// The index answers as a plain map from key to the last record with it,
// whether the node numbers are dense (one flat table per document) or
// sparse, huge or spread over many documents (hashed): duplicates, a record
// that names itself, parents absent or in another document, -1 and the
// node number that reads as -1. A record without a parent record there
// hangs under the record of the frame element it names, when there is one.
TEST(ParentIndex, FindsTheLastRecordWithTheParentKeyInEveryForm) {
  std::mt19937 rng(1215);
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  for (int round = 0; round < 300; ++round) {
    const int form = round % 4;  // dense, sparse, many documents, the top of the range
    const int64_t n = pick(1, 200);
    const int64_t documents = form == 2 ? 100 : pick(1, 3);
    auto node_number = [&](int64_t k) -> uint64_t {
      if (form == 1) return static_cast<uint64_t>(k) * 1000003u;
      if (form == 3) return std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(k);
      return static_cast<uint64_t>(k);
    };
    std::vector<ScanElement> list;
    for (int64_t i = 0; i < n; ++i) {
      const uint64_t node = node_number(pick(0, n));
      int64_t parent = static_cast<int64_t>(node_number(pick(0, n)));
      if (pick(0, 9) == 0) parent = -1;
      if (pick(0, 9) == 0) parent = static_cast<int64_t>(node);
      ScanElement e = rec('a', node, parent, 0, 0, 10, 10, "", 0);
      e.document = static_cast<uint64_t>(pick(0, documents - 1));
      e.frame = static_cast<uint64_t>(pick(0, 1));
      if (round % 2 && pick(0, 2) == 0) {
        e.owner_node = static_cast<int64_t>(node_number(pick(0, n)));
        e.owner_document = static_cast<uint64_t>(pick(0, documents - 1));
      }
      list.push_back(e);
    }
    std::map<std::tuple<uint64_t, uint64_t, uint64_t>, size_t> last;
    for (size_t i = 0; i < list.size(); ++i) last[{list[i].frame, list[i].document, list[i].node}] = i;
    const ParentIndex index(list);
    for (size_t i = 0; i < list.size(); ++i) {
      const ScanElement& e = list[i];
      auto found = last.find({e.frame, e.document, static_cast<uint64_t>(e.parent)});
      std::optional<size_t> want;
      if (found != last.end() && found->second != i) want = found->second;
      if (!want && e.owner_node >= 0) {
        found = last.find({e.frame, e.owner_document, static_cast<uint64_t>(e.owner_node)});
        if (found != last.end() && found->second != i) want = found->second;
      }
      ASSERT_EQ(index.parent_of(i), want) << "round " << round << ", record " << i;
    }
  }
}

// Kinship reaches 39 parent records up, not 40, whichever of the two is the
// cover, on a chain that ends and on one that runs into a loop.
TEST(Occlusion, KinshipReachesThirtyNineLevels) {
  for (int levels : {39, 40}) {
    for (bool cover_above : {true, false}) {
      for (bool loop : {false, true}) {
        // Nodes 1..levels+1, each under the one before; node 1 under the
        // last when the chain loops.
        std::vector<ScanElement> list;
        for (int k = 1; k <= levels + 1; ++k) {
          list.push_back(rec('t', static_cast<uint64_t>(k), k == 1 ? (loop ? levels + 1 : -1) : k - 1, 500, 500,
                             5, 5, "", 0));
        }
        ScanElement& cover = cover_above ? list.front() : list.back();
        ScanElement& under = cover_above ? list.back() : list.front();
        cover = rec('l', cover.node, cover.parent, 0, 0, 1280, 800, "", 9);
        under = rec('a', under.node, under.parent, 10, 10, 20, 20, "B", 1);
        const bool covered = levels == 40 && !loop;  // in a loop of 40 it is also 1 level away
        EXPECT_EQ(apply_occlusion(list, kDefaults, 1280, 800), covered ? 1u : 0u)
            << levels << " levels, cover " << (cover_above ? "above" : "below") << (loop ? ", loop" : "");
      }
    }
  }
}

// Larger pages, so the sweep's blocks go many sizes deep, with long parent
// chains (kin found exactly 39 levels up and missed at 40), chains that run
// into a loop, and the odd numbers a rectangle can hold: infinities, -0,
// negative sizes.
TEST(Occlusion, IndexedPassAgreesWithTheRuleOnDeepChainsAndOddNumbers) {
  std::mt19937 rng(77);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const double inf = std::numeric_limits<double>::infinity();
  const double odd[] = {inf, -inf, -0.0, 0.0, -10.0};
  for (int round = 0; round < 150; ++round) {
    std::vector<ScanElement> list;
    const int n = pick(40, 400);
    const int stride = pick(1, 3);
    for (int k = 0; k < n; ++k) {
      // Mostly a chain: node k hangs under node k - stride; some point
      // further down (loops) or nowhere.
      int64_t parent = k - stride;
      if (pick(0, 30) == 0) parent = pick(-1, n);
      ScanElement e = rec(pick(0, 2) == 0 ? 't' : 'a', static_cast<uint64_t>(k), parent, pick(0, 16) * 5.0,
                          pick(0, 16) * 5.0, pick(0, 12) * 5.0, pick(0, 12) * 5.0, pick(0, 1) ? "N" : "", pick(0, 9));
      if (pick(0, 40) == 0) e.x = odd[pick(0, 4)];
      if (pick(0, 40) == 0) e.width = odd[pick(0, 4)];
      if (pick(0, 40) == 0) e.height = odd[pick(0, 4)];
      e.frame = pick(0, 5) == 0 ? 1 : 0;
      list.push_back(e);
    }
    expect_pass_agrees_with_rule(list, round);
    if (HasFatalFailure()) return;
  }
}

// Testing each record against each occluder costs their product, and a page
// makes both as many as it likes. 20,000 buttons sit under a large parent,
// each under a child of its own painted above it (kin on both sides), next
// to an occluder of another frame and one that misses it: the old way
// examined 1.2e9 pairs; the pairs examined one by one now stay a small
// multiple of the records.
TEST(Occlusion, CostGrowsWithTheRecordsNotTheirProduct) {
  constexpr int kEach = 20000;
  const JsonValue config = J(R"({"occlusion": {"min_occluder_viewport_fraction": 0.01}})");  // 100 px²
  std::vector<ScanElement> list;
  uint64_t node = 1;
  list.push_back(rec('l', node, -1, 0, 0, 20.0 * kEach + 20, 100, "", 5));
  for (int k = 0; k < kEach; ++k) {
    const double x = 20.0 * k;
    uint64_t button = ++node;
    list.push_back(rec('a', button, 1, x, 40, 5, 5, "B", 1));
    list.push_back(rec('l', ++node, static_cast<int64_t>(button), x - 2.5, 37.5, 10, 10, "", 9));
    list.push_back(rec('l', ++node, -1, x - 2.5, 37.5, 10, 10, "", 9));
    list.back().frame = 1;
    list.push_back(rec('l', ++node, -1, x - 2.5, 60, 10, 10, "", 9));
  }
  uint64_t checks = 0;
  std::vector<ScanElement> got = list;
  EXPECT_EQ(apply_occlusion(got, config, 100, 100, &checks), 0u);
  EXPECT_LT(checks, 10u * list.size());

  // One unrelated cover painted above them all covers every record of its
  // frame but itself.
  list.push_back(rec('l', ++node, -1, -10, 0, 1e7, 100, "", 50));
  got = list;
  EXPECT_EQ(apply_occlusion(got, config, 100, 100, &checks), 1u + 3u * kEach);
  EXPECT_EQ(got[1].kind, 't');
  EXPECT_EQ(got[got.size() - 5].kind, 't');
  EXPECT_LT(checks, 10u * list.size());
}

TEST(Noise, NestedInteractiveRules) {
  auto link = [](uint64_t node, int64_t parent, const char* href, const char* name) {
    ScanElement e = rec('a', node, parent, 0, 0, 10, 10, name);
    e.tag = "a";
    e.role = "link";
    e.href = href;
    return e;
  };
  struct Case {
    const char* what;
    const char* config;
    std::vector<ScanElement> list;
    std::vector<uint64_t> kept;
  } cases[] = {
      {"unnamed button in a link", "{}", {link(1, -1, "/a", "Docs"), rec('a', 2, 1, 0, 0, 5, 5)}, {1}},
      {"... kept without the rule", R"({"noise": {"drop_nested_unnamed": false}})",
       {link(1, -1, "/a", "Docs"), rec('a', 2, 1, 0, 0, 5, 5)}, {1, 2}},
      {"link in a link, other href", "{}", {link(1, -1, "/a", "Docs"), link(2, 1, "/b", "Docs")}, {1, 2}},
      {"link in a link, same href and name", "{}", {link(1, -1, "/a", "Docs"), link(2, 1, "/a", "Docs")}, {1}},
      {"link in a link, same href, other name", "{}",
       {link(1, -1, "/a", "Docs"), link(2, 1, "/a", "More")}, {1, 2}},
      {"named button in a button with another name", "{}",
       {rec('a', 1, -1, 0, 0, 9, 9, "Outer"), rec('a', 2, 1, 0, 0, 5, 5, "Inner")}, {1, 2}},
      {"same name through a text record", "{}",
       {rec('a', 1, -1, 0, 0, 9, 9, "Go"), rec('t', 2, 1, 0, 0, 9, 9, "Go"),
        rec('a', 3, 2, 0, 0, 5, 5, "Go")}, {1, 2}},
      {"generic unnamed record alone", "{}", {[] {
         ScanElement e = rec('a', 1, -1, 0, 0, 9, 9);
         e.role = "generic";
         return e;
       }()}, {}},
      {"button role unnamed alone", "{}", {rec('a', 1, -1, 0, 0, 9, 9)}, {1}},
      {"rules off", R"({"noise": {"drop_nested_unnamed": false, "drop_nested_same_name": false,
                                  "drop_unnamed_generic": false}})",
       {link(1, -1, "/a", "Docs"), link(2, 1, "/a", "Docs")}, {1, 2}},
  };
  for (auto& c : cases) {
    auto list = c.list;
    uint64_t dropped = drop_noise(list, J(c.config));
    EXPECT_EQ(nodes(list), c.kept) << c.what;
    EXPECT_EQ(dropped, c.list.size() - c.kept.size()) << c.what;
  }
}

// The records of a frame's document read with the page hang under their
// frame element for the filters as in the tree text. A frame element is no
// cover of its own document's records (paint orders of two documents do
// not compare); a record in the frame is nested in what holds the frame:
// an unnamed button there repeats the card around the frame, and the
// survivors hang under the nearest record kept, across the frame's edge.
TEST(Filters, AFramesRecordsHangUnderItsFrameElement) {
  auto in_frame = [](ScanElement e, int64_t frame_element) {
    e.document = 1;
    e.owner_node = frame_element;
    return e;
  };
  ScanElement frame = rec('l', 5, -1, 0, 0, 800, 600, "Editor", 7);
  frame.tag = "iframe";
  std::vector<ScanElement> covered = {frame, in_frame(rec('a', 0, -1, 10, 10, 40, 20, "", 2), 5)};
  EXPECT_EQ(apply_occlusion(covered, kDefaults, 1280, 800), 0u);
  EXPECT_EQ(covered[1].kind, 'a');

  std::vector<ScanElement> list = {
      rec('a', 1, -1, 0, 0, 800, 600, "Card"),               // a clickable card
      rec('a', 2, 1, 0, 0, 800, 600, "Card"),                // its frame element, a repeat
      in_frame(rec('a', 0, -1, 10, 10, 40, 20), 2),          // unnamed, nested in the card
      in_frame(rec('a', 3, 0, 10, 10, 40, 20, "Play"), 2),
  };
  list[1].tag = "iframe";
  EXPECT_EQ(drop_noise(list, kDefaults), 2u);
  ASSERT_EQ(nodes(list), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(list[1].parent, -1);
  EXPECT_EQ(list[1].owner_node, 1);
  EXPECT_EQ(list[1].owner_document, 0u);
  EXPECT_EQ(element_depths(list), (std::vector<uint64_t>{0, 1}));
}

TEST(Noise, FormFieldsAndEditorsAreNeverDropped) {
  for (const char* tag : {"input", "textarea", "select", "div"}) {
    std::vector<ScanElement> list = {rec('a', 1, -1, 0, 0, 9, 9, "Field"), rec('a', 2, 1, 0, 0, 5, 5)};
    list[1].tag = tag;
    list[1].role = "generic";
    list[1].editable = std::string_view(tag) == "div";  // an empty contenteditable editor
    EXPECT_EQ(drop_noise(list, kDefaults), 0u) << tag;
    list.erase(list.begin());  // unnamed and generic, alone
    EXPECT_EQ(drop_noise(list, kDefaults), 0u) << tag;
  }
}

TEST(Noise, SurvivorsAreReparentedToTheNearestSurvivingRecord) {
  std::vector<ScanElement> list = {
      rec('l', 10, 99, 0, 0, 9, 9, "Nav"),   // DOM parent 99 is no record
      rec('a', 11, 10, 0, 0, 9, 9, "Go"),
      rec('a', 12, 11, 0, 0, 9, 9),         // dropped: unnamed inside "Go"
      rec('t', 13, 12, 0, 0, 9, 9, "Text"),  // its parent was dropped
      rec('t', 14, 10, 0, 0, 9, 9, "Kept"),
  };
  EXPECT_EQ(drop_noise(list, kDefaults), 1u);
  ASSERT_EQ(nodes(list), (std::vector<uint64_t>{10, 11, 13, 14}));
  EXPECT_EQ(list[0].parent, -1);
  EXPECT_EQ(list[1].parent, 10);
  EXPECT_EQ(list[2].parent, 11);
  EXPECT_EQ(list[3].parent, 10);

  // With the pass switched on but every rule off, nothing changes.
  std::vector<ScanElement> same = {rec('l', 10, 99, 0, 0, 9, 9, "Nav")};
  EXPECT_EQ(drop_noise(same, J(R"({"noise": {"drop_nested_unnamed": false,
      "drop_nested_same_name": false, "drop_unnamed_generic": false}})")), 0u);
  EXPECT_EQ(same[0].parent, 99);
}

}  // namespace
}  // namespace agent::tree_test
