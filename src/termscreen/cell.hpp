// One character cell: fixed size, stored inline in its row, never allocated
// by itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "termscreen/attrs.hpp"

namespace termscreen::cell {

inline constexpr std::size_t kTextCapacity = 22;
// The screen stops joining zero-width characters to a cell once its text is
// longer than this, so at most 21 bytes are ever used.
inline constexpr std::size_t kJoinLimit = 17;

inline constexpr std::uint8_t kLenMask = 0x1f;
inline constexpr std::uint8_t kWideContinuation = 0x40;
inline constexpr std::uint8_t kWide = 0x80;

// The attributes and the length byte lie next to each other so that a cell
// can be given both in one 12-byte store. All zero is the default cell, so
// rows are cleared with memset.
#pragma pack(push, 1)
class Cell {
 public:
  char text[kTextCapacity];
  attrs::Attrs attributes;
  // bits 0-4: bytes of text in use; bit 6: wide continuation; bit 7: wide.
  std::uint8_t len = 0;

  Cell() noexcept : text{}, attributes{}, len(0) {}

  bool has_contents() const noexcept { return (len & kLenMask) != 0; }
  bool is_wide() const noexcept { return len & kWide; }
  bool is_wide_continuation() const noexcept { return len & kWideContinuation; }
  std::size_t text_len() const noexcept { return len & kLenMask; }
  const attrs::Attrs& attrs() const noexcept { return attributes; }
  std::string_view text_view() const noexcept { return {text, text_len()}; }
  // The character and any zero-width characters joined to it (valid UTF-8).
  std::string contents() const { return std::string(text_view()); }

  // No text, neither wide nor continuation, colours and mode from `a`, no link.
  void clear(const attrs::Attrs& a) noexcept {
    len = 0;
    attributes.fgcolor = a.fgcolor;
    attributes.bgcolor = a.bgcolor;
    attributes.mode = a.mode;
    attributes.link = 0;
  }

  // Only the length byte and the link are cleared: the colours stay. Used on
  // the partner of a wide character that is being taken apart.
  void empty_keep_colours() noexcept {
    len = 0;
    attributes.link = 0;
  }

  // The default cell: all zero.
  bool is_default() const noexcept {
    return len == 0 && attributes.is_default_look() && attributes.link == 0;
  }

  void set_text(std::string_view bytes, bool wide) noexcept {
    // One character: at most four bytes, copied without a library call.
    switch (bytes.size()) {
      case 1: text[0] = bytes[0]; break;
      case 2: std::memcpy(text, bytes.data(), 2); break;
      case 3: std::memcpy(text, bytes.data(), 3); break;
      case 4: std::memcpy(text, bytes.data(), 4); break;
      default: std::memcpy(text, bytes.data(), std::min(bytes.size(), kTextCapacity)); break;
    }
    len = static_cast<std::uint8_t>(bytes.size() | (wide ? kWide : 0));
  }

  friend bool operator==(const Cell& a, const Cell& b) noexcept {
    return a.len == b.len && a.attributes == b.attributes &&
           std::memcmp(a.text, b.text, a.text_len()) == 0;
  }
};
#pragma pack(pop)

static_assert(sizeof(Cell) == 34);
static_assert(std::is_trivially_copyable_v<Cell>);

// Sets `count` cells to the default cell.
inline void reset_cells(Cell* cells, std::size_t count) noexcept {
  std::memset(static_cast<void*>(cells), 0, count * sizeof(Cell));
}

}  // namespace termscreen::cell
