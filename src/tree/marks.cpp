/*
 * Draws numbered marks onto a decoded screenshot and encodes it again with libjpeg-turbo.
 * mark_screenshot decodes the capture into a per-thread RgbImage and calls draw_mark for each
 * numbered record. It then compresses into a per-thread output buffer sized for the worst case,
 * and any failure returns a copy of the captured bytes. draw_mark rounds a record's rectangle to
 * pixels and draws a two-pixel outline in a palette colour picked by id, plus a filled label whose
 * cell size label_scale picks, with white digits from kDigitFont. decode_jpeg and encode_jpeg do
 * the same codec work with handles made per call.
 */
#include "tree/marks.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace agent {
namespace {

constexpr int kMarkJpegQuality = 80;

// Owns one libjpeg-turbo handle and destroys it once; copying is deleted so two owners can never
// destroy the same handle, and a null handle from a failed init is held and skipped.
struct TjHandle {
  tjhandle h;
  explicit TjHandle(tjhandle handle) : h(handle) {}
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
};

// Rounded to a whole pixel, halves away from zero; far-off values are held in
// a range where the arithmetic below cannot overflow.
int64_t to_pixel(double v) {
  // NaN becomes 0 and the clamp keeps the cast in range; std::round takes halves away from zero,
  // so 2.5 gives 3 and -2.5 gives -3.
  if (std::isnan(v)) return 0;
  v = std::clamp(v, -1e12, 1e12);
  return static_cast<int64_t>(std::round(v));
}

// Decimal digits of id, never fewer than one: 0 gives 1, 1234 gives 4.
size_t digit_count(uint64_t id) {
  size_t n = 1;
  while (id >= 10) {
    id /= 10;
    ++n;
  }
  return n;
}

}  // namespace

// Every pixel gets the fill colour; a zero side gives an empty buffer.
RgbImage::RgbImage(uint32_t w, uint32_t h, Rgb fill) : width(w), height(h) {
  pixels.resize(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < pixels.size(); i += 3) {
    pixels[i] = fill.r;
    pixels[i + 1] = fill.g;
    pixels[i + 2] = fill.b;
  }
}

Rgb RgbImage::at(uint32_t x, uint32_t y) const {
  // No bounds check here, so x must be below width and y below height. Rows are width × 3 bytes:
  // in a 100-wide image, (2, 1) starts at byte (100 + 2) × 3 = 306.
  size_t i = (static_cast<size_t>(y) * width + x) * 3;
  return {pixels[i], pixels[i + 1], pixels[i + 2]};
}

void RgbImage::set(int64_t x, int64_t y, Rgb c) {
  // The signed coordinates let negative or off-image positions from draw_mark arrive here and be
  // dropped rather than wrap around.
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  size_t i = (static_cast<size_t>(y) * width + static_cast<size_t>(x)) * 3;
  pixels[i] = c.r;
  pixels[i + 1] = c.g;
  pixels[i + 2] = c.b;
}

void RgbImage::fill_rect(int64_t x, int64_t y, int64_t w, int64_t h, Rgb c) {
  // Clipped to the image first; a zero or negative w or h leaves x1 ≤ x0 or y1 ≤ y0 and draws
  // nothing.
  int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  int64_t x1 = std::min<int64_t>(x + w, width), y1 = std::min<int64_t>(y + h, height);
  for (int64_t py = y0; py < y1; ++py) {
    for (int64_t px = x0; px < x1; ++px) set(px, py, c);
  }
}

int64_t label_scale(size_t digits, int64_t w, int64_t h) {
  // At scale 2 the label takes 8 pixels per digit plus 4, and 14 rows; an outline that fits that
  // gets 2. Otherwise the tighter ratio, held to 0.35..1, is doubled and rounded, so the result is
  // only ever 1 or 2. For 3 digits label_w is 28: a 14 × 20 outline gives ratio 0.5, so scale 1; a
  // 5 × 5 one gives 0.18, held at 0.35, and round(0.7) = 1.
  int64_t label_w = 8 * static_cast<int64_t>(digits) + 4;
  if (h >= 14 && w >= label_w) return 2;
  double r = std::min(static_cast<double>(std::max<int64_t>(w, 1)) / static_cast<double>(label_w),
                      static_cast<double>(std::max<int64_t>(h, 1)) / 14.0);
  r = std::clamp(r, 0.35, 1.0);
  return std::max<int64_t>(static_cast<int64_t>(std::round(2.0 * r)), 1);
}

void draw_mark(RgbImage& image, uint64_t id, double x, double y, double width, double height) {
  // The colour cycles through the palette by id: with six colours, ids 1 and 7 share one.
  const Rgb c = kMarkPalette[id % kMarkPalette.size()];
  const int64_t x0 = to_pixel(x), y0 = to_pixel(y);
  // Each edge is rounded on its own, so x1 − x0 can differ by one from the rounded width.
  const int64_t x1 = to_pixel(x + width), y1 = to_pixel(y + height);
  const int64_t iw = image.width, ih = image.height;

  // Horizontal and vertical runs, limited to the image so huge boxes cost
  // no more than the pixels they touch.
  auto hline = [&](int64_t py, int64_t from, int64_t to) {
    if (py < 0 || py >= ih) return;
    for (int64_t px = std::max<int64_t>(from, 0); px <= std::min<int64_t>(to, iw - 1); ++px) {
      image.set(px, py, c);
    }
  };
  auto vline = [&](int64_t px, int64_t from, int64_t to) {
    if (px < 0 || px >= iw) return;
    for (int64_t py = std::max<int64_t>(from, 0); py <= std::min<int64_t>(to, ih - 1); ++py) {
      image.set(px, py, c);
    }
  };
  // Outer ring first, then the ring one pixel inside it, for a two-pixel outline; when a rounded
  // far edge lies before its near edge, that axis gets no lines.
  if (x1 >= x0) {
    hline(y0, x0, x1);
    hline(y1, x0, x1);
  }
  if (y1 >= y0) {
    vline(x0, y0, y1);
    vline(x1, y0, y1);
  }
  if (x1 >= x0) {
    hline(y0 + 1, x0, x1);
    hline(y1 - 1, x0, x1);
  }
  if (y1 >= y0) {
    vline(x0 + 1, y0, y1);
    vline(x1 - 1, y0, y1);
  }

  // The label sits at the outline's top-left corner: a block s × (4n + 2) wide and 7s high, each
  // digit a 3 × 5 grid of s-sized cells starting s in, one digit every 4s. For id 42 at scale 2
  // the block is 20 × 14 and the digits start at x0 + 2 and x0 + 10.
  const std::string digits = std::to_string(id);
  const int64_t n = static_cast<int64_t>(digits.size());
  const int64_t s = label_scale(digit_count(id), x1 - x0, y1 - y0);
  image.fill_rect(x0, y0, s * (4 * n + 2), 7 * s, c);
  const Rgb white{255, 255, 255};
  for (int64_t k = 0; k < n; ++k) {
    const auto& glyph = kDigitFont[static_cast<size_t>(digits[static_cast<size_t>(k)] - '0')];
    int64_t gx = x0 + s + 4 * s * k, gy = y0 + s;
    for (int64_t r = 0; r < 5; ++r) {
      for (int64_t j = 0; j < 3; ++j) {
        // Column j tests the bit of value 4 >> j, so column 0 reads bit 4.
        if (glyph[static_cast<size_t>(r)] & (4 >> j)) image.fill_rect(gx + j * s, gy + r * s, s, s, white);
      }
    }
  }
}

namespace {

// The codec handles, the pixel buffer and the output buffer of a mark pass
// are kept per thread: a screenshot-sized buffer costs more to fault in
// afresh than to fill, and a scan marks one screenshot after another.
struct Codec {
  TjHandle decompressor{tjInitDecompress()};
  TjHandle compressor{tjInitCompress()};
  RgbImage image;
  unsigned char* out = nullptr;  // tjAlloc'd, `out_capacity` bytes
  unsigned long out_capacity = 0;
  Codec() = default;
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;
  ~Codec() {
    if (out) tjFree(out);
  }
};

Codec& thread_codec() {
  // Built on the first call in each thread and destroyed when it exits, which frees the output
  // buffer; no two threads touch the same one, so no lock is taken.
  thread_local Codec codec;
  return codec;
}

bool decode_into(tjhandle tj, std::string_view jpeg, RgbImage& image) {
  // An empty capture or a null handle fails at once; the image is resized only after the header
  // and size checks pass.
  if (jpeg.empty() || !tj) return false;
  auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  unsigned long size = static_cast<unsigned long>(jpeg.size());
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj, data, size, &w, &h, &subsamp, &colorspace) != 0) return false;
  if (w <= 0 || h <= 0) return false;
  bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  uint64_t components = colorspace == TJCS_GRAY ? 1 : cmyk ? 4 : 3;
  // The limit is checked before any memory is taken, counting the components of the source colour
  // space, so a grey image counts one byte per pixel even though it is stored as three.
  if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * components > kMaxDecodedJpegBytes) return false;
  image.width = static_cast<uint32_t>(w);
  image.height = static_cast<uint32_t>(h);
  image.pixels.resize(static_cast<size_t>(w) * h * 3);
  // Non-CMYK sources, greyscale included, are converted by the library straight into RGB.
  if (!cmyk) return tjDecompress2(tj, data, size, image.pixels.data(), w, 0, h, TJPF_RGB, 0) == 0;
  // The library does not convert CMYK itself; its CMYK is the inverted
  // (Adobe) form, so each channel scales by K directly.
  std::vector<uint8_t, HugePageAllocator<uint8_t>> cmyk_pixels(static_cast<size_t>(w) * h * 4);
  if (tjDecompress2(tj, data, size, cmyk_pixels.data(), w, 0, h, TJPF_CMYK, 0) != 0) return false;
  for (size_t i = 0, o = 0; i < cmyk_pixels.size(); i += 4, o += 3) {
    unsigned k = cmyk_pixels[i + 3];
    // Integer scaling: C = 200 with K = 128 gives 200 × 128 / 255 = 100.
    image.pixels[o] = static_cast<uint8_t>(cmyk_pixels[i] * k / 255);
    image.pixels[o + 1] = static_cast<uint8_t>(cmyk_pixels[i + 1] * k / 255);
    image.pixels[o + 2] = static_cast<uint8_t>(cmyk_pixels[i + 2] * k / 255);
  }
  return true;
}

bool encodable(const RgbImage& image) {
  // Sides above 65,535 are more than a JPEG can record, and the size check means tjCompress2 reads
  // exactly the buffer the dimensions describe.
  return image.width > 0 && image.height > 0 && image.width <= 65535 && image.height <= 65535 &&
         image.pixels.size() == static_cast<size_t>(image.width) * image.height * 3;
}

}  // namespace

std::optional<RgbImage> decode_jpeg(std::string_view jpeg) {
  TjHandle tj(tjInitDecompress());
  RgbImage image;
  if (!decode_into(tj.h, jpeg, image)) return std::nullopt;
  return image;
}

std::optional<std::string> encode_jpeg(const RgbImage& image, int quality) {
  if (!encodable(image)) return std::nullopt;
  TjHandle tj(tjInitCompress());
  if (!tj.h) return std::nullopt;
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  int rc = tjCompress2(tj.h, image.pixels.data(), static_cast<int>(image.width), 0,
                       static_cast<int>(image.height), TJPF_RGB, &out, &out_size, TJSAMP_420,
                       quality, 0);
  // Takes ownership right after the call, so a buffer the library allocated is freed on the
  // failure path too.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(out, [](unsigned char* p) {
    if (p) tjFree(p);
  });
  if (rc != 0 || !out) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), out_size);
}

std::string mark_screenshot(std::string_view captured, const std::vector<ScanElement>& elements,
                            bool marks) {
  // With marks off the capture passes through with no decoding.
  if (!marks) return std::string(captured);
  Codec& codec = thread_codec();
  RgbImage& image = codec.image;
  if (!decode_into(codec.decompressor.h, captured, image)) return std::string(captured);
  for (const ScanElement& e : elements) {
    // Records without a number get no mark, and neither does the page record ('v').
    if (!e.id || e.kind == 'v') continue;
    draw_mark(image, *e.id, e.x, e.y, e.width, e.height);
  }
  if (!encodable(image) || !codec.compressor.h) return std::string(captured);
  // The worst-case size, so the library never has to grow the buffer.
  const unsigned long need = tjBufSize(static_cast<int>(image.width), static_cast<int>(image.height), TJSAMP_420);
  if (need == static_cast<unsigned long>(-1)) return std::string(captured);
  // The buffer only grows, so once the largest screenshot so far has been handled, no further
  // allocation is made.
  if (codec.out_capacity < need) {
    if (codec.out) tjFree(codec.out);
    codec.out = tjAlloc(static_cast<int>(std::min<unsigned long>(need, INT32_MAX)));
    codec.out_capacity = codec.out ? need : 0;
    if (!codec.out) return std::string(captured);
  }
  unsigned long out_size = codec.out_capacity;
  unsigned char* out = codec.out;
  // TJFLAG_NOREALLOC makes the library write into codec.out as it stands; out_size goes in as the
  // capacity and comes back as the encoded length.
  int rc = tjCompress2(codec.compressor.h, image.pixels.data(), static_cast<int>(image.width), 0,
                       static_cast<int>(image.height), TJPF_RGB, &out, &out_size, TJSAMP_420, kMarkJpegQuality,
                       TJFLAG_NOREALLOC);
  // If the output pointer moved, the bytes are not in the buffer owned here, so the capture is
  // returned instead.
  if (rc != 0 || out != codec.out) return std::string(captured);
  return std::string(reinterpret_cast<const char*>(out), out_size);
}

}  // namespace agent
