// Drawing attributes of a cell: two colours, a mode byte and a hyperlink id.
//
// The layout is packed (11 bytes) because every cell of every row and of the
// scrollback carries one; a session holds about a quarter of a million cells.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace termscreen::links {
class Links;
}

namespace termscreen::attrs {

enum class ColorKind : std::uint8_t { Default = 0, Indexed = 1, Rgb = 2 };

// A colour: the kind and up to three value bytes. Only the bytes the kind uses
// take part in a comparison; the others may hold leftovers of an earlier colour.
#pragma pack(push, 1)
struct Color {
  std::uint8_t kind = 0;
  std::uint8_t v1 = 0;  // palette index, or red
  std::uint8_t v2 = 0;  // green
  std::uint8_t v3 = 0;  // blue

  static constexpr Color default_color() noexcept { return {}; }
  static constexpr Color indexed(std::uint8_t index) noexcept {
    return {static_cast<std::uint8_t>(ColorKind::Indexed), index, 0, 0};
  }
  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) noexcept {
    return {static_cast<std::uint8_t>(ColorKind::Rgb), r, g, b};
  }

  constexpr ColorKind color_kind() const noexcept { return static_cast<ColorKind>(kind); }
  constexpr bool is_default() const noexcept { return kind == 0; }

  friend constexpr bool operator==(const Color& a, const Color& b) noexcept {
    if (a.kind != b.kind) return false;
    switch (a.color_kind()) {
      case ColorKind::Indexed: return a.v1 == b.v1;
      case ColorKind::Rgb: return a.v1 == b.v1 && a.v2 == b.v2 && a.v3 == b.v3;
      default: return true;
    }
  }
};
#pragma pack(pop)

enum class Intensity : std::uint8_t { Normal = 0, Bold = 1, Dim = 2 };

// Bits of Attrs::mode.
inline constexpr std::uint8_t kIntensityMask = 0x03;
inline constexpr std::uint8_t kItalic = 0x04;
inline constexpr std::uint8_t kUnderline = 0x08;
inline constexpr std::uint8_t kInverse = 0x10;

#pragma pack(push, 1)
struct Attrs {
  Color fgcolor;
  Color bgcolor;
  std::uint8_t mode = 0;
  std::uint16_t link = 0;  // 0: no link; otherwise a hyperlink table index + 1

  constexpr Intensity intensity() const noexcept {
    return static_cast<Intensity>(mode & kIntensityMask);
  }
  constexpr void set_intensity(Intensity i) noexcept {
    mode = static_cast<std::uint8_t>((mode & ~kIntensityMask) | static_cast<std::uint8_t>(i));
  }
  constexpr bool italic() const noexcept { return mode & kItalic; }
  constexpr bool underline() const noexcept { return mode & kUnderline; }
  constexpr bool inverse() const noexcept { return mode & kInverse; }
  constexpr void set_bit(std::uint8_t bit, bool on) noexcept {
    mode = static_cast<std::uint8_t>(on ? (mode | bit) : (mode & ~bit));
  }

  // Colours and mode at their defaults (the link is not looked at).
  constexpr bool is_default_look() const noexcept {
    return fgcolor.is_default() && bgcolor.is_default() && mode == 0;
  }
  constexpr bool same_look(const Attrs& o) const noexcept {
    return fgcolor == o.fgcolor && bgcolor == o.bgcolor && mode == o.mode;
  }

  friend bool operator==(const Attrs& a, const Attrs& b) noexcept {
    // Equal bytes are the common case; otherwise unused colour bytes may differ.
    return std::memcmp(&a, &b, sizeof(Attrs)) == 0 || (a.same_look(b) && a.link == b.link);
  }

  // Appends what changes a terminal drawing with `prev` (link included) to one
  // drawing with *this: the OSC 8 change, then "CSI m" or an SGR of the fields
  // that differ.
  void write_escape_code_diff(const links::Links& links, std::string& out,
                              const Attrs& prev) const;
};
#pragma pack(pop)

static_assert(sizeof(Color) == 4);
static_assert(sizeof(Attrs) == 11);

}  // namespace termscreen::attrs
