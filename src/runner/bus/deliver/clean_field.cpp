/*
 * Copies the text byte by byte, with a space for each unwanted character. A pair led by C2 is
 * judged as one character, so two bytes may shrink to one space.
 */
#include "runner/bus/deliver/clean_field.hpp"

namespace ombrel_runner::bus::deliver {

std::string clean_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F || c == '|') {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < text.size()) {
      // U+0080..U+00BF are C2 80..C2 BF: the C1 controls and the middle dot.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next <= 0x9F || next == 0xB7) {
        out += ' ';
      } else {
        out += text[i];
        out += text[i + 1];
      }
      // Skips the second byte, already dealt with above.
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace ombrel_runner::bus::deliver
