// The window icon cropped square: the box of the picture's visible pixels
// (alpha above 8), centred in a transparent square as wide as the box's
// longer side.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ombrel_client_core {

// RGBA, four bytes per pixel, rows top to bottom without padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  bool operator==(const RgbaImage&) const = default;
};

// Nothing for a width or height of 0, a buffer shorter than width × height
// × 4 bytes, or a picture without a visible pixel. The box's top left lands
// at ((side − box width) / 2, (side − box height) / 2), rounded down; the
// box is copied whole, invisible pixels included.
std::optional<RgbaImage> cropped_square_icon(const RgbaImage& image);

}  // namespace ombrel_client_core
