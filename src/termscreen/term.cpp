#include "termscreen/term.hpp"

#include <charconv>

namespace termscreen::term {

void append_number(std::string& out, unsigned value) {
  char buf[12];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

void MoveTo::write_buf(std::string& out) const {
  if (row == 0 && col == 0) {
    out += "\x1b[H";
    return;
  }
  out += "\x1b[";
  append_number(out, row + 1u);
  out += ';';
  append_number(out, col + 1u);
  out += 'H';
}

void MoveRight::write_buf(std::string& out) const {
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
void write_color(std::string& out, const attrs::Color& c, unsigned base) {
  switch (c.color_kind()) {
    case attrs::ColorKind::Indexed:
      if (c.v1 < 8) {
        append_number(out, base + c.v1);
      } else if (c.v1 < 16) {
        append_number(out, base + 60 + (c.v1 - 8u));
      } else {
        append_number(out, base + 8);
        out += ";5;";
        append_number(out, c.v1);
      }
      return;
    case attrs::ColorKind::Rgb:
      append_number(out, base + 8);
      out += ";2;";
      append_number(out, c.v1);
      out += ';';
      append_number(out, c.v2);
      out += ';';
      append_number(out, c.v3);
      return;
    default:
      append_number(out, base + 9);
      return;
  }
}

}  // namespace

void Attrs::write_buf(std::string& out) const {
  if (!fgcolor && !bgcolor && !intensity && !italic && !underline && !inverse) return;
  out += "\x1b[";
  bool first = true;
  auto sep = [&] {
    if (!first) out += ';';
    first = false;
  };
  if (fgcolor) {
    sep();
    write_color(out, *fgcolor, 30);
  }
  if (bgcolor) {
    sep();
    write_color(out, *bgcolor, 40);
  }
  if (intensity) {
    sep();
    switch (*intensity) {
      case attrs::Intensity::Bold: out += '1'; break;
      case attrs::Intensity::Dim: out += '2'; break;
      default: out += "22"; break;
    }
  }
  if (italic) {
    sep();
    out += *italic ? "3" : "23";
  }
  if (underline) {
    sep();
    out += *underline ? "4" : "24";
  }
  if (inverse) {
    sep();
    out += *inverse ? "7" : "27";
  }
  out += 'm';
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
  if (mode == prev) return;
  if (mode != MouseMode::Off) {
    write_private_mode(out, mode_number(mode), true);
  } else {
    write_private_mode(out, mode_number(prev), false);
  }
}

void MouseProtocolEncoding::write_buf(std::string& out) const {
  if (encoding == prev) return;
  if (encoding != MouseEncoding::Default) {
    write_private_mode(out, encoding_number(encoding), true);
  } else {
    write_private_mode(out, encoding_number(prev), false);
  }
}

}  // namespace termscreen::term
