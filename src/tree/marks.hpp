// The numbered marks on the screenshot: a coloured two-pixel outline around
// every numbered element and a small label with its number, drawn on the
// decoded capture and encoded again as a plain JFIF (no ICC profile, no Exif).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/memory.hpp"

#include "tree/scan_element.hpp"

namespace agent {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

inline constexpr std::array<Rgb, 6> kMarkPalette = {{
    {225, 29, 72},
    {14, 165, 233},
    {22, 163, 74},
    {217, 119, 6},
    {124, 58, 237},
    {8, 145, 178},
}};

// Digits 0 to 9, five rows of three bits from the top; bit 4 is the left column.
inline constexpr std::array<std::array<uint8_t, 5>, 10> kDigitFont = {{
    {0b111, 0b101, 0b101, 0b101, 0b111},
    {0b010, 0b110, 0b010, 0b010, 0b111},
    {0b111, 0b001, 0b111, 0b100, 0b111},
    {0b111, 0b001, 0b111, 0b001, 0b111},
    {0b101, 0b101, 0b111, 0b001, 0b001},
    {0b111, 0b100, 0b111, 0b001, 0b111},
    {0b111, 0b100, 0b111, 0b101, 0b111},
    {0b111, 0b001, 0b001, 0b001, 0b001},
    {0b111, 0b101, 0b111, 0b101, 0b111},
    {0b111, 0b101, 0b111, 0b001, 0b111},
}};

// 8-bit RGB, three bytes per pixel, rows from the top.
struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  // A screenshot's worth of fresh memory: see HugePageAllocator.
  std::vector<uint8_t, HugePageAllocator<uint8_t>> pixels;

  RgbImage() = default;
  RgbImage(uint32_t w, uint32_t h, Rgb fill = {});
  Rgb at(uint32_t x, uint32_t y) const;
  // Sets a pixel; coordinates outside the image are skipped.
  void set(int64_t x, int64_t y, Rgb c);
  void fill_rect(int64_t x, int64_t y, int64_t w, int64_t h, Rgb c);
};

// The label's cell size for an `digits`-digit number on a w × h outline.
int64_t label_scale(size_t digits, int64_t w, int64_t h);

// Draws the mark of element `id` with the rectangle (x, y, width, height).
void draw_mark(RgbImage& image, uint64_t id, double x, double y, double width, double height);

// Decoding refuses images whose decoded size exceeds this.
inline constexpr uint64_t kMaxDecodedJpegBytes = 536'870'912;

// Any colour type, converted to RGB; nullopt for bad, empty or oversized data.
std::optional<RgbImage> decode_jpeg(std::string_view jpeg);
// Baseline JFIF; nullopt when a side is 0 or above 65,535.
std::optional<std::string> encode_jpeg(const RgbImage& image, int quality);

// The screenshot with a mark on every numbered record except the page. With
// marks off, or on any failure, a copy of the captured bytes.
std::string mark_screenshot(std::string_view captured, const std::vector<ScanElement>& elements,
                            bool marks);

}  // namespace agent
