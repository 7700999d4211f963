#include <gtest/gtest.h>

#include <map>

#include "snapshot_builder.hpp"
#include "support.hpp"
#include "tree/classify.hpp"
#include "tree/snapshot_reader.hpp"

namespace agent::tree_test {
namespace {

struct Read {
  std::vector<ScanElement> elements;
  BackendRects rects;
};

Read read(const JsonValue& snapshot, const AxMap& ax = {}, Rect clip = {0, 0, 1280, 800},
          ScanSettings settings = read_scan_settings(builtin_element_config()),
          uint64_t frame = 0) {
  Read r;
  read_dom_snapshot(doc_from(snapshot).root(), 0, frame, clip, 0, 0, ax, settings, r.elements, r.rects, 0);
  return r;
}

std::vector<std::string> names(const std::vector<ScanElement>& elements) {
  std::vector<std::string> out;
  for (const auto& e : elements) out.push_back(e.name);
  return out;
}

// html > body, both laid out over the viewport; returns body.
int64_t page(SnapshotBuilder& b) {
  int64_t html = b.element(-1, "HTML");
  int64_t body = b.element(html, "BODY");
  b.box(html, 0, 0, 1280, 800);
  b.box(body, 0, 0, 1280, 800);
  return body;
}

TEST(SnapshotReader, MalformedRepliesYieldNothing) {
  BackendRects rects{{7, Rect{1, 2, 3, 4}}};
  ScanSettings s = read_scan_settings(builtin_element_config());
  for (const char* text : {"{}", "[]", R"({"documents": 5})", R"({"documents": []})",
                           R"({"documents": [7]})", R"({"documents": [{"nodes": {}}]})",
                           R"({"documents": [{"nodes": {"nodeName": [0], "nodeType": [1]},
                                              "layout": {"nodeIndex": [0], "bounds": "x"}}],
                               "strings": ["BUTTON"]})"}) {
    std::vector<ScanElement> elements;
    read_dom_snapshot(doc_of(std::string_view(text)).root(), 0, 0, {0, 0, 100, 100}, 0, 0, {}, s, elements, rects);
    EXPECT_TRUE(elements.empty()) << text;
  }
  EXPECT_EQ(rects.size(), 1u);
}

TEST(SnapshotReader, VisibleRectangleAndBackendRects) {
  SnapshotBuilder b;
  int64_t body = page(b);
  int64_t out = b.element(body, "BUTTON");
  int64_t sliver = b.element(body, "BUTTON");
  int64_t part = b.element(body, "BUTTON");
  b.box(out, 2000, 10, 50, 20);
  b.box(sliver, -48.5, 10, 50, 20);  // 1.5 px visible
  b.box(part, -10, 790, 50, 20);
  int64_t out_id = b.backend_of(out), sliver_id = b.backend_of(sliver), part_id = b.backend_of(part);
  Read r = read(b.build());
  ASSERT_EQ(r.elements.size(), 1u);
  const ScanElement& e = r.elements[0];
  EXPECT_EQ(e.node, static_cast<uint64_t>(part));
  EXPECT_EQ((Rect{e.x, e.y, e.width, e.height}), (Rect{0, 790, 40, 10}));
  EXPECT_EQ(e.kind, 'a');
  EXPECT_EQ(r.rects.at(out_id), (Rect{2000, 10, 50, 20}));
  EXPECT_EQ(r.rects.at(sliver_id), (Rect{-48.5, 10, 50, 20}));
  EXPECT_EQ(r.rects.at(part_id), (Rect{-10, 790, 50, 20}));
}

TEST(SnapshotReader, StylesHideElements) {
  SnapshotBuilder b;
  int64_t body = page(b);
  Styles hidden;
  hidden.visibility = "hidden";
  int64_t ghost = b.element(body, "BUTTON");
  b.box(ghost, 0, 0, 100, 20, hidden);
  int64_t child = b.element(ghost, "A", {{"href", "/x"}});
  b.box(child, 0, 0, 50, 20);
  struct {
    const char* opacity;
    bool kept;
  } cases[] = {{"0.04", false}, {"0.05", true}, {"", true}, {"abc", true}, {"0", false}};
  std::vector<int64_t> nodes;
  for (const auto& c : cases) {
    Styles s;
    s.opacity = c.opacity;
    int64_t n = b.element(body, "BUTTON", {{"id", c.opacity}});
    b.box(n, 0, 100, 100, 20, s);
    nodes.push_back(n);
  }
  Read r = read(b.build());
  std::set<uint64_t> got;
  for (const auto& e : r.elements) got.insert(e.node);
  EXPECT_FALSE(got.count(static_cast<uint64_t>(ghost)));
  EXPECT_TRUE(got.count(static_cast<uint64_t>(child)));  // its own visibility is visible
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(got.count(static_cast<uint64_t>(nodes[i])), cases[i].kept ? 1u : 0u)
        << cases[i].opacity;
  }
}

TEST(SnapshotReader, NamesAreLowerCasedBeforeSkipTags) {
  SnapshotBuilder b;
  int64_t body = page(b);
  int64_t script = b.element(body, "SCRIPT");
  b.box(script, 0, 0, 100, 100);
  int64_t clip = b.element(body, "clipPath");
  b.box(clip, 0, 0, 100, 100, Styles{.cursor = "pointer"});
  int64_t inside = b.element(clip, "BUTTON");  // descendants are still visited
  b.box(inside, 0, 0, 10, 10);
  Read r = read(b.build());
  ASSERT_EQ(r.elements.size(), 1u);
  EXPECT_EQ(r.elements[0].tag, "button");
}

TEST(SnapshotReader, NodeTextJoinsInlinePiecesAndTheSpacesLaidOutBetweenThem) {
  SnapshotBuilder b;
  int64_t body = page(b);
  // <p><span>Sign</span> <span>in</span></p>: the browser lays the lone
  // space out between the two pieces.
  int64_t p1 = b.element(body, "P");
  int64_t s1 = b.element(p1, "SPAN");
  int64_t t1 = b.text(s1, "Sign");
  int64_t gap = b.text(p1, " ");
  int64_t s2 = b.element(p1, "SPAN");
  int64_t t2 = b.text(s2, "in");
  // <p>Sign <b>in</b></p>: the space ends the first text child.
  int64_t p2 = b.element(body, "P");
  int64_t t3 = b.text(p2, "Sign ");
  int64_t bold = b.element(p2, "B");
  int64_t t4 = b.text(bold, "in");
  // <div> <div>Block</div> </div>: block children add nothing to the outer
  // div's text, nor does the white space around them, which is not laid out.
  int64_t li = b.element(body, "DIV");
  b.text(li, " ");
  int64_t div = b.element(li, "DIV");
  int64_t t5 = b.text(div, "Block text");
  b.text(li, "\n  ");
  for (int64_t n : {p1, s1, t1, gap, s2, t2}) b.box(n, 0, 0, 100, 20);
  for (int64_t n : {p2, t3, bold, t4}) b.box(n, 0, 30, 100, 20);
  for (int64_t n : {li, div, t5}) b.box(n, 0, 60, 100, 20);
  Read r = read(b.build());
  EXPECT_EQ(names(r.elements), (std::vector<std::string>{"Sign in", "Sign in", "Block text"}));
  EXPECT_EQ(r.elements[2].node, static_cast<uint64_t>(div));  // the outer div made no record
}

// White space at the edge of an inline child's text still separates it from
// its neighbours: <div><span>Sign </span><span>in</span></div> shows
// "Sign in", as does a space that starts the second child, or one two
// inline levels down; the element's own text stays trimmed.
TEST(SnapshotReader, SpaceAtTheEdgeOfAnInlineChildIsKept) {
  struct Case {
    const char* first;
    const char* second;
    bool nest;  // the first text one span deeper
    const char* want;
  } cases[] = {
      {"Sign ", "in", false, "Sign in"},
      {"Sign", " in", false, "Sign in"},
      {"Sign\n\t", "\u00a0in", false, "Sign in"},
      {" Sign ", "in ", true, "Sign in"},
      {"Sign", "in", true, "Signin"},
  };
  for (const Case& c : cases) {
    SnapshotBuilder b;
    int64_t body = page(b);
    int64_t div = b.element(body, "DIV");
    int64_t s1 = b.element(div, "SPAN");
    int64_t holder = c.nest ? b.element(s1, "B") : s1;
    int64_t t1 = b.text(holder, c.first);
    int64_t s2 = b.element(div, "SPAN");
    int64_t t2 = b.text(s2, c.second);
    for (int64_t n : {div, s1, holder, t1, s2, t2}) b.box(n, 0, 0, 100, 20);
    Read r = read(b.build());
    ASSERT_EQ(r.elements.size(), 1u) << c.want;
    EXPECT_EQ(r.elements[0].name, c.want) << c.first << "|" << c.second;
  }
}

TEST(SnapshotReader, TextRecordsSwallowTheirInlineContent) {
  SnapshotBuilder b;
  int64_t body = page(b);
  int64_t a = b.element(body, "A", {{"href", "/x"}});
  int64_t at = b.text(a, "Link words");
  int64_t p = b.element(body, "P");
  int64_t pt = b.text(p, "Before ");
  int64_t span = b.element(p, "SPAN");
  int64_t st = b.text(span, "inner");
  int64_t click = b.element(p, "SPAN");
  int64_t ct = b.text(click, "clickable");
  b.clickable(click);
  for (int64_t n : {a, at}) b.box(n, 0, 0, 100, 20);
  for (int64_t n : {p, pt, span, st, click, ct}) b.box(n, 0, 30, 100, 20);
  Read r = read(b.build());
  ASSERT_EQ(r.elements.size(), 3u);
  EXPECT_EQ(r.elements[0].tag, "a");
  EXPECT_EQ(r.elements[0].name, "Link words");
  EXPECT_EQ(r.elements[1].tag, "p");
  EXPECT_EQ(r.elements[1].name, "Before innerclickable");
  EXPECT_EQ(r.elements[2].node, static_cast<uint64_t>(click));  // judged on its own
  EXPECT_EQ(r.elements[2].kind, 'a');
}

// The agent's overlay layer and all it holds (its speech bubble, its cursor)
// make no record; an editor's root is told from the elements inside it by
// its parent, which is not editable, and what lies inside is its text.
TEST(SnapshotReader, TheOverlayIsNoPartOfThePageAndEditorsStartAtTheirRoot) {
  SnapshotBuilder b;
  int64_t body = page(b);
  int64_t editor = b.element(body, "DIV", {{"contenteditable", "true"}});
  int64_t para = b.element(editor, "P");
  int64_t words = b.text(para, "Draft words");
  int64_t layer = b.element(0, "DIV", {{"data-vornesk", "overlay"}});  // under html, after the body
  int64_t bubble = b.element(layer, "DIV");
  int64_t said = b.text(bubble, "I will open the docs now");
  int64_t inner = b.element(layer, "BUTTON");
  b.clickable(inner);
  b.box(editor, 0, 0, 400, 100);
  for (int64_t n : {para, words}) b.box(n, 0, 0, 400, 20);
  b.box(layer, 0, 0, 1280, 800);
  for (int64_t n : {bubble, said}) b.box(n, 10, 10, 300, 20);
  b.box(inner, 10, 40, 100, 20);
  auto editable = [](bool focusable) {
    AxNodeInfo a;
    a.role = "generic";
    a.properties = {{"editable", "richtext"}, {"focusable", focusable}};
    return a;
  };
  AxMap ax;
  ax[editor + 1] = editable(true);  // backend ids count from 1 in node order
  ax[para + 1] = editable(true);
  Read r = read(b.build(), ax);
  ASSERT_EQ(r.elements.size(), 1u) << ::testing::PrintToString(names(r.elements));
  EXPECT_EQ(r.elements[0].node, static_cast<uint64_t>(editor));
  EXPECT_EQ(r.elements[0].kind, 'a');
  EXPECT_TRUE(r.elements[0].editable);
  EXPECT_EQ(r.elements[0].name, "Draft words");
}

TEST(SnapshotReader, FirstLayoutBoxOfANodeWins) {
  SnapshotBuilder b;
  int64_t body = page(b);
  int64_t btn = b.element(body, "BUTTON");
  b.box(btn, 10, 10, 50, 20);
  b.box(btn, 300, 300, 80, 40);
  Read r = read(b.build());
  ASSERT_EQ(r.elements.size(), 1u);
  EXPECT_EQ(r.elements[0].x, 10);
  EXPECT_EQ(r.elements[0].width, 50);
}

TEST(SnapshotReader, NestedDocumentIsPlacedInsideItsFrameAndReadAfterIt) {
  SnapshotBuilder b;
  int64_t body = page(b);
  int64_t frame = b.element(body, "IFRAME");
  Styles border;
  border.border_left = "2px";
  border.border_top = "2px";
  b.box(frame, 100, 50, 300, 200, border);
  int64_t after = b.element(body, "BUTTON");
  b.box(after, 500, 500, 50, 20);
  b.enter_frame_document(frame);
  b.scroll(0, 40);
  int64_t ihtml = b.element(-1, "HTML");
  int64_t ibtn = b.element(ihtml, "BUTTON");
  int64_t below = b.element(ihtml, "BUTTON");
  b.box(ihtml, 0, 0, 296, 1000);
  b.box(ibtn, -10, 100, 40, 20);  // offset (102, 12): x 92, cut at the clip's left edge 102
  b.box(below, 0, 300, 40, 20);   // y 312, below the clip (52 + 196)
  int64_t ibtn_backend = b.backend_of(ibtn), below_backend = b.backend_of(below);
  Read r = read(b.build(), {}, {0, 0, 1280, 800}, read_scan_settings(builtin_element_config()), 3);
  ASSERT_EQ(r.elements.size(), 3u);
  // The frame element first, then its document, then what follows it.
  EXPECT_EQ(r.elements[0].tag, "iframe");
  EXPECT_EQ(r.elements[0].kind, 'l');
  EXPECT_EQ(r.elements[0].document, 0u);
  EXPECT_EQ(r.elements[0].owner_node, -1);
  const ScanElement& inner = r.elements[1];
  EXPECT_EQ(inner.node, static_cast<uint64_t>(ibtn));
  EXPECT_EQ(inner.document, 1u);
  EXPECT_EQ(inner.frame, 3u);
  EXPECT_EQ(inner.owner_node, frame);
  EXPECT_EQ(inner.owner_document, 0u);
  EXPECT_EQ((Rect{inner.x, inner.y, inner.width, inner.height}), (Rect{102, 112, 30, 20}));
  EXPECT_EQ(r.elements[2].node, static_cast<uint64_t>(after));
  EXPECT_EQ(r.elements[2].owner_node, -1);
  EXPECT_EQ(r.rects.at(ibtn_backend), (Rect{92, 112, 40, 20}));
  EXPECT_EQ(r.rects.at(below_backend), (Rect{102, 312, 40, 20}));
}

// A frame element that makes no record of its own (hidden here) still has
// its document read in its place: after what came before it, before what
// follows it.
TEST(SnapshotReader, AFrameWithoutARecordIsStillReadInItsPlace) {
  SnapshotBuilder b;
  int64_t body = page(b);
  int64_t before = b.element(body, "BUTTON");
  int64_t frame = b.element(body, "IFRAME");
  int64_t after = b.element(body, "BUTTON");
  Styles hidden;
  hidden.visibility = "hidden";
  b.box(before, 0, 0, 50, 20);
  b.box(frame, 0, 50, 300, 200, hidden);
  b.box(after, 0, 300, 50, 20);
  b.enter_frame_document(frame);
  int64_t html = b.element(-1, "HTML");
  int64_t inside = b.element(html, "BUTTON");
  b.box(html, 0, 0, 300, 200);
  b.box(inside, 10, 10, 50, 20);
  Read r = read(b.build());
  std::vector<std::pair<uint64_t, uint64_t>> got;
  for (const auto& e : r.elements) got.emplace_back(e.document, e.node);
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint64_t>>{
                     {0, static_cast<uint64_t>(before)}, {1, static_cast<uint64_t>(inside)},
                     {0, static_cast<uint64_t>(after)}}));
}

// An editor built in an iframe: the frame's document has an editable body,
// which has no name of its own. The frame element's label names it; a body
// with a name of its own, a body that is not editable and a frame without a
// label are left as they are.
TEST(SnapshotReader, AnEditableFrameBodyIsNamedByItsFrame) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> frame_attributes;
    std::string frame_ax_name;
    bool editable;
    std::string body_ax_name;
    std::optional<std::string> name;  // of the body's record; none: no record
  } cases[] = {
      {"title", {{"title", "Rich Text Area"}}, "", true, "", "Rich Text Area"},
      {"aria-label", {{"aria-label", "Message body"}}, "", true, "", "Message body"},
      {"accessible name first", {{"title", "Title"}}, "Composer", true, "", "Composer"},
      {"blank label", {{"title", "  "}}, "", true, "", ""},
      {"no label", {}, "", true, "", ""},
      {"own name kept", {{"title", "Rich Text Area"}}, "", true, "Body", "Body"},
      {"not editable", {{"title", "Rich Text Area"}}, "", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SnapshotBuilder b;
    int64_t frame = b.element(page(b), "IFRAME", c.frame_attributes);
    b.box(frame, 10, 10, 400, 200);
    const int64_t frame_backend = b.backend_of(frame);
    b.enter_frame_document(frame);
    int64_t html = b.element(-1, "HTML");
    int64_t body = b.element(html, "BODY");
    b.box(html, 0, 0, 400, 200);
    b.box(body, 8, 8, 384, 20);
    AxMap ax;
    ax[frame_backend].name = c.frame_ax_name;
    AxNodeInfo& a = ax[b.backend_of(body)];
    a.role = "generic";
    a.name = c.body_ax_name;
    if (c.editable) a.properties = {{"editable", "richtext"}, {"focusable", true}};
    Read r = read(b.build(), ax);
    std::optional<std::string> name;
    for (const auto& e : r.elements) {
      if (e.tag == "body") name = e.name;
    }
    EXPECT_EQ(name, c.name);
  }
}

TEST(SnapshotReader, NestedDocumentsAreReadNineLevelsDeep) {
  SnapshotBuilder b;
  int64_t body = page(b);
  int64_t parent = body;
  for (size_t level = 1; level <= 9; ++level) {  // documents 1..9 under document 0
    int64_t frame = b.element(parent, "IFRAME");
    b.box(frame, 0, 0, 400, 400);
    b.enter_frame_document(frame);
    parent = b.element(-1, "BUTTON", {{"id", std::to_string(level)}});
    b.box(parent, 0, 0, 400, 400);
  }
  Read r = read(b.build());
  std::set<uint64_t> docs;
  for (const auto& e : r.elements) {
    if (e.tag == "button") docs.insert(e.document);
  }
  EXPECT_EQ(docs, (std::set<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(SnapshotReader, BareTextIsClippedByOverflowingAncestors) {
  struct Case {
    const char* what;
    std::string overflow_x, overflow_y;
    double text_x;
    std::optional<Rect> rect;
  } cases[] = {
      {"overflow-x hidden (overflow-y then computes to auto)", "hidden", "auto", 150, Rect{150, 10, 50, 10}},
      {"overflow auto clips too", "auto", "auto", 150, Rect{150, 10, 50, 10}},
      {"overflow-x clip cuts sideways only", "clip", "visible", 150, Rect{150, 5, 50, 20}},
      {"visible both ways does not clip", "visible", "visible", 150, Rect{150, 5, 300, 20}},
      {"wholly outside is dropped", "hidden", "hidden", 250, std::nullopt},
  };
  for (const auto& c : cases) {
    SnapshotBuilder b;
    int64_t body = page(b);
    int64_t box = b.element(body, "DIV");
    Styles s;
    s.overflow_x = c.overflow_x;
    s.overflow_y = c.overflow_y;
    b.box(box, 100, 10, 100, 10, s);
    int64_t contents = b.element(box, "DIV");  // no box: display: contents
    int64_t t = b.text(contents, "Some words that overflow");
    b.box(t, c.text_x, 5, 300, 20);
    Read r = read(b.build());
    if (!c.rect) {
      EXPECT_TRUE(r.elements.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(r.elements.size(), 1u) << c.what;
    const ScanElement& e = r.elements[0];
    EXPECT_EQ(e.tag, "#text");
    EXPECT_EQ(e.parent, contents);
    EXPECT_EQ((Rect{e.x, e.y, e.width, e.height}), *c.rect) << c.what;
  }
}

// Which clipping boxes cut an element, by the containing blocks it hangs
// from. A positioned DIV fills the page; inside it a box clips at x 100..300,
// y 100..200; inside that (under an optional DIV) sits the target DIV, which
// holds a button over 100..700 x 100..500, a second button wholly right of
// the clipper (a carousel's next slide) and a text at y 450 (in a DIV without
// a box, so that it makes a record of its own). A record is placed by what
// its clipping boxes let show, and one they hide wholly is not listed. The
// text is cut by the same walk.
TEST(SnapshotReader, ClippingFollowsTheContainingBlocks) {
  struct Case {
    const char* what;
    std::string clipper, middle, target;  // positions; an empty middle is none
    bool cut;
  } cases[] = {
      {"in flow: cut", "static", "", "static", true},
      {"absolute, its containing block above the clipper: not cut", "static", "", "absolute", false},
      {"absolute, the clipper is its containing block: cut", "relative", "", "absolute", true},
      {"absolute, its containing block inside the clipper: cut", "static", "relative", "absolute", true},
      {"absolute under an absolute box that escapes the clipper: not cut", "static", "absolute", "absolute",
       false},
      {"fixed inside a positioned clipper: not cut", "relative", "", "fixed", false},
      {"sticky is in flow: cut", "relative", "", "sticky", true},
  };
  for (const auto& c : cases) {
    SnapshotBuilder b;
    int64_t body = page(b);
    Styles st;
    st.position = "relative";
    int64_t outer = b.element(body, "DIV");
    b.box(outer, 0, 0, 1280, 800, st);
    Styles clip;
    clip.overflow_x = clip.overflow_y = "hidden";
    clip.position = c.clipper;
    int64_t clipper = b.element(outer, "DIV");
    b.box(clipper, 100, 100, 200, 100, clip);
    int64_t parent = clipper;
    if (!c.middle.empty()) {
      st.position = c.middle;
      parent = b.element(clipper, "DIV");
      b.box(parent, 100, 100, 50, 50, st);
    }
    st.position = c.target;
    int64_t target = b.element(parent, "DIV");
    b.box(target, 100, 100, 900, 400, st);
    int64_t button = b.element(target, "BUTTON");
    b.box(button, 100, 100, 600, 400);
    int64_t hidden = b.element(target, "BUTTON");
    b.box(hidden, 700, 100, 300, 400);
    int64_t t = b.text(b.element(target, "DIV"), "Words below the button");  // display: contents
    b.box(t, 100, 450, 600, 20);
    Read r = read(b.build());
    std::map<int64_t, Rect> rects;
    for (const ScanElement& e : r.elements) rects[static_cast<int64_t>(e.node)] = Rect{e.x, e.y, e.width, e.height};
    std::map<int64_t, Rect> want = {{button, Rect{100, 100, 600, 400}}, {hidden, Rect{700, 100, 300, 400}},
                                    {t, Rect{100, 450, 600, 20}}};
    if (c.cut) want = {{button, Rect{100, 100, 200, 100}}};
    EXPECT_EQ(rects, want) << c.what;
  }
}

// A record is placed by the part that shows, and the smallest size applies
// to that part: an option that shows 10 px of itself at the foot of a list
// is listed by those 10 px, one that shows 1.5 px is not (min_height 2).
TEST(SnapshotReader, ClippedRecordsKeepTheirShownPartAndItsSize) {
  for (auto [bottom, shown] : {std::pair{130.0, std::optional(Rect{20, 120, 240, 10})}, {121.5, std::nullopt}}) {
    SnapshotBuilder b;
    int64_t body = page(b);
    Styles scroll;
    scroll.overflow_y = "auto";
    scroll.overflow_x = "hidden";
    int64_t list = b.element(body, "DIV");
    b.box(list, 20, 0, 240, bottom, scroll);
    int64_t option = b.element(list, "DIV");
    b.box(option, 20, 120, 240, 30, {}, 0);
    b.clickable(option);
    Read r = read(b.build());
    std::optional<Rect> got;
    for (const ScanElement& e : r.elements) {
      if (e.node == static_cast<uint64_t>(option)) got = Rect{e.x, e.y, e.width, e.height};
    }
    EXPECT_EQ(got, shown) << bottom;
  }
}

// The root's overflow is the viewport's, and so is the body's while the
// root's is visible: neither cuts as a box. A scroll box inside a nested
// document cuts in that document's place on the page, and a frame's document
// shows only where a scroll box around its frame element lets it.
TEST(SnapshotReader, ClippingLeavesTheViewportToTheDocument) {
  for (bool root_clips : {false, true}) {
    SnapshotBuilder b;
    Styles hidden;
    hidden.overflow_x = hidden.overflow_y = "hidden";
    int64_t html = b.element(-1, "HTML");
    int64_t body = b.element(html, "BODY");
    b.box(html, 0, 0, 1280, 50, root_clips ? hidden : Styles{});
    b.box(body, 0, 0, 1280, 50, hidden);
    int64_t button = b.element(body, "BUTTON");
    b.box(button, 0, 0, 600, 400);
    Read r = read(b.build());
    ASSERT_EQ(r.elements.size(), 1u);
    const ScanElement& e = r.elements[0];
    const Rect want = root_clips ? Rect{0, 0, 600, 50} : Rect{0, 0, 600, 400};
    EXPECT_EQ((Rect{e.x, e.y, e.width, e.height}), want) << root_clips;
  }

  for (bool frame_in_sight : {true, false}) {
    SnapshotBuilder b;
    int64_t body = page(b);
    Styles scroll;
    scroll.overflow_x = scroll.overflow_y = "auto";
    int64_t outer_box = b.element(body, "DIV");
    b.box(outer_box, 0, 0, 1280, 400, scroll);
    int64_t frame = b.element(outer_box, "IFRAME");
    b.box(frame, 200, frame_in_sight ? 100 : 500, 800, 600);
    b.enter_frame_document(frame);
    int64_t inner = page(b);
    int64_t box = b.element(inner, "DIV");
    b.box(box, 10, 20, 300, 100, scroll);
    int64_t button = b.element(box, "BUTTON");
    b.box(button, 10, 20, 300, 500);
    Read r = read(b.build());
    std::optional<Rect> got;
    for (const ScanElement& e : r.elements) {
      if (e.tag == "button") got = Rect{e.x, e.y, e.width, e.height};
    }
    EXPECT_EQ(got, frame_in_sight ? std::optional(Rect{210, 120, 300, 100}) : std::nullopt) << frame_in_sight;
  }
}

// What the page made inert keeps its text and loses its control: a box whose
// computed interactivity is inert (the inert attribute), and, while a modal
// dialog is open, all of its document outside the dialog, a frame's document
// included. Without the accessibility tree's mark on the dialog nothing but
// the inert box changes.
TEST(SnapshotReader, InertContentIsNoControl) {
  for (bool modal : {true, false}) {
    SnapshotBuilder b;
    int64_t body = page(b);
    auto button = [&](int64_t parent, const std::string& words, double y, const Styles& st = {}) {
      int64_t n = b.element(parent, "BUTTON");
      b.box(n, 0, y, 200, 30, st);
      b.box(b.text(n, words), 0, y, 100, 20, st);
      return n;
    };
    button(body, "Send form", 0);
    Styles inert;
    inert.interactivity = "inert";
    int64_t section = b.element(body, "SECTION");
    b.box(section, 0, 40, 400, 40, inert);
    button(section, "In the inert section", 40, inert);
    int64_t dialog = b.element(body, "DIALOG");
    b.box(dialog, 400, 300, 300, 200);
    button(dialog, "I am over 18", 400);
    int64_t frame = b.element(body, "IFRAME");
    b.box(frame, 0, 600, 400, 100);
    const size_t outer = 0;
    b.enter_frame_document(frame);
    button(page(b), "In the frame", 0);
    b.set_doc(outer);
    AxMap ax;
    ax[b.backend_of(dialog)].role = "dialog";
    ax[b.backend_of(dialog)].blocking_modal = modal;
    Read r = read(b.build(), ax);
    std::map<std::string, char> kinds;
    for (const ScanElement& e : r.elements) {
      if (e.tag == "button") kinds[e.name] = e.kind;
    }
    const char behind = modal ? 't' : 'a';
    EXPECT_EQ(kinds, (std::map<std::string, char>{{"Send form", behind},
                                                  {"In the inert section", 't'},
                                                  {"I am over 18", 'a'},
                                                  {"In the frame", behind}}))
        << modal;
  }
}

TEST(SnapshotReader, BareTextIsClippedToMaxNameChars) {
  SnapshotBuilder b;
  int64_t body = page(b);
  int64_t t = b.text(body, std::string(120, 'q'));
  b.box(t, 0, 0, 900, 20);
  Read r = read(b.build());
  ASSERT_EQ(r.elements.size(), 1u);
  EXPECT_EQ(r.elements[0].name, std::string(89, 'q') + "…");
  EXPECT_EQ(r.elements[0].kind, 't');
}

TEST(SnapshotReader, InteractiveRecordCarriesSnapshotState) {
  SnapshotBuilder b;
  int64_t body = page(b);
  int64_t box = b.element(body, "INPUT", {{"type", "CHECKBOX"}, {"name", "x"}});
  b.box(box, 0, 0, 20, 20, {}, 7);
  b.checked(box);
  b.input_value(box, "on");
  int64_t pw = b.element(body, "INPUT", {{"type", "password"}});
  b.box(pw, 0, 40, 200, 20);
  b.input_value(pw, "hunter2");
  AxMap ax;
  ax[b.backend_of(box)].role = "checkbox";
  Read r = read(b.build(), ax);
  ASSERT_EQ(r.elements.size(), 2u);
  const ScanElement& e = r.elements[0];
  EXPECT_EQ(e.role, "checkbox");
  EXPECT_EQ(e.type, "checkbox");
  EXPECT_EQ(e.value, "on");
  EXPECT_TRUE(e.checked);
  EXPECT_EQ(e.paint_order, 7);
  EXPECT_EQ(e.parent, body);
  EXPECT_EQ(r.elements[1].value, std::string(kSecretValueMask));
}

AxNodeInfo editor_ax(std::string name = "") {
  AxNodeInfo a;
  a.role = "textbox";
  a.name = std::move(name);
  a.properties = {{"editable", "plaintext"}, {"focusable", true}};
  return a;
}

// What a field holds is its value: a textarea's text, the option a select
// has chosen (in a group too, by its label when it has one; an empty choice
// or none reads as the empty text), a named editor's words. An unnamed
// editor's words stay its name, token spans and line blocks included.
TEST(SnapshotReader, FieldsShowWhatTheyHold) {
  SnapshotBuilder b;
  int64_t body = page(b);
  int64_t area = b.element(body, "TEXTAREA");
  b.text(area, "as loaded");
  b.text_value(area, "typed since");
  auto select = [&](std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>> options,
                    int chosen, bool grouped) {
    int64_t sel = b.element(body, "SELECT");
    int64_t holder = grouped ? b.element(sel, "OPTGROUP", {{"label", "Group"}}) : sel;
    for (size_t i = 0; i < options.size(); ++i) {
      int64_t o = b.element(holder, "OPTION", options[i].first);
      b.text(o, options[i].second);
      if (static_cast<int>(i) == chosen) b.option_selected(o);
    }
    return sel;
  };
  std::vector<int64_t> selects = {
      select({{{{"value", ""}}, "---------"}, {{}, "Hall A"}, {{}, " Hall\n B "}}, 2, false),
      select({{{{"value", ""}}, "---------"}, {{}, "Hall A"}}, 0, false),
      select({{{}, "Hall A"}}, -1, false),
      select({{{}, "Hall A"}, {{{"label", "Short"}}, "A long option text"}}, 1, true),
  };
  int64_t named = b.element(body, "DIV", {{"contenteditable", ""}});
  int64_t old_words = b.text(named, "old words");
  int64_t code = b.element(body, "DIV", {{"contenteditable", ""}});
  int64_t line1 = b.element(code, "DIV");
  int64_t group = b.element(line1, "SPAN");
  int64_t gt = b.text(group, "GROUP");
  int64_t gap = b.text(line1, " ");
  int64_t by = b.element(line1, "SPAN");
  int64_t bt = b.text(by, "BY");
  int64_t rest = b.text(line1, " name");
  int64_t line2 = b.element(code, "DIV");
  int64_t lt = b.text(line2, "LIMIT 10");
  double y = 0;
  for (int64_t n : {area, selects[0], selects[1], selects[2], selects[3], named}) b.box(n, 0, y += 30, 200, 20);
  b.box(old_words, 0, y, 100, 20);
  for (int64_t n : {code, line1, group, gt, gap, by, bt, rest, line2, lt}) b.box(n, 0, 300, 200, 20);
  b.clickable(group);  // a real editor's token spans are clickable
  b.clickable(by);
  AxMap ax;
  ax[b.backend_of(named)] = editor_ax("Message");
  ax[b.backend_of(code)] = editor_ax();
  Read r = read(b.build(), ax);
  std::vector<std::optional<std::string>> values;
  for (const auto& e : r.elements) values.push_back(e.value);
  EXPECT_EQ(values, (std::vector<std::optional<std::string>>{"typed since", "Hall B", "", "", "Short",
                                                             "old words", std::nullopt}));
  ASSERT_EQ(r.elements.size(), 7u) << ::testing::PrintToString(names(r.elements));
  EXPECT_EQ(r.elements[5].name, "Message");
  EXPECT_EQ(r.elements[6].name, "GROUP BY name LIMIT 10");
}

// A check box or radio button that is not drawn lends its role and state to
// its listed label: the label that holds it (unless that label names another
// control) and the labels that name it.
TEST(SnapshotReader, AnUndrawnCheckBoxLendsItsStateToItsLabel) {
  struct Case {
    const char* what;
    Styles control;
    double size;
    bool checked;
    bool wrapped;  // the label holds the control
    const char* label_for;
    const char* role;  // the label's role afterwards
  } cases[] = {
      {"transparent, held", Styles{.opacity = "0"}, 20, true, true, nullptr, "checkbox"},
      {"one pixel, named by for", Styles{}, 1, false, false, "c", "checkbox"},
      {"hidden, held", Styles{.visibility = "hidden"}, 20, true, true, nullptr, "checkbox"},
      {"held by a label for another", Styles{.opacity = "0"}, 20, true, true, "other", "LabelText"},
      {"drawn", Styles{}, 20, true, true, nullptr, "LabelText"},
  };
  for (const Case& c : cases) {
    SnapshotBuilder b;
    int64_t body = page(b);
    std::vector<std::pair<std::string, std::string>> label_attrs;
    if (c.label_for) label_attrs.push_back({"for", c.label_for});
    int64_t label = b.element(body, "LABEL", label_attrs);
    int64_t words = b.text(label, "I agree");
    int64_t input = b.element(c.wrapped ? label : body, "INPUT", {{"type", "Checkbox"}, {"id", "c"}});
    b.box(label, 0, 0, 200, 20);
    b.box(words, 30, 0, 100, 20);
    b.box(input, 0, 0, c.size, c.size, c.control);
    b.clickable(label);
    if (c.checked) b.checked(input);
    AxMap ax;
    ax[b.backend_of(label)].role = "LabelText";
    ax[b.backend_of(input)].role = "checkbox";
    Read r = read(b.build(), ax);
    ASSERT_FALSE(r.elements.empty()) << c.what;
    const ScanElement& l = r.elements[0];
    ASSERT_EQ(l.tag, "label") << c.what;
    EXPECT_EQ(l.role, c.role) << c.what;
    EXPECT_EQ(l.checked, c.checked && std::string(c.role) == "checkbox") << c.what;
  }
}

// An interactive element with neither an accessible name nor text is named
// by its placeholder, then its title, then the first title below it; other
// elements are not named that way.
TEST(SnapshotReader, UnnamedControlsAreNamedByPlaceholderOrTitle) {
  SnapshotBuilder b;
  int64_t body = page(b);
  int64_t search = b.element(body, "INPUT", {{"placeholder", "Search speakers"}, {"title", "Not this"}});
  int64_t titled = b.element(body, "BUTTON", {{"title", "Close"}});
  int64_t icon = b.element(body, "A", {{"href", "#"}});
  int64_t wrapper = b.element(icon, "SPAN", {{"title", " "}});
  int64_t inner = b.element(wrapper, "SPAN", {{"title", "Choose a Time"}});
  b.element(icon, "SPAN", {{"title", "Later title"}});
  int64_t blank = b.element(body, "INPUT", {{"placeholder", "  "}});
  int64_t plain = b.element(body, "DIV", {{"title", "Only a tooltip"}});
  double y = 0;
  for (int64_t n : {search, titled, icon, wrapper, inner, blank, plain}) b.box(n, 0, y += 30, 100, 20);
  Read r = read(b.build());
  EXPECT_EQ(names(r.elements), (std::vector<std::string>{"Search speakers", "Close", "Choose a Time", ""}));
}

// A title below names an unnamed control only from a part that makes no
// record of its own. A list box is not named by its option's title (the
// option, the same text, would then be dropped as a repeat of it), nor a
// clickable wrapper by the icon of the button it holds; an icon inside a
// link still names the link, though the icon is a record too by the
// pointer cursor it inherits from the link.
TEST(SnapshotReader, ATitleBelowNamesOnlyFromPartsWithoutRecords) {
  SnapshotBuilder b;
  int64_t body = page(b);
  int64_t list = b.element(body, "SELECT", {{"multiple", ""}});
  int64_t option = b.element(list, "OPTION", {{"title", "Grace Hopper"}});
  int64_t words = b.text(option, "Grace Hopper");
  int64_t wrapper = b.element(body, "DIV");
  int64_t button = b.element(wrapper, "BUTTON");
  int64_t close = b.element(button, "SPAN", {{"title", "Close"}});
  int64_t link = b.element(body, "A", {{"href", "#"}});
  int64_t clock = b.element(link, "SPAN", {{"title", "Choose a Time"}});
  Styles pointer;
  pointer.cursor = "pointer";
  double y = 0;
  for (int64_t n : {list, option, words, wrapper}) b.box(n, 0, y += 30, 100, 20);
  for (int64_t n : {button, close, link, clock}) b.box(n, 0, y += 30, 100, 20, pointer);
  b.clickable(wrapper);
  AxMap ax;
  ax[b.backend_of(list)].role = "listbox";
  ax[b.backend_of(option)].role = "option";
  Read r = read(b.build(), ax);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : r.elements) got.emplace_back(e.tag, e.name);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"select", ""},
                                                                  {"option", "Grace Hopper"},
                                                                  {"div", ""},
                                                                  {"button", "Close"},
                                                                  {"span", "Close"},
                                                                  {"a", "Choose a Time"},
                                                                  {"span", "Choose a Time"}}));
}

// The page decides how deep elements nest: no walk may recurse on that depth
// or repeat work per level. 100,000 nested spans, each clickable (so every one
// is visited and asks for its text), must read in linear time.
TEST(SnapshotReader, DeepInlineNestingStaysLinear) {
  constexpr int kDepth = 100000;
  // Written as text: building a reply this size value by value costs far
  // more than reading it. Nodes: 0 html, 1 body, 2 div, then span, text pairs.
  std::string parent = "[-1,0,1", name = "[0,1,2", type = "[1,1,1", backend = "[1,2,3";
  std::string node_index = "[0,1,2", bounds = "[[0,0,500,20],[0,0,500,20],[0,0,500,20]",
              text = "[-1,-1,-1", clickable = "[";
  for (int i = 0; i < kDepth; ++i) {
    int span = 3 + 2 * i, t = span + 1;
    int up = i == 0 ? 2 : span - 2;
    std::string s = std::to_string(span), ts = std::to_string(t);
    parent += "," + std::to_string(up) + "," + s;
    name += ",3,4";
    type += ",1,3";
    backend += "," + std::to_string(span + 1) + "," + std::to_string(t + 1);
    node_index += "," + s + "," + ts;
    bounds += ",[0,0,500,20],[0,0,500,20]";
    text += i % 2 ? ",-1,6" : ",-1,5";
    clickable += (i ? "," : "") + s;
  }
  std::string reply = R"({"strings": ["HTML", "BODY", "DIV", "SPAN", "#text", "y ", "x"],
    "documents": [{"nodes": {"parentIndex": )" + parent + "], \"nodeName\": " + name +
                      "], \"nodeType\": " + type + "], \"backendNodeId\": " + backend +
                      "], \"isClickable\": {\"index\": " + clickable +
                      "]}}, \"layout\": {\"nodeIndex\": " + node_index + "], \"bounds\": " + bounds +
                      "], \"text\": " + text + "]}}]}";
  std::optional<JsonValue> snap = parse_json(reply);
  ASSERT_TRUE(snap);
  Read r = read(*snap);
  ASSERT_EQ(r.elements.size(), static_cast<size_t>(kDepth) + 1);
  std::string full;
  for (int i = 0; i < 60; ++i) full += i % 2 ? "x" : "y ";
  EXPECT_EQ(r.elements[0].tag, "div");
  EXPECT_EQ(r.elements[0].name, full.substr(0, 89) + "…");
  EXPECT_EQ(r.elements[1].tag, "span");
  EXPECT_EQ(r.elements.back().name, "x");
}

// Frame elements that name documents again: each of the 12 frames of
// document 0 names document 0 itself and document 1, whose 12 frames name
// document 0 and document 1. Read once per mention, nine levels deep, this
// reply of a few hundred bytes made about 24^9 records; each document is now
// read once, and every frame element still makes its own record.
TEST(SnapshotReader, EachDocumentIsReadOncePerSnapshot) {
  constexpr int kFrames = 12;
  SnapshotBuilder b;
  std::vector<int64_t> frames;
  auto fill = [&](int64_t parent) {
    for (int k = 0; k < kFrames; ++k) {
      int64_t f = b.element(parent, "IFRAME");
      b.box(f, 10, 10, 400, 300);
      b.content_document(f, static_cast<size_t>(k % 2));
    }
  };
  fill(page(b));
  size_t doc1 = b.add_document();
  b.set_doc(doc1);
  int64_t html = b.element(-1, "HTML");
  b.box(html, 0, 0, 400, 300);
  fill(html);
  Read r = read(b.build());
  size_t frames0 = 0, frames1 = 0;
  for (const auto& e : r.elements) {
    ASSERT_EQ(e.tag, "iframe");
    (e.document == 0 ? frames0 : frames1) += 1;
  }
  EXPECT_EQ(frames0, static_cast<size_t>(kFrames));
  EXPECT_EQ(frames1, static_cast<size_t>(kFrames));
  // Document 1 came in through the first frame that named it, the second
  // of document 0, just after that frame's own record.
  EXPECT_EQ(r.elements[0].document, 0u);
  EXPECT_EQ(r.elements[1].document, 0u);
  EXPECT_EQ(r.elements[2].document, 1u);
  EXPECT_EQ(r.elements[2 + kFrames].document, 0u);
}

// A long text that many nodes share is cut once, not once per node: 20,000
// paragraphs (half through their own box text, half through their text
// child) and 20,000 bare text nodes all show the same 4 MB string that starts
// with 2 MB of white space (collapsing it per node would read 160 GB).
TEST(SnapshotReader, ASharedLongTextIsCutOncePerString) {
  constexpr int kNodes = 20000;
  std::string text = std::string(2 << 20, ' ') + "word ";
  while (text.size() < (4u << 20)) text += "more words ";
  // 0 html, 1 body, 2 a div without a box that holds the bare text nodes;
  // then per i a paragraph, its text node and a bare text node.
  std::string parent = "[-1,0,1", name = "[0,1,2", type = "[1,1,1", node_index = "[0,1",
              bounds = "[[0,0,500,20],[0,0,500,20]", texts = "[-1,-1";
  for (int i = 0; i < kNodes; ++i) {
    int p = 3 + 3 * i;
    std::string ps = std::to_string(p);
    parent += ",1," + ps + ",2";
    name += ",3,4,4";
    type += ",1,3,3";
    node_index += "," + ps + "," + std::to_string(p + 1) + "," + std::to_string(p + 2);
    bounds += ",[0,0,500,20],[0,0,500,20],[0,0,500,20]";
    texts += i % 2 ? ",-1,5,5" : ",5,5,5";
  }
  std::string reply = R"({"strings": ["HTML", "BODY", "DIV", "P", "#text", )" + JsonValue(text).dump() +
                      R"(], "documents": [{"nodes": {"parentIndex": )" + parent + "], \"nodeName\": " + name +
                      "], \"nodeType\": " + type + "]}, \"layout\": {\"nodeIndex\": " + node_index +
                      "], \"bounds\": " + bounds + "], \"text\": " + texts + "]}}]}";
  Read r = read(*parse_json(reply));
  ScanSettings s = read_scan_settings(builtin_element_config());
  const std::string paragraph_name = clip_text(clip_text(text, s.max_text_chars), s.max_name_chars);
  const std::string bare_name = clip_text(text, s.max_name_chars);
  size_t paragraphs = 0, bare = 0;
  for (const auto& e : r.elements) {
    if (e.tag == "p") {
      ++paragraphs;
      ASSERT_EQ(e.name, paragraph_name);
    } else if (e.tag == "#text") {
      ++bare;
      ASSERT_EQ(e.name, bare_name);
    }
  }
  EXPECT_EQ(paragraphs, static_cast<size_t>(kNodes));
  EXPECT_EQ(bare, static_cast<size_t>(kNodes));
  EXPECT_EQ(clip_text(text, 12), "word more w\u2026");
}

TEST(SnapshotReader, ParentCyclesInTheReplyEndWalks) {
  // Two nodes that name each other as parent: text assembly and swallowing
  // must neither loop nor recurse.
  JsonValue snap = *parse_json(R"({
    "strings": ["SPAN", "SPAN", "#text", "hello"],
    "documents": [{
      "nodes": {"parentIndex": [1, 0, 1], "nodeName": [0, 1, 2], "nodeType": [1, 1, 3],
                "backendNodeId": [1, 2, 3]},
      "layout": {"nodeIndex": [0, 1, 2], "bounds": [[0,0,100,20],[0,0,100,20],[0,0,100,20]],
                 "text": [-1, -1, 3], "styles": [[],[],[]], "paintOrders": [1, 2, 3]}}]})");
  Read r = read(snap);
  ASSERT_EQ(r.elements.size(), 1u);
  EXPECT_EQ(r.elements[0].name, "hello");

  // The same cycle under an editor's root, and under an unnamed button that
  // looks below itself for a title.
  AxMap ax;
  ax[1] = editor_ax();
  Read editor = read(snap, ax);
  ASSERT_EQ(editor.elements.size(), 1u);
  EXPECT_EQ(editor.elements[0].name, "hello");
  JsonValue titled = *parse_json(R"({
    "strings": ["BUTTON", "SPAN", "title", "Close", "#text"],
    "documents": [{
      "nodes": {"parentIndex": [1, 0, 1], "nodeName": [0, 1, 1], "nodeType": [1, 1, 1],
                "backendNodeId": [1, 2, 3], "attributes": [[], [], [2, 3]]},
      "layout": {"nodeIndex": [0], "bounds": [[0,0,100,20]], "text": [-1], "styles": [[]]}}]})");
  Read button = read(titled);
  ASSERT_EQ(button.elements.size(), 1u);
  EXPECT_EQ(button.elements[0].name, "Close");
}

}  // namespace
}  // namespace agent::tree_test
