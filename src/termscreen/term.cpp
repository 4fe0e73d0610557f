/*
 * Turns cursor moves, erasures, attribute changes and mouse modes into escape sequences appended
 * to a string. Each write_buf reads only its own object's fields, so the caller must know the
 * terminal's present state and pass it in where it matters, as in MoveFromTo. Nothing is written
 * when there is nothing to change, and short forms are used where they exist.
 */
#include "termscreen/term.hpp"

#include <charconv>
#include <cstring>

namespace termscreen::term {

namespace {

// Writes a number in decimal at p; returns the end. Numbers here are mostly
// colour components below 256.
struct SmallNumbers {
  // 7 is stored as one digit with a count of 1, and 255 as three digits with a count of 3.
  char text[256][4];  // digits, then the count in the last byte
  constexpr SmallNumbers() : text{} {
    for (unsigned v = 0; v < 256; ++v) {
      char* t = text[v];
      unsigned n = 0;
      if (v >= 100) t[n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) t[n++] = static_cast<char>('0' + v / 10 % 10);
      t[n++] = static_cast<char>('0' + v % 10);
      t[3] = static_cast<char>(n);
    }
  }
};
constexpr SmallNumbers kSmallNumbers;

char* put_number(char* p, unsigned value) noexcept {
  if (value < 256) {
    const char* t = kSmallNumbers.text[value];
    // Copying a fixed three bytes avoids a loop; the returned end counts only real digits, so
    // later output overwrites the rest.
    std::memcpy(p, t, 3);  // the buffer always has room for three
    return p + t[3];
  }
  if (value < 10) {
    *p++ = static_cast<char>('0' + value);
  } else if (value < 100) {
    *p++ = static_cast<char>('0' + value / 10);
    *p++ = static_cast<char>('0' + value % 10);
  } else if (value < 1000) {
    *p++ = static_cast<char>('0' + value / 100);
    *p++ = static_cast<char>('0' + value / 10 % 10);
    *p++ = static_cast<char>('0' + value % 10);
  } else {
    // Ten characters hold the largest 32-bit value, so the caller's buffer needs that much room
    // for large numbers.
    p = std::to_chars(p, p + 10, value).ptr;
  }
  return p;
}

}  // namespace

void append_number(std::string& out, unsigned value) {
  char buf[12];
  out.append(buf, put_number(buf, value));
}

void MoveTo::write_buf(std::string& out) const {
  if (row == 0 && col == 0) {
    out += "\x1b[H";
    return;
  }
  out += "\x1b[";
  // Fields count from 0 but the sequence counts from 1. Adding 1u widens first, so 65535 becomes
  // 65536 and not 0.
  append_number(out, row + 1u);
  out += ';';
  append_number(out, col + 1u);
  out += 'H';
}

void MoveRight::write_buf(std::string& out) const {
  // Terminals take a count of 0 as 1, so a move by nothing must write nothing.
  if (count == 0) return;
  if (count == 1) {
    out += "\x1b[C";
    return;
  }
  out += "\x1b[";
  append_number(out, count);
  out += 'C';
}

void EraseChar::write_buf(std::string& out) const {
  if (count == 0) return;
  if (count == 1) {
    out += "\x1b[X";
    return;
  }
  out += "\x1b[";
  append_number(out, count);
  out += 'X';
}

void MoveFromTo::write_buf(std::string& out) const {
  // The carriage return makes this work from any column, also when the cursor waits to wrap.
  if (to.row == from.row + 1 && to.col == 0) {
    out += "\r\n";
  } else if (to.row == from.row) {
    if (to.col > from.col) {
      MoveRight{static_cast<std::uint16_t>(to.col - from.col)}.write_buf(out);
    } else if (to.col < from.col) {
      MoveTo{to.row, to.col}.write_buf(out);
    }
  } else {
    MoveTo{to.row, to.col}.write_buf(out);
  }
}

namespace {

// base: 30 for foreground, 40 for background.
char* put_color(char* p, const attrs::Color& c, unsigned base) noexcept {
  switch (c.color_kind()) {
    case attrs::ColorKind::Indexed:
      if (c.v1 < 8) return put_number(p, base + c.v1);
      // Colours 8 to 15 use the bright codes: index 9 gives 30 + 60 + 1 = 91 as foreground and 101
      // as background.
      if (c.v1 < 16) return put_number(p, base + 60 + (c.v1 - 8u));
      p = put_number(p, base + 8);
      *p++ = ';';
      *p++ = '5';
      *p++ = ';';
      return put_number(p, c.v1);
    case attrs::ColorKind::Rgb:
      p = put_number(p, base + 8);
      *p++ = ';';
      *p++ = '2';
      *p++ = ';';
      p = put_number(p, c.v1);
      *p++ = ';';
      p = put_number(p, c.v2);
      *p++ = ';';
      return put_number(p, c.v3);
    default:
      return put_number(p, base + 9);
  }
}

}  // namespace

void Attrs::write_buf(std::string& out) const {
  // An unset field means no change. Without this return an empty list would give ESC [ m, which
  // resets all attributes.
  if (!fgcolor && !bgcolor && !intensity && !italic && !underline && !inverse) return;
  // At most: ESC [ 38;2;255;255;255 ; 48;2;255;255;255 ; 22;23;24;27 m
  char buf[64];
  // The longest sequence takes 48 bytes, which leaves room for put_number's three-byte copies.
  char* p = buf;
  *p++ = '\x1b';
  *p++ = '[';
  auto sep = [&] {
    if (p != buf + 2) *p++ = ';';
  };
  if (fgcolor) {
    sep();
    p = put_color(p, *fgcolor, 30);
  }
  if (bgcolor) {
    sep();
    p = put_color(p, *bgcolor, 40);
  }
  if (intensity) {
    sep();
    switch (*intensity) {
      case attrs::Intensity::Bold: *p++ = '1'; break;
      case attrs::Intensity::Dim: *p++ = '2'; break;
      // 22 ends both bold and dim.
      default: p = put_number(p, 22); break;
    }
  }
  if (italic) {
    sep();
    p = *italic ? put_number(p, 3) : put_number(p, 23);
  }
  if (underline) {
    sep();
    p = *underline ? put_number(p, 4) : put_number(p, 24);
  }
  if (inverse) {
    sep();
    p = *inverse ? put_number(p, 7) : put_number(p, 27);
  }
  *p++ = 'm';
  out.append(buf, p);
}

namespace {

const char* mode_number(MouseMode m) {
  switch (m) {
    case MouseMode::X10: return "9";
    case MouseMode::Normal: return "1000";
    case MouseMode::ButtonEvent: return "1002";
    case MouseMode::AnyEvent: return "1003";
    default: return nullptr;
  }
}

const char* encoding_number(MouseEncoding e) {
  switch (e) {
    case MouseEncoding::Utf8: return "1005";
    case MouseEncoding::Sgr: return "1006";
    default: return nullptr;
  }
}

void write_private_mode(std::string& out, const char* number, bool set) {
  if (number == nullptr) return;
  out += "\x1b[?";
  out += number;
  out += set ? 'h' : 'l';
}

}  // namespace

void MouseProtocolMode::write_buf(std::string& out) const {
  // Only the new mode is written when one is on. Going from ButtonEvent to Off has no number of
  // its own, so the previous mode is reset with ESC [ ? 1002 l.
  if (mode == prev) return;
  if (mode != MouseMode::Off) {
    write_private_mode(out, mode_number(mode), true);
  } else {
    write_private_mode(out, mode_number(prev), false);
  }
}

void MouseProtocolEncoding::write_buf(std::string& out) const {
  // Works as for the mouse mode: going from Sgr back to Default resets 1006.
  if (encoding == prev) return;
  if (encoding != MouseEncoding::Default) {
    write_private_mode(out, encoding_number(encoding), true);
  } else {
    write_private_mode(out, encoding_number(prev), false);
  }
}

}  // namespace termscreen::term
