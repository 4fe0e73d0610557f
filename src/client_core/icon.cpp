/*
 * Finds the smallest box around the visible pixels in one pass over the rows, then copies that box
 * row by row into a zero-filled square. Each row is scanned inward from both ends, so the pixels
 * between its outermost visible ones are not looked at.
 */
#include "client_core/icon.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace ombrel_client_core {

std::optional<RgbaImage> cropped_square_icon(const RgbaImage& image) {
  const std::uint64_t w = image.width;
  const std::uint64_t h = image.height;
  // The product of two 32-bit sizes fits in 64 bits; dividing the buffer's size by 4 avoids a
  // further multiplication that could wrap.
  if (w == 0 || h == 0 || w * h > image.pixels.size() / 4) return std::nullopt;

  constexpr std::uint8_t kVisibleAbove = 8;
  std::uint64_t top = h, bottom = 0, left = w, right = 0;
  const std::uint8_t* px = image.pixels.data();
  for (std::uint64_t row = 0; row < h; ++row) {
    const std::uint8_t* alpha = px + row * w * 4 + 3;
    // The first and last visible pixel of the row.
    std::uint64_t first = w;
    for (std::uint64_t col = 0; col < w; ++col) {
      if (alpha[col * 4] > kVisibleAbove) {
        first = col;
        break;
      }
    }
    if (first == w) continue;
    std::uint64_t last = first;
    for (std::uint64_t col = w - 1; col > first; --col) {
      if (alpha[col * 4] > kVisibleAbove) {
        last = col;
        break;
      }
    }
    top = std::min(top, row);
    bottom = row;
    left = std::min(left, first);
    right = std::max(right, last);
  }
  // Still h only when no row had a visible pixel, so the subtractions below cannot go under zero.
  if (top == h) return std::nullopt;

  const std::uint64_t box_w = right - left + 1;
  const std::uint64_t box_h = bottom - top + 1;
  const std::uint64_t side = std::max(box_w, box_h);
  if (side > std::numeric_limits<std::size_t>::max() / 4 / side) return std::nullopt;
  RgbaImage out{static_cast<std::uint32_t>(side), static_cast<std::uint32_t>(side),
                std::vector<std::uint8_t>(side * side * 4, 0)};
  // A box 5 wide and 2 high gives side 5, column 0 and row (5 - 2) / 2 = 1: one blank row above,
  // two below.
  const std::uint64_t to_col = (side - box_w) / 2;
  const std::uint64_t to_row = (side - box_h) / 2;
  for (std::uint64_t r = 0; r < box_h; ++r) {
    std::memcpy(out.pixels.data() + ((to_row + r) * side + to_col) * 4, px + ((top + r) * w + left) * 4, box_w * 4);
  }
  return out;
}

}  // namespace ombrel_client_core
