/*
 * Checks how numbered marks are drawn onto screenshots and how the JPEG round trip around them
 * behaves. The first tests call draw_mark on small black RgbImage canvases and compare exact pixel
 * sets with sets rebuilt here: glyph_pixels gives the white digits from kDigitFont,
 * coloured_pixels gives the outline and label box, and painted collects what the image actually
 * holds. The later tests go through mark_screenshot, decode_jpeg and encode_jpeg. They read JPEG
 * segment headers with segments and forge extra ones with segment, to check which metadata is
 * written and which inputs come back byte for byte.
 */
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <algorithm>
#include <set>

#include "records.hpp"
#include "tree/marks.hpp"

namespace agent::tree_test {
namespace {

const Rgb kBg{0, 0, 0};
const Rgb kWhite{255, 255, 255};

// Every pixel that differs from the background.
std::set<std::pair<int, int>> painted(const RgbImage& img, Rgb colour) {
  // Despite the heading, this collects only the pixels exactly equal to `colour`, so callers ask
  // for white and for each palette entry separately.
  std::set<std::pair<int, int>> out;
  for (uint32_t y = 0; y < img.height; ++y) {
    for (uint32_t x = 0; x < img.width; ++x) {
      if (img.at(x, y) == colour) out.insert({static_cast<int>(x), static_cast<int>(y)});
    }
  }
  return out;
}

// The pixels a label of `digits` draws in white at (x0, y0) with cell size s.
std::set<std::pair<int, int>> glyph_pixels(const std::string& digits, int x0, int y0, int s) {
  std::set<std::pair<int, int>> out;
  for (size_t k = 0; k < digits.size(); ++k) {
    // Each glyph row is a 3-bit pattern, and column j is tested with bit 4 >> j, so the leftmost
    // column is the high bit.
    const auto& g = kDigitFont[static_cast<size_t>(digits[k] - '0')];
    for (int r = 0; r < 5; ++r) {
      for (int j = 0; j < 3; ++j) {
        if (!(g[static_cast<size_t>(r)] & (4 >> j))) continue;
        for (int dy = 0; dy < s; ++dy) {
          for (int dx = 0; dx < s; ++dx) {
            // Digits sit one cell in from the label's corner and advance four cells each, three of
            // ink and one of gap. For "12" at (100, 51) with s 2, the 1 starts at x 102 and the 2
            // at x 110, both at y 53.
            out.insert({x0 + s + 4 * s * static_cast<int>(k) + j * s + dx, y0 + s + r * s + dy});
          }
        }
      }
    }
  }
  return out;
}

// Outline rows/columns and the label box, in the mark colour, for a mark that
// lies wholly inside the image.
std::set<std::pair<int, int>> coloured_pixels(int x0, int y0, int x1, int y1, int box_w, int box_h,
                                              const std::set<std::pair<int, int>>& glyphs) {
  std::set<std::pair<int, int>> out;
  // The outline is two pixels thick on every side: the first and last two rows and columns of the
  // box.
  for (int x = x0; x <= x1; ++x) {
    for (int y : {y0, y0 + 1, y1 - 1, y1}) out.insert({x, y});
  }
  for (int y = y0; y <= y1; ++y) {
    for (int x : {x0, x0 + 1, x1 - 1, x1}) out.insert({x, y});
  }
  // The label box is filled from the top-left corner. The expected sizes used here are (4 · digits
  // + 2) · s wide and 7 · s high.
  for (int y = y0; y < y0 + box_h; ++y) {
    for (int x = x0; x < x0 + box_w; ++x) out.insert({x, y});
  }
  // Glyph pixels are white, not the mark colour, so they are removed from the coloured set.
  for (const auto& p : glyphs) out.erase(p);
  return out;
}

TEST(Marks, WorkedExampleTwoDigits) {
  RgbImage img(300, 200, kBg);
  draw_mark(img, 12, 100.4, 50.5, 80.2, 30.0);
  // x0 100, y0 51, x1 181, y1 81; s 2; box 20 x 14 at (100, 51).
  auto glyphs = glyph_pixels("12", 100, 51, 2);
  EXPECT_EQ(painted(img, kWhite), glyphs);
  EXPECT_EQ(painted(img, kMarkPalette[0]), coloured_pixels(100, 51, 181, 81, 20, 14, glyphs));
  EXPECT_EQ(img.at(102, 53), kMarkPalette[0]);  // the 1's glyph starts here; its top row is 010
  EXPECT_EQ(img.at(104, 53), kWhite);
  EXPECT_EQ(img.at(102, 55), kWhite);
  EXPECT_EQ(img.at(110, 53), kWhite);   // the digit 2 starts at (110, 53)
  // (119, 64) is the label box's bottom-right pixel, at 100 + 20 − 1 and 51 + 14 − 1. One step
  // right, it is neither box nor outline, whose columns near there are 100, 101, 180 and 181.
  EXPECT_EQ(img.at(119, 64), kMarkPalette[0]);
  EXPECT_EQ(img.at(120, 64), kBg);
}

TEST(Marks, LabelScale) {
  struct {
    size_t digits;
    int64_t w, h, s;
  } cases[] = {
      {2, 81, 30, 2},  // fits
      {1, 10, 8, 1},   // r = min(10/12, 8/14) = 0.571
      {3, 20, 10, 1},  // r = min(20/28, 10/14) = 0.714
      {1, 12, 11, 2},  // r = min(1, 0.786): round(1.57) = 2
      {1, 0, 0, 1},    // r clamps to 0.35
  };
  // The expected scales fit s = round(2 · r): for example 0.571 gives round(1.14) = 1. So the
  // label is drawn at scale 2 when it fits, shrinks to 1, and never drops below 1.
  for (const auto& c : cases) EXPECT_EQ(label_scale(c.digits, c.w, c.h), c.s) << c.w << "x" << c.h;

  RgbImage img(100, 100, kBg);
  // Box 10 x 8 gives x1 30 and y1 28, scale 1, and a 6 x 7 label. Id 7 mod 6 selects palette entry
  // 1.
  draw_mark(img, 7, 20, 20, 10, 8);
  auto glyphs = glyph_pixels("7", 20, 20, 1);
  EXPECT_EQ(painted(img, kWhite), glyphs);
  EXPECT_EQ(painted(img, kMarkPalette[1]), coloured_pixels(20, 20, 30, 28, 6, 7, glyphs));

  RgbImage three(100, 100, kBg);
  // Three digits at scale 1 make a label 14 cells wide. Id 123 mod 6 selects palette entry 3.
  draw_mark(three, 123, 10, 10, 20, 10);
  auto g3 = glyph_pixels("123", 10, 10, 1);
  EXPECT_EQ(painted(three, kWhite), g3);
  EXPECT_EQ(painted(three, kMarkPalette[3]), coloured_pixels(10, 10, 30, 20, 14, 7, g3));
}

TEST(Marks, ClippedAtTheImageEdges) {
  RgbImage img(60, 40, kBg);
  draw_mark(img, 8, -5.2, 30, 40, 20);  // x0 -5, y0 30, x1 35, y1 50
  auto glyphs = glyph_pixels("8", -5, 30, 2);
  // The 40 x 20 box allows scale 2, so the label is 12 x 14 and starts five pixels left of the
  // canvas. Only its on-canvas part may be painted.
  auto coloured = coloured_pixels(-5, 30, 35, 50, 12, 14, glyphs);
  auto inside = [&](std::set<std::pair<int, int>> s) {
    std::set<std::pair<int, int>> out;
    for (auto p : s) {
      if (p.first >= 0 && p.first < 60 && p.second >= 0 && p.second < 40) out.insert(p);
    }
    return out;
  };
  EXPECT_EQ(painted(img, kWhite), inside(glyphs));
  EXPECT_EQ(painted(img, kMarkPalette[2]), inside(coloured));  // 8 mod 6 = 2
  EXPECT_FALSE(inside(glyphs).empty());

  // Huge boxes cost only their visible pixels and never wrap around.
  RgbImage big(20, 20, kBg);
  // Every edge and the label of this box lie far outside the 20 x 20 canvas, so nothing at all may
  // be painted.
  draw_mark(big, 1, -1e15, -1e15, 2e15, 2e15);
  EXPECT_EQ(painted(big, kMarkPalette[1]).size(), 0u);
}

TEST(Marks, ZeroWidthRecordStillGetsItsLinesAndLabel) {
  RgbImage img(50, 50, kBg);
  // With zero width, x0 and x1 are both 10, so the two-pixel side lines land at 9, 10 and 11. The
  // label is still drawn at the minimum scale.
  draw_mark(img, 5, 10, 10, 0, 20);
  EXPECT_EQ(img.at(10, 25), kMarkPalette[5]);
  EXPECT_EQ(img.at(11, 25), kMarkPalette[5]);  // x0 + 1
  EXPECT_EQ(img.at(9, 25), kMarkPalette[5]);   // x1 - 1
  EXPECT_FALSE(painted(img, kWhite).empty());
}

TEST(Marks, PaletteByIdModSix) {
  for (uint64_t id : {2, 8, 14}) {
    RgbImage img(40, 40, kBg);
    draw_mark(img, id, 2, 2, 30, 30);
    // Ids 2, 8 and 14 all fall on palette entry 2, so (2, 30) on the left outline shows the same
    // colour for each.
    EXPECT_EQ(img.at(2, 30), (Rgb{22, 163, 74})) << id;
  }
}

// JPEG segments between SOI and SOS: (marker, payload).
std::vector<std::pair<int, std::string>> segments(const std::string& jpeg) {
  std::vector<std::pair<int, std::string>> out;
  // Reading starts after the 2-byte SOI. Each segment is 0xFF, a marker byte, and a big-endian
  // length that counts its own two bytes, hence the payload of len − 2.
  size_t p = 2;
  while (p + 4 <= jpeg.size() && static_cast<uint8_t>(jpeg[p]) == 0xFF) {
    int marker = static_cast<uint8_t>(jpeg[p + 1]);
    size_t len = (static_cast<uint8_t>(jpeg[p + 2]) << 8) | static_cast<uint8_t>(jpeg[p + 3]);
    out.emplace_back(marker, jpeg.substr(p + 4, len - 2));
    // Entropy-coded data follows SOS and has no length field, so reading stops there.
    if (marker == 0xDA) break;
    p += 2 + len;
  }
  return out;
}

std::string segment(int marker, const std::string& payload) {
  size_t len = payload.size() + 2;
  return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(len >> 8),
                     static_cast<char>(len & 0xFF)} +
         payload;
}

std::string plain_jpeg(uint32_t w, uint32_t h, Rgb fill) {
  // Dereferences without a check, so it relies on encoding a non-empty image succeeding.
  return *encode_jpeg(RgbImage(w, h, fill), 95);
}

TEST(Marks, MarkedScreenshotIsAPlainJfifWithoutIccOrExif) {
  std::string captured = plain_jpeg(200, 100, {200, 200, 200});
  // The capture carries an Exif block and an ICC profile after its SOI.
  captured.insert(2, segment(0xE1, std::string("Exif\0\0", 6) + std::string(40, 'e')) +
                         segment(0xE2, std::string("ICC_PROFILE\0\x01\x01", 14) + std::string(60, 'i')));
  ASSERT_TRUE(decode_jpeg(captured).has_value());

  ScanElement page = rec('v', 0, -1, 0, 0, 200, 100);
  page.id = 1;
  ScanElement button = rec('a', 1, -1, 20, 20, 60, 30, "Go");
  button.id = 2;
  std::string marked = mark_screenshot(captured, {page, button}, true);
  ASSERT_NE(marked, captured);
  for (const auto& [marker, payload] : segments(marked)) {
    EXPECT_NE(marker, 0xE1) << "Exif/APP1 written";
    EXPECT_NE(marker, 0xE2) << "ICC/APP2 written";
    // Rejects every APPn from APP1 to APP15, not just the two injected ones.
    EXPECT_TRUE(marker < 0xE1 || marker > 0xEF) << "APPn " << marker;
  }
  auto segs = segments(marked);
  ASSERT_FALSE(segs.empty());
  // The re-encoded output must open with APP0 carrying the JFIF signature, and include a baseline
  // SOF0 (0xC0) frame.
  EXPECT_EQ(segs[0].first, 0xE0);
  EXPECT_EQ(segs[0].second.substr(0, 5), std::string("JFIF\0", 5));
  bool baseline = false;
  for (const auto& [marker, payload] : segs) baseline = baseline || marker == 0xC0;
  EXPECT_TRUE(baseline);

  std::optional<RgbImage> out = decode_jpeg(marked);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width, 200u);
  // The page record gets no mark: its corner keeps the background.
  Rgb corner = out->at(0, 0);
  EXPECT_NEAR(corner.r, 200, 8);
  EXPECT_NEAR(corner.g, 200, 8);
  // The button's label box is drawn in its colour (id 2).
  Rgb label = out->at(21, 33);
  EXPECT_NEAR(label.r, 22, 30);
  EXPECT_NEAR(label.g, 163, 30);
}

TEST(Marks, FailuresAndMarksOffGiveTheCapturedBytes) {
  ScanElement e = rec('a', 1, -1, 0, 0, 10, 10, "x");
  e.id = 2;
  std::string good = plain_jpeg(16, 16, {10, 20, 30});
  EXPECT_EQ(mark_screenshot(good, {e}, false), good);
  EXPECT_EQ(mark_screenshot("", {e}, true), "");
  EXPECT_EQ(mark_screenshot("not a jpeg", {e}, true), "not a jpeg");
  std::string cut = good.substr(0, good.size() / 2);
  EXPECT_EQ(mark_screenshot(cut, {e}, true), cut);

  // A header claiming 60,000 x 60,000 pixels is refused before decoding.
  std::string huge = good;
  // After FF C0 come a 2-byte length and a 1-byte precision, so height sits at offsets 5–6 and
  // width at 7–8, both big-endian.
  size_t sof = huge.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  huge[sof + 5] = static_cast<char>(0xEA);  // height 60000
  huge[sof + 6] = static_cast<char>(0x60);
  huge[sof + 7] = static_cast<char>(0xEA);  // width 60000
  huge[sof + 8] = static_cast<char>(0x60);
  EXPECT_FALSE(decode_jpeg(huge).has_value());
  EXPECT_EQ(mark_screenshot(huge, {e}, true), huge);

  EXPECT_FALSE(encode_jpeg(RgbImage(0, 5), 80));
  // JPEG dimensions are 16-bit, so a 70000-pixel width cannot be encoded, nor can a zero width.
  EXPECT_FALSE(encode_jpeg(RgbImage(70000, 1), 80));
}

TEST(Marks, GreyscaleCapturesAreConverted) {
  unsigned char grey[8 * 8];
  std::fill(std::begin(grey), std::end(grey), 90);
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // A pitch of 0 means rows are width · pixel size bytes. Gray subsampling yields a
  // single-component JPEG, which decode_jpeg must expand to RGB.
  ASSERT_EQ(tjCompress2(tj, grey, 8, 0, 8, TJPF_GRAY, &buf, &size, TJSAMP_GRAY, 90, 0), 0);
  std::string jpeg(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  std::optional<RgbImage> img = decode_jpeg(jpeg);
  ASSERT_TRUE(img);
  EXPECT_NEAR(img->at(4, 4).r, 90, 2);
  EXPECT_NEAR(img->at(4, 4).b, 90, 2);
}

}  // namespace
}  // namespace agent::tree_test
