// One character cell: fixed size, stored inline in its row, never allocated
// by itself.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "termscreen/attrs.hpp"

namespace termscreen::cell {

inline constexpr std::size_t kTextCapacity = 22;
// The screen stops joining zero-width characters to a cell once its text is
// longer than this, so at most 21 bytes are ever used.
inline constexpr std::size_t kJoinLimit = 17;

inline constexpr std::uint8_t kLenMask = 0x1f;
inline constexpr std::uint8_t kWideContinuation = 0x40;
inline constexpr std::uint8_t kWide = 0x80;

#pragma pack(push, 1)
class Cell {
 public:
  attrs::Attrs attributes;
  char text[kTextCapacity];
  // bits 0-4: bytes of text in use; bit 6: wide continuation; bit 7: wide.
  std::uint8_t len = 0;

  Cell() noexcept : attributes{}, text{}, len(0) {}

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
    std::memcpy(text, bytes.data(), bytes.size());
    len = static_cast<std::uint8_t>(bytes.size() | (wide ? kWide : 0));
  }

  friend bool operator==(const Cell& a, const Cell& b) noexcept {
    return a.len == b.len && a.attributes == b.attributes &&
           std::memcmp(a.text, b.text, a.text_len()) == 0;
  }
};
#pragma pack(pop)

static_assert(sizeof(Cell) == 34);

}  // namespace termscreen::cell
