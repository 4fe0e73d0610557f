// Escape-sequence writers used by the screen output. Each is a small value
// that appends its bytes to an output buffer with write_buf; positions are
// zero-based here and one-based on the wire.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>

#include "termscreen/attrs.hpp"
#include "termscreen/row.hpp"

namespace termscreen::term {

template <class W>
concept BufWrite = requires(const W& w, std::string& out) {
  { w.write_buf(out) } -> std::same_as<void>;
};

// Appends a number in decimal without leading zeros.
void append_number(std::string& out, unsigned value);

// ESC "[H" for (0, 0), else ESC "[" row+1 ";" col+1 "H".
struct MoveTo {
  std::uint16_t row = 0;
  std::uint16_t col = 0;
  void write_buf(std::string& out) const;
};

// Nothing for 0, ESC "[C" for 1, else ESC "[" n "C".
struct MoveRight {
  std::uint16_t count = 0;
  void write_buf(std::string& out) const;
};

// Nothing for 0, ESC "[X" for 1, else ESC "[" n "X".
struct EraseChar {
  std::uint16_t count = 0;
  void write_buf(std::string& out) const;
};

// The shortest move the screen output uses: CR LF to the start of the next
// row, CUF along a row, CUP otherwise.
struct MoveFromTo {
  row::Pos from;
  row::Pos to;
  void write_buf(std::string& out) const;
};

// An SGR of the present fields, in the order foreground, background,
// intensity, italic, underline, inverse; nothing when all are absent.
struct Attrs {
  std::optional<attrs::Color> fgcolor;
  std::optional<attrs::Color> bgcolor;
  std::optional<attrs::Intensity> intensity;
  std::optional<bool> italic;
  std::optional<bool> underline;
  std::optional<bool> inverse;
  void write_buf(std::string& out) const;
};

enum class MouseMode : std::uint8_t { Off = 0, X10 = 1, Normal = 2, ButtonEvent = 3, AnyEvent = 4 };
enum class MouseEncoding : std::uint8_t { Default = 0, Utf8 = 1, Sgr = 2 };

// Sets the new mode, or resets the previous one when the new one is Off;
// nothing when they are equal.
struct MouseProtocolMode {
  MouseMode mode = MouseMode::Off;
  MouseMode prev = MouseMode::Off;
  void write_buf(std::string& out) const;
};

struct MouseProtocolEncoding {
  MouseEncoding encoding = MouseEncoding::Default;
  MouseEncoding prev = MouseEncoding::Default;
  void write_buf(std::string& out) const;
};

static_assert(BufWrite<MoveTo> && BufWrite<MoveRight> && BufWrite<EraseChar> &&
              BufWrite<MoveFromTo> && BufWrite<Attrs> && BufWrite<MouseProtocolMode> &&
              BufWrite<MouseProtocolEncoding>);

}  // namespace termscreen::term
