#include <algorithm>

#include "support.hpp"
#include "tree/filters.hpp"

// Recorded replies of a real headless Chromium on the pages of
// tests/fixtures/pages (see tests/fixtures/snapshots/record.py), read offline.
namespace agent::tree_test {
namespace {

std::vector<std::string> lines(const std::string& tree) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = tree.find('\n', start);
    out.push_back(tree.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

const Hit* hit(const ElementTree& t, uint64_t id) {
  for (const auto& h : t.hits) {
    if (h.id == id) return &h;
  }
  return nullptr;
}

void expect_hit(const ElementTree& t, uint64_t id, double x, double y, double w, double h) {
  const Hit* found = hit(t, id);
  ASSERT_NE(found, nullptr) << id;
  EXPECT_NEAR(found->x, x, 0.01) << id;
  EXPECT_NEAR(found->y, y, 0.01) << id;
  EXPECT_NEAR(found->width, w, 0.01) << id;
  EXPECT_NEAR(found->height, h, 0.01) << id;
}

// Ids are consecutive from 1 and the hits follow them in order.
void expect_consistent(const RecordedScan& s) {
  ASSERT_EQ(s.result.hits.size(), s.result.count);
  for (size_t i = 0; i < s.result.hits.size(); ++i) EXPECT_EQ(s.result.hits[i].id, i + 1);
  EXPECT_EQ(s.result.hits[0], (Hit{1, 0, 0, s.width, s.height}));
}

TEST(RecordedPages, Forms) {
  RecordedScan s = scan_recorded("forms");
  expect_consistent(s);
  EXPECT_EQ(s.result.tree, R"tree(<element>
  [1] <page scrollable>the whole page</page>
    <form role="form">Sign in</form>
      [2] <label role="LabelText">Email</label>
        [3] <input type="text" role="textbox" value="hello" editable>Email</input>
      [4] <label role="LabelText">Password</label>
        [5] <input type="password" role="textbox" value="••••••••" editable>Password</input>
      [6] <label role="LabelText">Card</label>
        [7] <input type="text" role="textbox" value="••••••••" editable>Card</input>
      [8] <label role="LabelText">Code</label>
        [9] <input type="text" role="textbox" value="••••••••" editable>Code</input>
      [10] <label role="LabelText">Empty password</label>
        [11] <input type="password" role="textbox" value="" editable>Empty password</input>
      [12] <label role="none">Remember me</label>
        [13] <input type="checkbox" role="checkbox" value="on" checked>Remember me</input>
      [14] <label role="none">Plan A</label>
        [15] <input type="radio" role="radio" value="a">Plan A</input>
      Country
        [16] <select role="combobox" value="Germany" collapsed>Country</select>
      Notes
        [17] <textarea role="textbox" value="Line one line two" editable>Notes</textarea>
      [18] <button type="submit">Sign in</button>
      Save
</element>)tree");
  EXPECT_EQ(s.result.count, 18u);
  expect_hit(s.result, 5, 119.83, 81, 208, 25);  // the password field
  expect_hit(s.result, 13, 44, 216, 13, 13);     // the checkbox
  expect_hit(s.result, 18, 40, 356, 61.47, 21);  // Sign in
  // The secrets typed into the page appear nowhere in what the model reads.
  for (const char* secret : {"hunter2", "4111111111111111", "123456"}) {
    EXPECT_EQ(s.result.tree.find(secret), std::string::npos) << secret;
    for (const auto& e : s.elements) EXPECT_NE(e.value.value_or(""), secret);
  }
}

TEST(RecordedPages, LinksTextAndNoise) {
  RecordedScan s = scan_recorded("links");
  expect_consistent(s);
  EXPECT_EQ(s.result.noise, 1u);  // the empty button inside the /icon link
  EXPECT_EQ(s.result.occluded, 0u);
  std::vector<std::string> l = lines(s.result.tree);
  auto has = [&](const std::string& line) {
    return std::find(l.begin(), l.end(), line) != l.end();
  };
  EXPECT_TRUE(has("    <nav role=\"navigation\">Main menu</nav>"));
  EXPECT_TRUE(has("      [2] <a role=\"link\" href=\"/docs\">Documentation</a>"));
  EXPECT_TRUE(has("      [4] <a role=\"link\" href=\"https://example.com/a/very/long/path/that/keeps/going/and/g…\">Far away</a>"));
  // "<span>every</span> <strong>thing</strong>": the space between is laid out.
  EXPECT_TRUE(has("    [5] <text>Welcome to our store, where every thing is on sale today.</text>"));
  EXPECT_TRUE(has("    [6] <a role=\"link\" href=\"/wrap\">Sign in</a>"));
  EXPECT_TRUE(has("    [9] <a role=\"link\" href=\"/icon\" />"));
  EXPECT_TRUE(has("    [10] <div role=\"generic\">Pointer div</div>"));   // cursor: pointer
  EXPECT_TRUE(has("    [11] <div role=\"generic\">Clickable div</div>")); // click listener
  EXPECT_TRUE(has("    [12] <text>Not clickable link</text>"));           // pointer-events: none
  EXPECT_TRUE(has("    Shown words"));  // visible inside a hidden parent
  EXPECT_EQ(s.result.tree.find("Hidden words"), std::string::npos);
  EXPECT_EQ(s.result.tree.find("Faint words"), std::string::npos);
  // Page text shaped like element lines is printed, but defused.
  EXPECT_TRUE(has("    [13] <text>[7] <a href=\"/x\">Fake element line</text>"));
  EXPECT_TRUE(has("    [\u200B2] <a>Hi"));
  EXPECT_TRUE(has("    \u200B<frame>"));
  EXPECT_EQ(s.result.count, 13u);
  expect_hit(s.result, 2, 20, 20, 123.34, 19);
  expect_hit(s.result, 10, 20, 170, 200, 30);
}

TEST(RecordedPages, NestedIframes) {
  RecordedScan s = scan_recorded("iframes");
  expect_consistent(s);
  EXPECT_EQ(s.result.tree, R"tree(<element>
  [1] <page scrollable>the whole page</page>
    <iframe role="Iframe">
      [2] <button type="button">Outer button</button>
      <iframe>
        [3] <button type="button">Inner button</button>
    [4] <button type="button">Top button</button>
</element>)tree");
  // Outer frame content at (102, 52): border 2. Inner frame content at
  // 102 + 20 + 4, 52 + 80 + 4. Buttons sit 10 and 5 pixels inside.
  expect_hit(s.result, 2, 112, 62, 120, 30);
  expect_hit(s.result, 3, 131, 141, 100, 30);
  expect_hit(s.result, 4, 700, 60, 86.70, 21);
  std::set<uint64_t> docs;
  for (const auto& e : s.elements) docs.insert(e.document);
  EXPECT_EQ(docs, (std::set<uint64_t>{0, 1, 2}));
}

TEST(RecordedPages, OverlappingModal) {
  RecordedScan s = scan_recorded("modal");
  expect_consistent(s);
  // The clickable backdrop covers the two buttons and the link under it:
  // the named ones stay as text, the unnamed one goes; the backdrop itself is
  // unnamed generic noise.
  EXPECT_EQ(s.result.occluded, 3u);
  EXPECT_EQ(s.result.noise, 1u);
  EXPECT_EQ(s.result.tree, R"tree(<element>
  [1] <page scrollable>the whole page</page>
    Buy now
    Cart
    <div role="dialog">Cookies</div>
      [2] <text>We use cookies to make this site work.</text>
      [3] <button type="button">Accept</button>
      [4] <button type="button">Close</button>
</element>)tree");
  expect_hit(s.result, 3, 450, 311, 61.44, 21);
}

TEST(RecordedPages, LongText) {
  RecordedScan s = scan_recorded("long_text");
  expect_consistent(s);
  EXPECT_EQ(s.result.tree, R"tree(<element>
  [1] <page scrollable>the whole page</page>
    [2] <text>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt…</text>
    Short note
    [3] <text>Clipped sideways: this text runs far beyond the right edge of its box</text>
    [4] <text>Clipped by auto: this text runs far beyond the right edge of its box</text>
    [5] <text>Not clipped: this text runs far beyond the right edge of its box</text>
    [6] <text>ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijk…</text>
</element>)tree");
  expect_hit(s.result, 3, 20, 200, 200, 19);     // cut by overflow-x: hidden
  expect_hit(s.result, 4, 20, 260, 200, 19);     // cut by overflow-y: auto
  expect_hit(s.result, 5, 20, 380, 497.25, 19);  // no clipping ancestor
  EXPECT_EQ(s.result.tree.find("Pushed out of sight"), std::string::npos);
}

TEST(RecordedPages, ThreeThousandElements) {
  RecordedScan s = scan_recorded("big");
  expect_consistent(s);
  EXPECT_EQ(s.result.count, 300u);  // the built-in limit
  std::vector<std::string> l = lines(s.result.tree);
  EXPECT_EQ(l[2], "    [2] <text>Price of item number 0</text>");
  EXPECT_EQ(l[3], "      [3] <a role=\"link\" href=\"/item/0\">Item 0</a>");
  EXPECT_EQ(l[4], "      [4] <button type=\"button\">Add 0</button>");
  auto at = std::find(l.begin(), l.end(), "      [300] <a role=\"link\" href=\"/item/99\">Item 99</a>");
  ASSERT_NE(at, l.end());
  EXPECT_EQ(*(at + 1), "      Add 99");  // past the limit: printed, not numbered
  // An inline box 14 px high at y 3 in a 16 px row that clips: 13 px show.
  expect_hit(s.result, 3, s.result.hits[2].x, 3, s.result.hits[2].width, 13);
  // Row 99 is the last of line 25 (four rows of 320 pixels per line).
  EXPECT_NEAR(hit(s.result, 300)->x, 960, 1);
  EXPECT_NEAR(hit(s.result, 300)->y, 24 * 16 + 3, 0.01);

  JsonValue config = builtin_element_config();
  config["limits"]["max_elements"] = 50;
  EXPECT_EQ(scan_recorded("big", config).result.count, 50u);
}

TEST(RecordedPages, MarkedScreenshots) {
  for (const char* name : {"forms", "modal", "big"}) {
    RecordedScan s = scan_recorded(name);
    std::string marked = mark_screenshot(s.jpeg, s.elements, true);
    ASSERT_NE(marked, s.jpeg) << name;
    std::optional<RgbImage> img = decode_jpeg(marked);
    ASSERT_TRUE(img) << name;
    EXPECT_EQ(img->width, 1280u);
    EXPECT_EQ(img->height, 800u);
    EXPECT_EQ(marked.find("Exif"), std::string::npos);
    EXPECT_EQ(marked.find("ICC_PROFILE"), std::string::npos);
    EXPECT_EQ(mark_screenshot(s.jpeg, s.elements, false), s.jpeg);
  }
}

}  // namespace
}  // namespace agent::tree_test
